"""Tables, pairwise ratios and the target checks."""

import statistics

from contenders import (FLOOR_DISK, FLOOR_INFLATE, FLOOR_WRITE, KUV, KUV_EATMYDATA, KUV_GZIP,
                        KUV_ONE_CPU, KUV_TREE, TAR_XZF, TAR_XZF_SYNC)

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
    ("tree", KUV, KUV_EATMYDATA, 1.25, "durable install tree <= 1.25 x eatmydata"),
    ("small", KUV, KUV_EATMYDATA, 1.25, "durable install small <= 1.25 x eatmydata"),
    ("small", KUV, TAR_XZF_SYNC, 0.6, "install small <= 0.6 x (tar -xzf + sync -f)"),
    ("small", KUV_EATMYDATA, TAR_XZF, 0.45, "eatmydata install small <= 0.45 x tar -xzf"),
    ("tree", KUV_GZIP, FLOOR_INFLATE_DISK, 1.2,
     "install tree, gzip pkg <= 1.2 x max(igzip -dc, disk)"),
    ("tree", KUV, FLOOR_DISK, 1.2, "install tree <= 1.2 x disk floor"),
    ("large", KUV, FLOOR_DISK, 1.2, "install large <= 1.2 x disk floor"),
    ("tree", KUV_EATMYDATA, FLOOR_WRITE, 0.6, "eatmydata install tree <= 0.6 x tar -xf"),
    ("last", KUV, KUV_TREE, 1.15, "install last -y <= 1.15 x tree (gzip pkgs)"),
    ("remove", "kuv remove", "rm -rf", 1.2, "remove tree <= 1.2 x rm -rf"),
]
# Once, not per file system.
TARGETS_ONCE = [
    ("db", "kuv list", None, 2.0, "list over db <= 2 x cat"),
    ("version", "kuv version", "/bin/true", 2.0, "version <= 2 x /bin/true"),
]
# The rows the targets need (and those the derived floors are made of).
TARGET_ROWS = ({r for t in TARGETS for r in t[1:3]} | {r for d in DERIVED for r in d[1:]}
               | {KUV_ONE_CPU})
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
    for key, result in stages.items():
        for label, r in result["contenders"].items():
            if r["role"] not in ("kuv", "variant") or not label.startswith(("kuv", "eatmydata")):
                continue
            # Worker threads write the staged files of every package (and
            # inflate those made for them) unless kuv runs on one processor.
            workers = label != KUV_ONE_CPU
            limit = RSS_WORKERS_MIB if workers else RSS_ONE_THREAD_MIB
            rss = r.get("peak_rss_mib")
            out.append({"target": f"peak RSS of {label} on {key} <= {limit:g} MiB",
                        "measured": rss, "limit": limit,
                        "result": "n/a" if rss is None else ("PASS" if rss <= limit else "FAIL")})
    for fixture, info in sorted(fixtures.items()):
        if info.get("kuv_gzip_bytes") and info.get("gzip_bytes"):
            out.append(verdict(f"kuv-gzip size of {fixture} <= {SIZE_LIMIT:g} x gzip -6 -n",
                               info["kuv_gzip_bytes"] / info["gzip_bytes"], SIZE_LIMIT))
    return out


def verdict(text, ratio, limit):
    return {"target": text, "measured": None if ratio is None else round(ratio, 3),
            "limit": limit,
            "result": "n/a" if ratio is None else ("PASS" if ratio <= limit else "FAIL")}


def targets_table(checks):
    lines = ["== targets =="]
    for c in checks:
        m = c["measured"]
        unit = " MiB" if "RSS" in c["target"] else ""
        shown = "-" if m is None else (f"{m:.2f}{unit}" if unit else f"{m:.3f}")
        lines.append(f"{c['result']:<5} {c['target']:<72} measured {shown}")
    return "\n".join(lines)
