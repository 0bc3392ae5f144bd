"""The contenders of each benchmark stage.

A contender knows how to prepare its own fresh directory (untimed), which
command line to time, and how to check, after the warm-up run, that the
command really did its work. kuv's root is compiled into the benchmark
build, so kuv's directory is always that root.
"""

import os
import shutil
import subprocess

import fixtures as F

PAYLOAD_ROOTS = {"tree": F.TREE_ROOT, "last": F.TREE_ROOT, "over": F.TREE_ROOT,
                 "small": F.SMALL_ROOT, "large": F.LARGE_ROOT, "one": F.ONE_ROOT}


# Where wiped directories go until the end of the run (set by bench/run):
# deleting a tree of many files can take far longer than writing it (on a
# file system mounted with `discard`, each freed extent waits for the disk),
# and a rename into this directory costs nothing.
TRASH = None
_trashed = 0


def discard(path):
    """Takes `path` away: into TRASH when it can be renamed there (same file
    system), deleted otherwise."""
    global _trashed
    if not os.path.lexists(path):
        return
    if TRASH:
        os.makedirs(TRASH, exist_ok=True)
        _trashed += 1
        try:
            os.rename(path, os.path.join(TRASH, f"{os.getpid()}-{_trashed}"))
            return
        except OSError:
            pass
    shutil.rmtree(path, ignore_errors=True)
    if os.path.exists(path):          # what rmtree could not remove
        subprocess.run(["rm", "-rf", path], check=True)


def fresh_dir(path):
    discard(path)
    os.makedirs(path)


def count_files(top):
    n = 0
    for _, _, files in os.walk(top):
        n += len(files)
    return n


class Contender:
    """label: the table row; peer: whether kuv is compared against it."""

    def __init__(self, label, slug, dir, argv, role="peer", setup=None,
                 check=None, repeat=1, teardown=None):
        self.label = label
        self.slug = slug
        self.dir = dir
        self.argv = argv              # list of argv lists (a pipeline)
        self.role = role              # "kuv", "variant" (another kuv run), "peer" or "floor"
        self.setup = setup            # untimed, after the fresh directory
        self.teardown = teardown      # untimed, after the run, failed or not
        self.check = check            # (stdout text) -> error text or None
        self.repeat = repeat

    def prepare(self):
        if self.dir:
            fresh_dir(self.dir)
        if self.setup:
            self.setup()

    def clean(self):
        if self.teardown:
            self.teardown()
        if self.dir and self.role != "kuv":
            discard(self.dir)


def expect_files(top, want):
    def check(_stdout):
        have = count_files(top)
        return None if have == want else f"found {have} files below {top}, expected {want}"
    return check


def all_checks(*checks):
    def check(stdout):
        for c in checks:
            err = c(stdout)
            if err:
                return err
        return None
    return check


def expect_output(text):
    def check(stdout):
        return None if text in stdout else f"output lacks {text!r}: {stdout[-300:]!r}"
    return check


class Env:
    """What the contenders need to know: tools, work paths, fixtures. `base`
    is the directory on the file system under test; kuv's root (compiled in)
    and every contender's directory lie below it."""

    def __init__(self, kuv, work, base, fixtures):
        self.kuv = kuv
        self.work = work
        self.base = base
        self.root = os.path.join(base, "root")
        self.fixtures = fixtures
        self.pacman_conf = os.path.join(work, "pacman.conf")
        with open(self.pacman_conf, "w") as f:
            # The packages are unsigned local files: no keyring, no checks.
            f.write("[options]\nArchitecture = auto\nSigLevel = Never\n"
                    "LocalFileSigLevel = Never\n")

    def run_dir(self, stage, slug):
        return os.path.join(self.base, "runs", f"{stage}-{slug}")


# Row labels that the targets refer to.
KUV = "kuv install"
KUV_GZIP = "kuv install, gzip package"
KUV_EATMYDATA = "eatmydata kuv install"
KUV_ONE_CPU = "kuv install, one processor"
KUV_TREE = "kuv install of tree, gzip package"
KUV_EMPTY = "kuv install into an empty root"
KUV_UPGRADE = "kuv install over the installed package"
KUV_UPGRADE_EATMYDATA = "eatmydata kuv install over the installed package"
KUV_REMOVE = "kuv remove"
RM_SYNC = "rm -rf + sync -f"
TAR_XZF = "tar -xzf"
TAR_XZF_SYNC = "tar -xzf + sync -f"
FLOOR_WRITE = "floor: write (tar -xf .tar)"
FLOOR_INFLATE = "floor: inflate (igzip -dc)"
FLOOR_DISK = "floor: disk (dd conv=fdatasync)"


def install_contenders(env, stage, expected_files):
    """kuv install against the archivers, the package managers and the floors.
    The kuv row installs the package as kuv-mkpkg writes it (kuv-gzip's
    members); the gzip row the same tar from `gzip -6 -n`."""
    fx = env.fixtures
    source = "tree" if stage == "last" else stage
    gz = fx.path("last.tar.gz" if stage == "last" else stage + ".tar.gz")
    top = PAYLOAD_ROOTS[stage]
    name = F.package_name(stage)
    out = []

    def kuv_row(label, slug, prefix, pkg, role, pkg_name=name):
        return Contender(
            label, slug, env.root, [prefix + [env.kuv, "install", "-y", pkg]], role=role,
            check=all_checks(expect_output(f"Package ({pkg_name}) was successfully installed!"),
                             expect_files(os.path.join(env.root, top), expected_files)))

    if stage == "last":
        out.append(kuv_row(KUV, "kuv", [], gz, "kuv"))
        out.append(kuv_row(KUV_TREE, "kuv-tree", [], fx.path("tree.tar.gz"), "variant",
                           F.package_name("tree")))
    else:
        mkpkg = fx.mkpkg_path(stage)
        out.append(kuv_row(KUV, "kuv", [], mkpkg, "kuv"))
        out.append(kuv_row(KUV_GZIP, "kuv-gzip", [], gz, "variant"))
        out.append(kuv_row(KUV_EATMYDATA, "kuv-eatmydata", ["eatmydata"], mkpkg, "variant"))
        if stage == "tree":
            # One processor: no worker threads, for the peak RSS of that path.
            out.append(kuv_row(KUV_ONE_CPU, "kuv-one-cpu", ["taskset", "-c", "0"], mkpkg,
                               "variant"))

    def extractor(label, slug, argv_of, role="peer", prefix="files/"):
        d = env.run_dir(stage, slug)
        return Contender(label, slug, d, argv_of(d), role=role,
                         check=expect_files(os.path.join(d, prefix + top), expected_files))

    out.append(extractor(TAR_XZF, "tar-xzf", lambda d: [["tar", "-xzf", gz, "-C", d]]))
    # A fair peer for a durable install: the extracted files on disk.
    out.append(extractor(TAR_XZF_SYNC, "tar-xzf-sync", lambda d: [
        ["sh", "-c", 'tar -xzf "$1" -C "$2" && sync -f "$2"', "sh", gz, d]]))
    out.append(extractor("bsdtar -xf", "bsdtar", lambda d: [["bsdtar", "-xf", gz, "-C", d]]))
    out.append(extractor("pigz -dc | tar -xf", "pigz-tar",
                         lambda d: [["pigz", "-dc", gz], ["tar", "-xf", "-", "-C", d]]))
    if stage == "last":
        return out

    deb = fx.path(source + ".deb")
    for unsafe in (False, True):
        slug = "dpkg-unsafe" if unsafe else "dpkg"
        d = env.run_dir(stage, slug)
        # As Debian ships it, syncing each file, whatever a container
        # image's dpkg.cfg.d says.
        argv = dpkg_argv(d) + ["--force-unsafe-io" if unsafe else "--refuse-unsafe-io", "-i", deb]
        out.append(Contender(
            "dpkg -i --force-unsafe-io" if unsafe else "dpkg -i", slug, d, [argv],
            setup=lambda d=d: dpkg_admin_dir(d),
            check=expect_files(os.path.join(d, top), expected_files)))

    d = env.run_dir(stage, "pacman")
    pkg = fx.path(source + ".pkg.tar.gz")
    out.append(Contender(
        "pacman -U", "pacman", d,
        [pacman_argv(d, env) + ["-U", pkg]],
        setup=lambda d=d: os.makedirs(f"{d}/var/lib/pacman"),
        check=expect_files(os.path.join(d, top), expected_files)))

    d = env.run_dir(stage, "rpm")
    out.append(Contender(
        "rpm -i", "rpm", d, [rpm_argv(d) + ["-i", "--nodeps", fx.rpm_path(source)]],
        setup=lambda d=d: run_checked(rpm_argv(d) + ["--initdb"], "rpm --initdb"),
        check=expect_files(os.path.join(d, top), expected_files)))

    tar = fx.path(source + ".tar")
    out.append(extractor(FLOOR_WRITE, "floor-write",
                         lambda d: [["tar", "-xf", tar, "-C", d]], role="floor"))
    out.append(Contender(FLOOR_INFLATE, "floor-inflate", None,
                         [["igzip", "-dc", gz]], role="floor"))
    # The bytes of the whole archive written to one file and on disk: what
    # the disk itself costs, without any file's creation.
    d = env.run_dir(stage, "floor-disk")
    out.append(Contender(FLOOR_DISK, "floor-disk", d,
                         [["dd", f"if={tar}", f"of={d}/all.tar", "bs=4M", "conv=fdatasync",
                           "status=none"]], role="floor",
                         check=lambda _out, d=d, tar=tar: None
                         if os.path.getsize(f"{d}/all.tar") == os.path.getsize(tar)
                         else "dd wrote a short file"))
    return out


def dpkg_argv(root):
    argv = ["dpkg", f"--root={root}", "--log=/dev/null"]
    return argv + (["--force-not-root"] if os.geteuid() != 0 else [])


def pacman_argv(root, env):
    return ["pacman", "--root", root, "--dbpath", f"{root}/var/lib/pacman",
            "--config", env.pacman_conf, "--cachedir", f"{root}/var/cache/pacman/pkg",
            "--hookdir", f"{root}/etc/pacman.d/hooks", "--logfile", "/dev/null",
            "--noconfirm", "--noprogressbar"]


def rpm_argv(root):
    return ["rpm", "--root", root]


def dpkg_admin_dir(root):
    admin = os.path.join(root, "var/lib/dpkg")
    os.makedirs(os.path.join(admin, "updates"))
    os.makedirs(os.path.join(admin, "info"))
    open(os.path.join(admin, "status"), "w").close()


def remove_contenders(env, fixture="tree"):
    """kuv remove of the installed fixture against rm -rf of the extracted
    tree (and with a sync after it, as kuv's removal is durable) and each
    package manager's removal of its own package of the same tree, each
    installed untimed into a root of its own."""
    fx = env.fixtures
    name = F.package_name(fixture)
    top = PAYLOAD_ROOTS[fixture]

    def install():
        r = subprocess.run([env.kuv, "install", "-y", fx.path(fixture + ".tar.gz")],
                           capture_output=True, text=True)
        if r.returncode or "successfully installed" not in r.stdout:
            raise RuntimeError(f"kuv install before remove failed: {r.stderr.strip()[-300:]}")

    def gone(path):
        return lambda _stdout: f"{path} still exists" if os.path.exists(path) else None

    def extracted(d):
        return lambda: subprocess.run(["tar", "-xf", fx.path(fixture + ".tar"), "-C", d],
                                      check=True)

    out = [
        Contender("kuv remove", "kuv", env.root, [[env.kuv, "remove", "-y", name]],
                  role="kuv", setup=install,
                  check=all_checks(expect_output(f"Package ({name}) was successfully removed!"),
                                   gone(os.path.join(env.root, top)))),
    ]
    d = env.run_dir("remove", "rm")
    out.append(Contender("rm -rf", "rm", d, [["rm", "-rf", d]], setup=extracted(d),
                         check=gone(d)))
    d = env.run_dir("remove", "rm-sync")
    out.append(Contender(RM_SYNC, "rm-sync", d,
                         [["sh", "-c", 'rm -rf "$1"/files && sync -f "$1"', "sh", d]],
                         setup=extracted(d), check=gone(os.path.join(d, "files"))))

    def managed(label, slug, setup, argv_of):
        d = env.run_dir("remove", slug)
        return Contender(label, slug, d, [argv_of(d)], setup=lambda: setup(d),
                         check=gone(os.path.join(d, top)))

    def dpkg_setup(d):
        dpkg_admin_dir(d)
        run_checked(dpkg_argv(d) + ["-i", fx.path(fixture + ".deb")], "dpkg -i")

    def pacman_setup(d):
        os.makedirs(f"{d}/var/lib/pacman")
        run_checked(pacman_argv(d, env) + ["-U", fx.path(fixture + ".pkg.tar.gz")], "pacman -U")

    def rpm_setup(d):
        run_checked(rpm_argv(d) + ["--initdb"], "rpm --initdb")
        run_checked(rpm_argv(d) + ["-i", "--nodeps", fx.rpm_path(fixture)], "rpm -i")

    out.append(managed("dpkg -r", "dpkg", dpkg_setup,
                       lambda d: dpkg_argv(d) + ["--refuse-unsafe-io", "-r", name]))
    out.append(managed("pacman -R", "pacman", pacman_setup,
                       lambda d: pacman_argv(d, env) + ["-R", name]))
    out.append(managed("rpm -e", "rpm", rpm_setup, lambda d: rpm_argv(d) + ["-e", name]))
    return out


def list_contenders(env, count):
    """kuv list over a database of `count` tiny packages against cat of all
    their info files, in one process. The database is written once, before
    the warm-up, by the function returned with the contenders."""
    data = os.path.join(env.root, F.DATA_DIR)
    names = [F.db_package_name(i) for i in range(count)]
    info_files = [os.path.join(data, name, "info") for name in sorted(names)]

    def write_db():
        fresh_dir(env.root)
        F.write_db(env.root, count)

    return [
        Contender("kuv list", "kuv", None, [[env.kuv, "list"]], role="kuv",
                  check=expect_output(f"{max(names)}")),
        Contender(f"cat {count} info files", "cat", None, [["cat"] + info_files]),
    ], write_db


def version_contenders(env, reps):
    return [
        Contender("kuv version", "kuv", None, [[env.kuv, "version"]], role="kuv",
                  repeat=reps, check=expect_output("Version: ")),
        Contender("/bin/true", "true", None, [["/bin/true"]], repeat=reps),
    ]


def run_checked(argv, what):
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode:
        raise RuntimeError(f"{what} failed: {(r.stderr or r.stdout).strip()[-300:]}")
    return r


def kuv_install(env, pkg, prefix=()):
    """An untimed install, for a run's setup."""
    run_checked(list(prefix) + [env.kuv, "install", "-y", pkg], f"kuv install of {pkg}")


def over_contenders(env, expected_files, overlay=None):
    """The tree installed over the same files, against tar extracting over
    them. With `overlay`, what is there already lies in a lower layer (see
    populate_over), as a base image holds it under a container build's
    layer, and each run mounts it under a fresh upper layer; without, each
    run's setup puts it there first on the file system itself. The files
    are there either as plain files (extracted by tar: the kuv rows write
    over them as over any file no package owns) or as the installed
    package, entry and all (the kuv rows upgrade it, the old version's
    removal included). The row into an empty root is the same install with
    nothing there."""
    fx = env.fixtures
    pkg, gz = fx.mkpkg_path("tree"), fx.path("tree.tar.gz")
    name = F.package_name("tree")
    top = F.TREE_ROOT

    def kuv_check(stdout):
        return all_checks(expect_output(f"Package ({name}) was successfully installed!"),
                          expect_files(os.path.join(env.root, top), expected_files))(stdout)

    def setup(lower, on_disk):
        if overlay:
            return lambda: overlay.mount_or_raise(lower)
        return on_disk

    def extracted():
        fresh_dir(env.root)
        extract_files(gz, env.root)

    def installed():
        fresh_dir(env.root)
        kuv_install(env, pkg, ["eatmydata"])

    teardown = overlay.unmount if overlay else None
    out = []
    for label, slug, prefix, lower, on_disk in (
            (KUV, "kuv", [], "over", extracted),
            (KUV_EATMYDATA, "kuv-eatmydata", ["eatmydata"], "over", extracted),
            (KUV_UPGRADE, "kuv-upgrade", [], "installed", installed),
            (KUV_UPGRADE_EATMYDATA, "kuv-upgrade-eatmydata", ["eatmydata"], "installed",
             installed),
            (KUV_EMPTY, "kuv-empty", [], "empty", lambda: fresh_dir(env.root))):
        out.append(Contender(label, slug, None, [prefix + [env.kuv, "install", "-y", pkg]],
                             role="kuv" if slug == "kuv" else "variant",
                             setup=setup(lower, on_disk), teardown=teardown, check=kuv_check))
    for label, slug, sync in ((TAR_XZF, "tar-xzf", False), (TAR_XZF_SYNC, "tar-xzf-sync", True)):
        d = env.run_dir("over", slug)

        def extract(d=d):
            fresh_dir(d)
            run_checked(["tar", "-xzf", gz, "-C", d], "tar -xzf before the run")

        script = 'tar -xzf "$1" -C "$2"' + (' && sync -f "$2"' if sync else "")
        out.append(Contender(label, slug, None, [["sh", "-c", script, "sh", gz, d]],
                             setup=setup("over", extract), teardown=teardown,
                             check=expect_files(os.path.join(d, "files", top), expected_files)))
    return out


def extract_files(gz, root):
    """The files of package `gz` as tar puts them into `root`, no entry."""
    run_checked(["tar", "-xzf", gz, "-C", root, "--strip-components=1", "files"],
                "tar -xzf of the package's files")


def populate_over(env, lower):
    """What lower layer `lower` holds: for "over", the tree's files
    extracted into the root (no package owns them) and where the tar rows
    extract again; for "installed", the tree installed by kuv."""
    fresh_dir(env.root)
    gz = env.fixtures.path("tree.tar.gz")
    if lower == "installed":
        kuv_install(env, env.fixtures.mkpkg_path("tree"), ["eatmydata"])
    else:
        extract_files(gz, env.root)
        for slug in ("tar-xzf", "tar-xzf-sync"):
            d = env.run_dir("over", slug)
            fresh_dir(d)
            run_checked(["tar", "-xzf", gz, "-C", d], "tar -xzf")
    os.sync()


def scale_contenders(env, fixture, count, removal=True):
    """One point of the scale series: `count` files of 1 KiB installed and
    (with `removal`) removed, against tar with sync and rm -rf with sync."""
    fx = env.fixtures
    pkg, gz, tar = fx.mkpkg_path(fixture), fx.path(fixture + ".tar.gz"), fx.path(fixture + ".tar")
    name = F.package_name(fixture)
    top = os.path.join(env.root, F.SCALE_ROOT)

    def kuv_row(label, slug, prefix, role):
        return Contender(label, slug, env.root, [prefix + [env.kuv, "install", "-y", pkg]],
                         role=role,
                         check=all_checks(
                             expect_output(f"Package ({name}) was successfully installed!"),
                             expect_files(top, count)))

    d = env.run_dir(fixture, "tar-xzf-sync")
    rm_dir = env.run_dir(fixture, "rm")
    parent = os.path.dirname(rm_dir)
    installs = [
        kuv_row(KUV, "kuv", [], "kuv"),
        kuv_row(KUV_EATMYDATA, "kuv-eatmydata", ["eatmydata"], "variant"),
        Contender(TAR_XZF_SYNC, "tar-xzf-sync", d,
                  [["sh", "-c", 'tar -xzf "$1" -C "$2" && sync -f "$2"', "sh", gz, d]],
                  check=expect_files(os.path.join(d, "files", F.SCALE_ROOT), count)),
    ]
    if not removal:
        return installs
    return installs + [
        # The installs before the removals run without syncs; the sync
        # before every run puts them on disk all the same.
        Contender(KUV_REMOVE, "kuv-remove", env.root, [[env.kuv, "remove", "-y", name]],
                  role="variant", setup=lambda: kuv_install(env, pkg, ["eatmydata"]),
                  check=all_checks(expect_output(f"Package ({name}) was successfully removed!"),
                                   lambda _out: f"{top} still exists"
                                   if os.path.exists(top) else None)),
        Contender(RM_SYNC, "rm-sync", rm_dir,
                  [["sh", "-c", 'rm -rf "$1" && sync -f "$2"', "sh", rm_dir, parent]],
                  setup=lambda: run_checked(["tar", "-xf", tar, "-C", rm_dir], "tar -xf"),
                  check=lambda _out: f"{rm_dir} still exists" if os.path.exists(rm_dir)
                  else None),
    ]


def db_install_contenders(env, count):
    """A one-file package installed into a database of `count` entries
    (written by the returned function before the warm-up), and into an
    empty one; each run takes the package off again first, untimed."""
    fx = env.fixtures
    pkg = fx.path("one.tar.gz")
    name = F.package_name("one")
    data = os.path.join(env.root, F.DATA_DIR)
    away = data + ".away"
    target = os.path.join(env.root, F.ONE_ROOT)

    def write_db():
        fresh_dir(env.root)
        F.write_db(env.root, count)
        # The directories above the package's own, as on any system.
        os.makedirs(os.path.join(env.root, "usr/share"), exist_ok=True)

    def uninstall():
        shutil.rmtree(os.path.join(data, name), ignore_errors=True)
        shutil.rmtree(target, ignore_errors=True)

    def empty_db():
        uninstall()
        os.rename(data, away)
        os.makedirs(data)

    def full_db():
        shutil.rmtree(data, ignore_errors=True)
        os.rename(away, data)

    def check(stdout):
        return all_checks(expect_output(f"Package ({name}) was successfully installed!"),
                          expect_files(target, 1))(stdout)

    argv = [env.kuv, "install", "-y", pkg]
    d = env.run_dir("one", "tar-xzf-sync")
    return [
        Contender(KUV, "kuv", None, [argv], role="kuv", setup=uninstall, check=check),
        Contender(KUV_EATMYDATA, "kuv-eatmydata", None, [["eatmydata"] + argv], role="variant",
                  setup=uninstall, check=check),
        Contender("kuv install into an empty database", "kuv-empty-db", None, [argv],
                  role="variant", setup=empty_db, teardown=full_db, check=check),
        Contender(TAR_XZF_SYNC, "tar-xzf-sync", d,
                  [["sh", "-c", 'tar -xzf "$1" -C "$2" && sync -f "$2"', "sh", pkg, d]],
                  check=expect_files(os.path.join(d, "files", F.ONE_ROOT), 1)),
    ], write_db
