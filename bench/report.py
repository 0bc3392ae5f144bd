"""Tables, pairwise ratios and the target checks."""

import statistics

FLOOR = "floor: max(write, inflate)"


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
    floors = [label for label, r in rows.items() if r["role"] == "floor"]
    if len(floors) == 2 and all(per_call[f] for f in floors):
        n = min(len(per_call[f]) for f in floors)
        per_call[FLOOR] = [max(per_call[f][i] for f in floors) for i in range(n)]
        rows[FLOOR] = {"role": "derived", "seconds": per_call[FLOOR], "rss_kib": []}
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
    header = f"{'contender':<30} {'median':>11} {'min':>11} {'max':>11} {'peak RSS':>10} {'kuv/peer':>9}"
    lines.append(header)
    lines.append("-" * len(header))
    for label, r in stage["contenders"].items():
        rss = f"{r['peak_rss_mib']:.1f} MiB" if r.get("peak_rss_mib") is not None else "-"
        ratio = f"{r['kuv_ratio']:.2f}" if r.get("kuv_ratio") is not None else ""
        lines.append(f"{label:<30} {fmt_time(r['median_s']):>11} {fmt_time(r['min_s']):>11} "
                     f"{fmt_time(r['max_s']):>11} {rss:>10} {ratio:>9}")
    for label, why in stage.get("skipped", {}).items():
        lines.append(f"{label:<30} left out: {why}")
    return "\n".join(lines)


# (stage, peer row, limit, description)
TARGETS = [
    ("tree", FLOOR, 1.15, "install tree <= 1.15 x max(write, inflate floor)"),
    ("tree", "tar -xzf", 0.6, "install tree <= 0.6 x tar -xzf"),
    ("large", FLOOR, 1.15, "install large <= 1.15 x max(write, inflate floor)"),
    ("large", "tar -xzf", 0.25, "install large <= 0.25 x tar -xzf"),
    ("small", "tar -xzf", 0.9, "install small <= 0.9 x tar -xzf"),
    ("last", "tar -xzf", 0.75, "install last <= 0.75 x tar -xzf"),
    ("remove", "rm -rf", 1.2, "remove tree <= 1.2 x rm -rf"),
    ("db", None, 2.0, "list over db <= 2 x cat"),
    ("version", "/bin/true", 2.0, "version <= 2 x /bin/true"),
]
RSS_LIMIT_MIB = 8.0


def targets(stages):
    out = []
    for stage, peer, limit, text in TARGETS:
        if stage not in stages:
            continue
        rows = stages[stage]["contenders"]
        if peer is None:  # the cat row's label holds the package count
            peer = next((label for label, r in rows.items() if label.startswith("cat ")), None)
        ratio = rows.get(peer, {}).get("kuv_ratio")
        out.append(verdict(text, ratio, limit))
    for stage, result in stages.items():
        kuv = next((r for r in result["contenders"].values() if r["role"] == "kuv"), None)
        rss = kuv.get("peak_rss_mib") if kuv else None
        out.append({"target": f"peak RSS of kuv on {stage} <= {RSS_LIMIT_MIB:g} MiB",
                    "measured": rss, "limit": RSS_LIMIT_MIB,
                    "result": "n/a" if rss is None else ("PASS" if rss <= RSS_LIMIT_MIB else "FAIL")})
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
        lines.append(f"{c['result']:<5} {c['target']:<52} measured {shown}")
    return "\n".join(lines)
