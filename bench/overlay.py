"""The overlayfs roots: one mount point whose layers lie beside it.

Every overlay the benchmark makes is mounted on the same directory (the
file system under test, below the work directory) with its layers in a
sibling directory, and is unmounted again by whoever mounted it, failure or
not: bench/run unmounts in a `finally`, and on SIGTERM too. A lower layer
is made once and is never written through the mount; each run gets a fresh
upper layer, so that what one run wrote never meets the next.
"""

import os
import shutil
import subprocess


def mounted(path):
    path = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == path for line in f)


class Overlay:
    """`target`: the mount point; `layers`: where the lower layers, the
    upper layer and overlayfs's work directory lie."""

    def __init__(self, target, layers, discard=None):
        self.target = target
        self.layers = layers
        self.discard = discard or (lambda path: shutil.rmtree(path, ignore_errors=True))
        self.upper = os.path.join(layers, "upper")
        self.work = os.path.join(layers, "work")

    def lower(self, name):
        return os.path.join(self.layers, "lower-" + name)

    def reset(self):
        """No mount, no layers, an empty mount point."""
        self.unmount()
        self.discard(self.layers)
        self.discard(self.target)
        os.makedirs(self.target)
        os.makedirs(self.lower("empty"))

    def keep_as_lower(self, name):
        """What was written into the (unmounted) target becomes lower layer
        `name`; the target is empty again. Both lie on the work directory's
        file system, so this is a rename."""
        self.unmount()
        dest = self.lower(name)
        self.discard(dest)
        os.rename(self.target, dest)
        os.makedirs(self.target)

    def mount(self, lower="empty"):
        """Mounts lower layer `lower` under a fresh, empty upper layer.
        Returns the reason it could not, or None."""
        self.unmount()
        for d in (self.upper, self.work):
            self.discard(d)
            os.makedirs(d)
        r = subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                            f"lowerdir={self.lower(lower)},upperdir={self.upper},"
                            f"workdir={self.work}", self.target],
                           capture_output=True, text=True)
        if r.returncode:
            return f"mount -t overlay failed: {r.stderr.strip()}"
        return None

    def mount_or_raise(self, lower="empty"):
        why = self.mount(lower)
        if why:
            raise RuntimeError(why)

    def unmount(self):
        if os.path.isdir(self.target) and mounted(self.target):
            subprocess.run(["umount", self.target], check=True)
