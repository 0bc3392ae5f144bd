"""Tables, pairwise ratios and the target checks; run by itself, the
Markdown tables of a results file:

    python3 bench/report.py [build-bench/results.json]
"""

import json
import math
import os
import statistics
import sys

sys.dont_write_bytecode = True   # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from contenders import (FLOOR_DISK, FLOOR_INFLATE, FLOOR_WRITE, KUV, KUV_EATMYDATA,  # noqa: E402
                        KUV_EMPTY, KUV_GZIP, KUV_ONE_CPU, KUV_REMOVE, KUV_TREE, KUV_UPGRADE,
                        KUV_UPGRADE_EATMYDATA, RM_SYNC, TAR_XZF, TAR_XZF_SYNC)

FLOOR = "floor: max(write, inflate)"
FLOOR_INFLATE_DISK = "floor: max(inflate, disk)"
# Per run, the larger of two floors: an installer that does both at once
# cannot beat it by much.
DERIVED = [(FLOOR, FLOOR_WRITE, FLOOR_INFLATE), (FLOOR_INFLATE_DISK, FLOOR_INFLATE, FLOOR_DISK)]


def median(xs):
    return statistics.median(xs) if xs else None


def paired_ratio(kuv, peer):
    """Median of kuv[i] / peer[i]: run i of kuv against run i of the peer,
    which ran right after it, so slow phases of the machine hit both."""
    pairs = [k / p for k, p in zip(kuv, peer) if p > 0]
    return median(pairs)


def summarize(stage):
    """Fills in medians and ratios of one stage result (a dict, see run)."""
    rows = stage["contenders"]
    per_call = {label: r["seconds"] for label, r in rows.items()}
    for derived, a, b in DERIVED:
        if per_call.get(a) and per_call.get(b):
            n = min(len(per_call[a]), len(per_call[b]))
            per_call[derived] = [max(per_call[a][i], per_call[b][i]) for i in range(n)]
            rows[derived] = {"role": "derived", "seconds": per_call[derived], "rss_kib": []}
    kuv = next((label for label, r in rows.items() if r["role"] == "kuv"), None)
    for label, r in rows.items():
        times = per_call[label]
        r["median_s"] = median(times)
        r["min_s"] = min(times) if times else None
        r["max_s"] = max(times) if times else None
        r["peak_rss_mib"] = round(max(r["rss_kib"]) / 1024, 2) if r["rss_kib"] else None
        if kuv and label != kuv and per_call[kuv] and times:
            r["kuv_ratio"] = paired_ratio(per_call[kuv], times)
    return stage


def fmt_time(s):
    if s is None:
        return "-"
    if s < 0.01:
        return f"{s * 1000:.3f} ms"
    if s < 1:
        return f"{s * 1000:.1f} ms"
    return f"{s:.3f} s"


def table(name, stage):
    lines = [f"== {name}: {stage['title']} =="]
    header = f"{'contender':<34} {'median':>11} {'min':>11} {'max':>11} {'peak RSS':>10} {'kuv/peer':>9}"
    lines.append(header)
    lines.append("-" * len(header))
    for label, r in stage["contenders"].items():
        rss = f"{r['peak_rss_mib']:.1f} MiB" if r.get("peak_rss_mib") is not None else "-"
        ratio = f"{r['kuv_ratio']:.2f}" if r.get("kuv_ratio") is not None else ""
        lines.append(f"{label:<34} {fmt_time(r['median_s']):>11} {fmt_time(r['min_s']):>11} "
                     f"{fmt_time(r['max_s']):>11} {rss:>10} {ratio:>9}")
    for label, why in stage.get("skipped", {}).items():
        lines.append(f"{label:<34} left out: {why}")
    return "\n".join(lines)


# (fixture, row, peer row, limit, description), per file system.
TARGETS = [
    ("over", KUV, TAR_XZF, 0.5, "over existing files: durable <= 0.5 x tar -xzf"),
    ("over", KUV, KUV_EMPTY, 1.2, "over existing files: durable <= 1.2 x into an empty root"),
    ("over", KUV_UPGRADE, TAR_XZF, 0.5, "over the installed package: durable <= 0.5 x tar -xzf"),
    ("over", KUV_UPGRADE, KUV_EMPTY, 1.2,
     "over the installed package: durable <= 1.2 x into an empty root"),
    ("tree", KUV, FLOOR, 1.2, "install tree <= 1.2 x max(tar -xf, igzip -dc)"),
    ("tree", KUV, KUV_EATMYDATA, 1.25, "durable install tree <= 1.25 x eatmydata"),
    ("small", KUV, KUV_EATMYDATA, 1.25, "durable install small <= 1.25 x eatmydata"),
    ("small", KUV, TAR_XZF, 0.45, "install small <= 0.45 x tar -xzf"),
    ("small", KUV, KUV_GZIP, 1.0, "install small, kuv-mkpkg pkg <= 1.0 x gzip pkg"),
    ("small", KUV, TAR_XZF_SYNC, 0.6, "install small <= 0.6 x (tar -xzf + sync -f)"),
    ("small", KUV_EATMYDATA, TAR_XZF, 0.45, "eatmydata install small <= 0.45 x tar -xzf"),
    ("tree", KUV_GZIP, FLOOR_INFLATE_DISK, 1.2,
     "install tree, gzip pkg <= 1.2 x max(igzip -dc, disk)"),
    ("tree", KUV, FLOOR_DISK, 1.2, "install tree <= 1.2 x disk floor"),
    ("large", KUV, FLOOR_DISK, 1.2, "install large <= 1.2 x disk floor"),
    ("tree", KUV_EATMYDATA, FLOOR_WRITE, 0.6, "eatmydata install tree <= 0.6 x tar -xf"),
    ("last", KUV, KUV_TREE, 1.15, "install last -y <= 1.15 x tree (gzip pkgs)"),
    ("remove", "kuv remove", "rm -rf", 1.2, "remove tree <= 1.2 x rm -rf"),
    ("remove", "kuv remove", RM_SYNC, 1.0, "remove tree <= 1.0 x (rm -rf + sync -f)"),
    ("remove-small", "kuv remove", RM_SYNC, 1.0, "remove small <= 1.0 x (rm -rf + sync -f)"),
] + [(fixture, row, peer, limit, f"{what} <= {limit:g} x {peer}")
     for fixture, what in (("tree", "install tree"), ("small", "install small"),
                           ("large", "install large"))
     for row, peer, limit in ((KUV, "dpkg -i", 0.4), (KUV, "pacman -U", 0.4),
                              (KUV, "rpm -i", 0.4))
] + [(fixture, "kuv remove", peer, 1.0, f"{what} <= 1.0 x {peer}")
     for fixture, what in (("remove", "remove tree"), ("remove-small", "remove small"))
     for peer in ("dpkg -r", "pacman -R", "rpm -e")]
# Once, not per file system.
TARGETS_ONCE = [
    ("db", "kuv list", None, 2.0, "list over db <= 2 x cat"),
    ("version", "kuv version", "/bin/true", 2.0, "version <= 2 x /bin/true"),
]
# The rows the targets need (and those the derived floors are made of).
TARGET_ROWS = ({r for t in TARGETS for r in t[1:3]} | {r for d in DERIVED for r in d[1:]}
               | {KUV_ONE_CPU, TAR_XZF_SYNC, KUV_UPGRADE_EATMYDATA})
RSS_ONE_THREAD_MIB = 8.0
RSS_WORKERS_MIB = 32.0
SIZE_LIMIT = 1.03


def row_ratio(rows, row, peer):
    a, b = rows.get(row, {}).get("seconds"), rows.get(peer, {}).get("seconds")
    return paired_ratio(a, b) if a and b else None


def targets(stages, fixtures):
    """stages: {"tree@ext4": result, ..., "db": result}; fixtures: the
    fixtures' descriptions, for the compressed sizes."""
    out = []
    variants = sorted({key.split("@", 1)[1] for key in stages if "@" in key})
    for fs in variants:
        for fixture, row, peer, limit, text in TARGETS:
            stage = stages.get(f"{fixture}@{fs}")
            if stage is None:
                continue
            out.append(verdict(f"{fs}: {text}", row_ratio(stage["contenders"], row, peer), limit))
    for fixture, row, peer, limit, text in TARGETS_ONCE:
        if fixture not in stages:
            continue
        rows = stages[fixture]["contenders"]
        if peer is None:  # the cat row's label holds the package count
            peer = next((label for label in rows if label.startswith("cat ")), None)
        out.append(verdict(text, row_ratio(rows, row, peer), limit))
    if "dbinstall" in stages:
        stage = stages["dbinstall"]
        t = stage["contenders"].get(KUV, {}).get("median_s")
        out.append(verdict(f"one-file install into {stage['entries']:,} entries <= 3 ms",
                           None if t is None else t * 1000, 3.0, "ms"))
    out += scale_targets(stages)
    for key, result in stages.items():
        if "scale_files" in result:
            continue  # their memory is judged per file, by scale_targets
        for label, r in result["contenders"].items():
            if r["role"] not in ("kuv", "variant") or not label.startswith(("kuv", "eatmydata")):
                continue
            # Worker threads write the staged files of every package (and
            # inflate those made for them) unless kuv runs on one processor.
            workers = label != KUV_ONE_CPU
            limit = RSS_WORKERS_MIB if workers else RSS_ONE_THREAD_MIB
            rss = r.get("peak_rss_mib")
            fixture, _, fs = key.partition("@")
            where = f"{fs}: peak RSS of {label} on {fixture}" if fs else f"peak RSS of {label} on {key}"
            out.append({"target": f"{where} <= {limit:g} MiB",
                        "measured": rss, "limit": limit, "unit": "MiB",
                        "result": "n/a" if rss is None else ("PASS" if rss <= limit else "FAIL")})
    for fixture, info in sorted(fixtures.items()):
        if info.get("kuv_gzip_bytes") and info.get("gzip_bytes"):
            out.append(verdict(f"kuv-gzip size of {fixture} <= {SIZE_LIMIT:g} x gzip -6 -n",
                               info["kuv_gzip_bytes"] / info["gzip_bytes"], SIZE_LIMIT))
    return out


def verdict(text, ratio, limit, unit=""):
    return {"target": text, "measured": None if ratio is None else round(ratio, 3),
            "limit": limit, "unit": unit,
            "result": "n/a" if ratio is None else ("PASS" if ratio <= limit else "FAIL")}


def targets_table(checks):
    lines = ["== targets =="]
    for c in checks:
        lines.append(f"{c['result']:<5} {c['target']:<72} measured {shown(c)}")
    return "\n".join(lines)


def shown(check):
    m, unit = check["measured"], check.get("unit", "")
    if m is None:
        return "-"
    return f"{m:.2f} {unit}" if unit else f"{m:.3f}"


# ---------------------------------------------------------------- the scale series

SCALE_TIME_EXPONENT = 1.05
SCALE_VS_TAR = 1.2
SCALE_BYTES_PER_FILE = 64
SCALE_REMOVE_VS_RM = 1.0


def scale_points(stages, row):
    """(files, seconds, peak RSS KiB) of `row` per point, by file system."""
    out = {}
    for key, result in stages.items():
        if "scale_files" not in result or row not in result["contenders"]:
            continue
        r = result["contenders"][row]
        if not r["seconds"]:
            continue
        fs = key.split("@", 1)[1]
        out.setdefault(fs, []).append((result["scale_files"], r["median_s"],
                                       max(r["rss_kib"]) if r["rss_kib"] else 0))
    return {fs: sorted(points) for fs, points in out.items()}


def fit(points):
    """Least squares over (files, seconds, peak RSS KiB): the exponent of
    time against the file count (log-log), and the peak RSS as a constant
    plus bytes per file (linear)."""
    if len(points) < 2:
        return None
    xs = [math.log(n) for n, _, _ in points]
    ys = [math.log(t) for _, t, _ in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    exponent = (sum((x - mx) * (y - my) for x, y in zip(xs, ys))
                / sum((x - mx) ** 2 for x in xs))
    ns = [n for n, _, _ in points]
    rss = [r * 1024 for _, _, r in points]
    mn, mr = statistics.fmean(ns), statistics.fmean(rss)
    per_file = sum((n - mn) * (r - mr) for n, r in zip(ns, rss)) / sum((n - mn) ** 2 for n in ns)
    return {"exponent": round(exponent, 3), "bytes_per_file": round(per_file, 1),
            "constant_mib": round((mr - per_file * mn) / 2**20, 1),
            "points": [list(p) for p in points]}


def scale_fits(stages):
    """Per file system and row, the fit over the series."""
    out = {}
    for row in (KUV, KUV_EATMYDATA, TAR_XZF_SYNC, KUV_REMOVE, RM_SYNC):
        for fs, points in scale_points(stages, row).items():
            f = fit(points)
            if f:
                out.setdefault(fs, {})[row] = f
    return out


def scale_targets(stages):
    out = []
    fits = scale_fits(stages)
    for fs in sorted(fits):
        keys = sorted((r["scale_files"], k) for k, r in stages.items()
                      if "scale_files" in r and k.endswith("@" + fs))
        if not keys:
            continue
        first, last = keys[0][0], keys[-1][0]
        f = fits[fs].get(KUV)
        out.append(verdict(f"{fs}: install time ~ N^e from {first:,} to {last:,} files: "
                           f"e <= {SCALE_TIME_EXPONENT:g}",
                           f and f["exponent"], SCALE_TIME_EXPONENT))
        out.append(verdict(f"{fs}: peak RSS per file from {first:,} to {last:,} files "
                           f"<= {SCALE_BYTES_PER_FILE} B",
                           f and f["bytes_per_file"], SCALE_BYTES_PER_FILE, "B"))
        rows = stages[keys[-1][1]]["contenders"]
        out.append(verdict(f"{fs}: install {last:,} files <= {SCALE_VS_TAR:g} x "
                           f"(tar -xzf + sync -f)", row_ratio(rows, KUV, TAR_XZF_SYNC),
                           SCALE_VS_TAR))
        # The largest point that ran the removals (they may stop short of the last).
        removed = [(n, k) for n, k in keys
                   if {KUV_REMOVE, RM_SYNC} <= set(stages[k]["contenders"])] or keys[-1:]
        n, k = removed[-1]
        out.append(verdict(f"{fs}: remove {n:,} files <= {SCALE_REMOVE_VS_RM:g} x "
                           f"(rm -rf + sync -f)",
                           row_ratio(stages[k]["contenders"], KUV_REMOVE, RM_SYNC),
                           SCALE_REMOVE_VS_RM))
    return out


def scale_table(stages, fits):
    """The series as text: one line per point, then the fits."""
    lines = []
    for fs, rows in sorted(fits.items()):
        lines.append(f"== scale series on {fs} ==")
        keys = sorted((r["scale_files"], k) for k, r in stages.items()
                      if "scale_files" in r and k.endswith("@" + fs))
        cols = [KUV, KUV_EATMYDATA, TAR_XZF_SYNC, KUV_REMOVE, RM_SYNC]
        lines.append(f"{'files':>9} " + " ".join(f"{c:>24}" for c in cols) + f" {'kuv RSS':>10}")
        for n, k in keys:
            c = stages[k]["contenders"]
            cells = [fmt_time(c.get(col, {}).get("median_s")) for col in cols]
            rss = c.get(KUV, {}).get("peak_rss_mib")
            lines.append(f"{n:>9,} " + " ".join(f"{x:>24}" for x in cells)
                         + f" {'-' if rss is None else f'{rss:.1f} MiB':>10}")
        for row, f in rows.items():
            lines.append(f"{row}: time ~ N^{f['exponent']:.2f}, peak RSS {f['constant_mib']} MiB "
                         f"+ {f['bytes_per_file']:.0f} B a file")
    return "\n".join(lines)



# ---------------------------------------------------------------- Markdown, for the README

def md_time(s):
    if s is None:
        return ""
    if s < 0.01:
        return f"{s * 1000:.2f} ms"
    if s < 1:
        return f"{s * 1000:.0f} ms"
    return f"{s:.2f} s"


def md_figures(stages):
    """The install stages: kuv's rows, tar's and the floors, by file system."""
    cols = [KUV, KUV_GZIP, KUV_EATMYDATA, TAR_XZF, TAR_XZF_SYNC]
    lines = ["| fixture | fs | kuv | gzip package | eatmydata kuv | "
             "tar -xzf | tar -xzf + sync | floors: write / inflate / disk |",
             "|---|---|---|---|---|---|---|---|"]
    for key, r in stages.items():
        if "@" not in key or "scale_files" in r or key.startswith(("remove", "over")):
            continue
        fixture, fs = key.split("@", 1)
        c = r["contenders"]
        if fixture == "last":
            c = dict(c)
            c[KUV_GZIP] = c.pop(KUV_TREE, {})  # the tree's gzip package, beside last's
        cells = [md_time(c.get(col, {}).get("median_s")) for col in cols]
        floors = [c.get(f, {}).get("median_s") for f in (FLOOR_WRITE, FLOOR_INFLATE, FLOOR_DISK)]
        floor = " / ".join(md_time(f) for f in floors) if any(floors) else ""
        info = r.get("fixture", {})
        files = f"{info['files']:,} file" + ("" if info.get("files") == 1 else "s") if info else ""
        what = f"{fixture}: {files}, {info['bytes'] / 1e6:,.0f} MB" if info else fixture
        lines.append(f"| {what} | {fs} | " + " | ".join(cells) + f" | {floor} |")
    return "\n".join(lines)


def md_over(stages):
    """The installs over existing files, by file system."""
    cols = [KUV, KUV_EATMYDATA, KUV_UPGRADE, KUV_UPGRADE_EATMYDATA, KUV_EMPTY, TAR_XZF,
            TAR_XZF_SYNC]
    lines = ["| tree over its files | over the files | eatmydata | over the installed package | "
             "eatmydata | into an empty root | tar -xzf over them | tar -xzf + sync |",
             "|---" * (len(cols) + 1) + "|"]
    found = False
    for key, r in stages.items():
        if not key.startswith("over@"):
            continue
        found = True
        c = r["contenders"]
        cells = [md_time(c[col]["median_s"]) if col in c
                 else ("failed" if col in r.get("skipped", {}) else "") for col in cols]
        lines.append(f"| {key.split('@', 1)[1]} | " + " | ".join(cells) + " |")
    return "\n".join(lines) if found else ""


def md_jobs(stages):
    """Removal, list, start-up and the one-file install, kuv against its peer."""
    lines = ["| job | kuv | peer | kuv/peer |", "|---|---|---|---|"]
    for key, r in stages.items():
        c = r["contenders"]
        if key.startswith(("remove@", "remove-small@")):
            what = "tree" if key.startswith("remove@") else "small"
            fs = key.split("@")[1]
            pairs = [(f"remove {what} ({fs})", "kuv remove", peer)
                     for peer in ("rm -rf", RM_SYNC, "dpkg -r", "pacman -R", "rpm -e")]
        elif key == "db":
            cat = next((label for label in c if label.startswith("cat ")), None)
            pairs = [("`list` over the database", "kuv list", cat)]
        elif key == "version":
            pairs = [("`version` (start-up)", "kuv version", "/bin/true")]
        elif key == "dbinstall":
            n = f"{r['entries']:,}"
            pairs = [(f"one-file install into {n} entries", KUV, TAR_XZF_SYNC),
                     (f"the same under eatmydata", KUV_EATMYDATA, None),
                     ("one-file install into an empty database",
                      "kuv install into an empty database", None)]
        else:
            continue
        for job, row, peer in pairs:
            if row not in c:
                continue
            p = c.get(peer) if peer else None
            ratio = row_ratio(c, row, peer) if p else None
            lines.append(f"| {job} | {md_time(c[row]['median_s'])} | "
                         + (f"{peer} {md_time(p['median_s'])}" if p else "")
                         + f" | {'' if ratio is None else f'{ratio:.2f}'} |")
    return "\n".join(lines)


def md_scale(stages, fits):
    cols = [KUV, KUV_EATMYDATA, TAR_XZF_SYNC, KUV_REMOVE, RM_SYNC]
    out = []
    for fs, rows in sorted(fits.items()):
        lines = [f"| files ({fs}) | " + " | ".join(cols) + " | kuv/(tar + sync) | kuv peak RSS |",
                 "|---" * (len(cols) + 3) + "|"]
        keys = sorted((r["scale_files"], k) for k, r in stages.items()
                      if "scale_files" in r and k.endswith("@" + fs))
        for n, k in keys:
            c = stages[k]["contenders"]
            ratio = row_ratio(c, KUV, TAR_XZF_SYNC)
            rss = c.get(KUV, {}).get("peak_rss_mib")
            lines.append(f"| {n:,} | " + " | ".join(md_time(c.get(col, {}).get("median_s"))
                                                   for col in cols)
                         + f" | {'' if ratio is None else f'{ratio:.2f}'} | "
                         f"{'' if rss is None else f'{rss:.1f} MiB'} |")
        fitted = ", ".join(f"{row} N^{f['exponent']:.2f}" for row, f in rows.items())
        kuv = rows.get(KUV)
        lines.append("")
        lines.append(f"Time against the file count (least squares, log-log): {fitted}."
                     + (f" kuv's peak RSS: {kuv['constant_mib']} MiB + "
                        f"{kuv['bytes_per_file']:.0f} B a file." if kuv else ""))
        out.append("\n".join(lines))
    return "\n\n".join(out)


def worst_of(checks):
    """The per-row peak RSS checks and the per-fixture size checks, each
    kind folded into one: the largest measured, failing if any fails."""
    out, folded = [], {}
    for c in checks:
        fs, sep, text = c["target"].partition(": ")
        if not sep or " " in fs:
            fs, text = "", c["target"]
        if text.startswith("peak RSS of "):
            kind = (f"peak RSS on one processor <= {c['limit']:g} MiB" if KUV_ONE_CPU in text
                    else f"peak RSS with worker threads <= {c['limit']:g} MiB")
        elif text.startswith("kuv-gzip size of "):
            kind = f"kuv-gzip size <= {c['limit']:g} x gzip -6 -n, every fixture"
        else:
            out.append(c)
            continue
        key = f"{fs}: {kind}" if fs else kind
        have = folded.get(key)
        if have is None:
            have = folded[key] = dict(c, target=key)
            out.append(have)
        if c["measured"] is not None and (have["measured"] is None
                                          or c["measured"] > have["measured"]):
            have["measured"] = c["measured"]
        if c["result"] == "FAIL" or have["result"] == "n/a":
            have["result"] = c["result"]
    return out


def md_targets(checks):
    """One line per target, a column per file system where it has one."""
    by_text, columns = {}, []
    for c in worst_of(checks):
        fs, sep, text = c["target"].partition(": ")
        if not sep or " " in fs:
            fs, text = "", c["target"]
        if fs not in columns:
            columns.append(fs)
        by_text.setdefault(text, {})[fs] = c
    columns = [f for f in columns if f] or [""]
    lines = ["| target | " + " | ".join(f or "result" for f in columns) + " |",
             "|---" * (len(columns) + 1) + "|"]
    for text, cells in by_text.items():
        row = []
        for fs in columns:
            c = cells.get(fs) or (cells.get("") if fs == columns[0] else None)
            row.append(("n/a" if c["measured"] is None else f"{shown(c)} {c['result']}")
                       if c else "")
        lines.append(f"| {text.replace('<=', '≤')} | " + " | ".join(row) + " |")
    return "\n".join(lines)


def markdown(results):
    stages = results["stages"]
    fits = results.get("scale_fit") or scale_fits(stages)
    parts = [p for p in (md_figures(stages), md_over(stages), md_jobs(stages)) if p]
    if fits:
        parts.append(md_scale(stages, fits))
    parts.append(md_targets(results.get("targets") or targets(stages, results["fixtures"])))
    return "\n\n".join(parts) + "\n"


def merged(paths):
    """Several results files as one: the stages and fixtures of all, the
    first file's machine; the fits and targets made again."""
    out = None
    for path in paths:
        with open(path) as f:
            r = json.load(f)
        if out is None:
            out = r
            continue
        out["stages"].update(r["stages"])
        out["fixtures"].update(r.get("fixtures") or {})
    out["scale_fit"] = scale_fits(out["stages"])
    out["targets"] = targets(out["stages"], out["fixtures"])
    return out


# The rows a chart of a stage shows, in this order: kuv, tar, the managers.
CHART_ROWS = [KUV, KUV_EATMYDATA, "kuv remove", TAR_XZF, TAR_XZF_SYNC, "rm -rf", RM_SYNC,
              "dpkg -i", "dpkg -r", "pacman -U", "pacman -R", "rpm -i", "rpm -e"]


def charts(results, out_dir):
    """One bar chart a stage (PNG, named by its key): each row's median
    with its range, kuv's bars first. Needs matplotlib (Debian's
    python3-matplotlib); returns the files written."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for key, r in results["stages"].items():
        rows = [(label, r["contenders"][label]) for label in CHART_ROWS
                if r["contenders"].get(label, {}).get("seconds")]
        if len(rows) < 2 or "scale_files" in r:
            continue
        labels = [label for label, _ in rows]
        med = [c["median_s"] for _, c in rows]
        low = [c["median_s"] - c["min_s"] for _, c in rows]
        high = [c["max_s"] - c["median_s"] for _, c in rows]
        colors = ["tab:blue" if label.startswith(("kuv", "eatmydata")) else "tab:gray"
                  for label in labels]
        fig, ax = plt.subplots(figsize=(7, 0.45 * len(rows) + 1.2))
        ax.barh(labels, med, xerr=[low, high], color=colors, capsize=3)
        ax.invert_yaxis()
        ax.set_xlabel("seconds (median, min to max)")
        ax.set_title(key, fontsize=10)
        fig.tight_layout()
        path = os.path.join(out_dir, key.replace("@", "-") + ".png")
        fig.savefig(path, dpi=100)
        plt.close(fig)
        written.append(path)
    return written


if __name__ == "__main__":
    args = sys.argv[1:]
    chart_dir = None
    if args[:1] == ["--charts"]:
        chart_dir, args = args[1], args[2:]
    paths = args or [os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build-bench", "results.json")]
    results = merged(paths)
    if chart_dir:
        for path in charts(results, chart_dir):
            print(path)
    else:
        print(markdown(results), end="")
