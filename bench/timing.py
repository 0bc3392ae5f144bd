"""Running one command: its wall time, or the peak RSS of its processes.

Commands are started with posix_spawn (no shell in between) and reaped with
wait4. The rusage that wait4 returns is no good for the peak RSS here: a
child keeps the largest RSS it ever had, and before its exec it is a copy of
this Python process, so every command would seem to need some 20 MiB. The
peak RSS is therefore taken in a separate run under /usr/bin/time, whose
own child is forked from a process of a few hundred KiB; the timed runs have
no wrapper in between, since its start-up would count against short commands.
A pipeline's parts are started together; its peak RSS is the largest part's.
"""

import os
import time
from dataclasses import dataclass


@dataclass
class Sample:
    seconds: float
    rss_kib: int          # 0 unless measured (rss_dir)
    status: int           # the first non-zero exit status, or 0


def spawn(argv, stdin, stdout, stderr):
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0),
               (os.POSIX_SPAWN_DUP2, stdout, 1),
               (os.POSIX_SPAWN_DUP2, stderr, 2)]
    return os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)


def reap(pids):
    status = 0
    for pid in pids:
        _, wstatus, _ = os.wait4(pid, 0)
        code = os.waitstatus_to_exitcode(wstatus)
        if code and not status:
            status = code
    return status


TIME = "/usr/bin/time"


def run_pipeline(commands, stdout_path=os.devnull, stderr_path=os.devnull, repeat=1,
                 rss_dir=None):
    """Runs the pipeline `commands` (a list of argv lists) `repeat` times in a
    row and returns the wall time of all of them together. With rss_dir,
    each part runs under /usr/bin/time, which appends its peak RSS to a file
    in rss_dir, and the sample's rss_kib is the largest of them."""
    rss_files = []
    if rss_dir and os.access(TIME, os.X_OK):   # without it, no peak RSS ("-")
        os.makedirs(rss_dir, exist_ok=True)
        rss_files = [os.path.join(rss_dir, f"rss-{i}") for i in range(len(commands))]
        for p in rss_files:
            if os.path.exists(p):
                os.remove(p)
        commands = [[TIME, "-a", "-f", "%M", "-o", p] + argv
                    for p, argv in zip(rss_files, commands)]
    devnull = os.open(os.devnull, os.O_RDWR)
    out = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    err = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        status = 0
        start = time.perf_counter()
        for _ in range(repeat):
            pids = []
            stdin = devnull
            for i, argv in enumerate(commands):
                if i + 1 < len(commands):
                    read_end, write_end = os.pipe()
                else:
                    read_end, write_end = None, out
                pids.append(spawn(argv, stdin, write_end, err))
                if stdin != devnull:
                    os.close(stdin)
                if read_end is not None:
                    os.close(write_end)
                    stdin = read_end
            status = status or reap(pids)
        seconds = time.perf_counter() - start
    finally:
        for fd in (devnull, out, err):
            os.close(fd)
    rss = max((read_rss(p) for p in rss_files), default=0)
    return Sample(seconds, rss, status)


def read_rss(path):
    """The largest %M line that /usr/bin/time appended (it may put a
    "Command exited with non-zero status" line before it)."""
    with open(path) as f:
        return max((int(line) for line in f if line.strip().isdigit()), default=0)
