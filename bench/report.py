#!/usr/bin/env python3
"""Turns DIR/samples.tsv of the benchmark driver into DIR/tables.txt and DIR/*.svg.

Each table cell is "median [min - max]" over the rounds, with the ratio of the medians to the raw
loop's (and, for fan-out, to the recording raw loop's) where they run the same scenario. The goals of
the benchmark are checked at the end."""
import math
import statistics
import sys
from collections import defaultdict

PROGRAMS = ["init", "init-other", "init-noutmp", "raw", "raw-record", "raw-console", "tini", "dumb-init", "s6",
            "runit"]
COLOURS = {"init": "#d62728", "init-other": "#9467bd", "init-noutmp": "#e377c2", "raw": "#333333",
           "raw-record": "#7f7f7f", "raw-console": "#8c564b", "tini": "#1f77b4", "dumb-init": "#17becf",
           "s6": "#2ca02c", "runit": "#ff7f0e"}
DELAYS = {
    "raw": "none: fork and exec, wait, nothing else",
    "raw-record": "as raw, and after each fork the start's INIT_PROCESS record goes into utmp (setutent, "
                  "pututline, endutent) and wtmp (updwtmp), as init records it: the floor of an init "
                  "that records every start",
    "raw-console": "as raw, and each child takes /dev/console as descriptors 0-2 in a new session "
                   "before its exec, as an init's children do (fan-out only)",
    "init": "5 s control-FIFO wait when idle; respawn throttling after 10 starts in 120 s",
    "init-other": "another build of init, given with --other (a variant or an older commit), not what ships",
    "init-noutmp": "as init, with /var/run/utmp a link to /dev/null: shows the cost of the C library's utmp "
                   "search (not a configuration to use)",
    "tini": "wakes every 1 s (sigtimedwait time-out) to reap; runs one child only",
    "dumb-init": "none; runs one child only, forwards signals",
    "s6": "s6-supervise waits until 1 s after the previous start before a restart; one "
          "s6-supervise process per service",
    "runit": "runsv waits 1 s before restarting a process that ran less than 1 s; runsvdir "
             "rescans every 5 s and skips a folder changed within the last second; one runsv per service",
}


def load(path):
    data = defaultdict(list)  # (scenario, program, n, metric) -> [values]
    with open(path) as f:
        next(f)
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 6:
                continue
            scenario, program, n, metric, _round, value = parts
            data[(scenario, program, int(n), metric)].append(float(value))
    return data


def fmt(v):
    if v is None:
        return "-"
    a = abs(v)
    if a >= 100:
        return "%.0f" % v
    if a >= 10:
        return "%.1f" % v
    if a >= 1:
        return "%.2f" % v
    return "%.3f" % v


def med(values):
    return statistics.median(values) if values else None


def cell(values, raw=None, record=None):
    if not values:
        return "-"
    m = med(values)
    text = "%s [%s-%s]" % (fmt(m), fmt(min(values)), fmt(max(values)))
    if raw:
        text += " x%.2f" % (m / raw)
    if record:
        text += " r%.2f" % (m / record)
    return text


def table(out, title, data, scenario, metric, ns, programs, note="", against_record=False):
    present = [p for p in programs if any(data.get((scenario, p, n, metric)) for n in ns)]
    if not present:
        return
    out.append("")
    out.append(title + (" (" + note + ")" if note else ""))
    header = ["n"] + present
    rows = []
    for n in ns:
        raw = med(data.get((scenario, "raw", n, metric), []))
        record = med(data.get((scenario, "raw-record", n, metric), [])) if against_record else None
        row = [str(n)]
        for p in present:
            values = data.get((scenario, p, n, metric), [])
            row.append(cell(values, raw if p != "raw" else None,
                            record if p not in ("raw", "raw-record") else None))
        if any(c != "-" for c in row[1:]):
            rows.append(row)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        out.append("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)))


def ns_of(data, scenario):
    return sorted({k[2] for k in data if k[0] == scenario})


def svg_plot(path, title, ylabel, series):
    """series: {program: [(x, y)]}, drawn on log-log axes."""
    pts = [p for s in series.values() for p in s if p[0] > 0 and p[1] > 0]
    if not pts:
        return
    w, h, left, right, top, bottom = 640, 420, 70, 130, 40, 50
    xs = [math.log10(p[0]) for p in pts]
    ys = [math.log10(p[1]) for p in pts]
    x0, x1 = math.floor(min(xs)), math.ceil(max(xs))
    y0, y1 = math.floor(min(ys)), math.ceil(max(ys))
    x1 = x1 if x1 > x0 else x0 + 1
    y1 = y1 if y1 > y0 else y0 + 1

    def px(x):
        return left + (math.log10(x) - x0) / (x1 - x0) * (w - left - right)

    def py(y):
        return h - bottom - (math.log10(y) - y0) / (y1 - y0) * (h - top - bottom)

    s = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
         'font-size="12">' % (w, h), '<rect width="100%" height="100%" fill="white"/>',
         '<text x="%d" y="20" font-size="14">%s</text>' % (left, title)]
    for e in range(x0, x1 + 1):
        x = left + (e - x0) / (x1 - x0) * (w - left - right)
        s.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, top, x, h - bottom))
        s.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (x, h - bottom + 16, 10 ** e))
    for e in range(y0, y1 + 1):
        y = h - bottom - (e - y0) / (y1 - y0) * (h - top - bottom)
        s.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (left, y, w - right, y))
        s.append('<text x="%d" y="%.1f" text-anchor="end">%g</text>' % (left - 6, y + 4, 10 ** e))
    s.append('<text x="%d" y="%d" text-anchor="middle">entries</text>' % ((left + w - right) // 2, h - 12))
    s.append('<text x="16" y="%d" transform="rotate(-90 16 %d)" text-anchor="middle">%s</text>'
             % (h // 2, h // 2, ylabel))
    for i, (prog, points) in enumerate(series.items()):
        points = sorted(p for p in points if p[0] > 0 and p[1] > 0)
        if not points:
            continue
        colour = COLOURS.get(prog, "#000")
        s.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>'
                 % (colour, " ".join("%.1f,%.1f" % (px(x), py(y)) for x, y in points)))
        for x, y in points:
            s.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (px(x), py(y), colour))
        ly = top + 10 + 18 * i
        s.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2"/>'
                 % (w - right + 10, ly, w - right + 30, ly, colour))
        s.append('<text x="%d" y="%d">%s</text>' % (w - right + 35, ly + 4, prog))
    s.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(s) + "\n")


def main():
    folder = sys.argv[1]
    data = load(folder + "/samples.tsv")
    programs = [p for p in PROGRAMS if any(k[1] == p for k in data)]
    out = []
    try:
        with open(folder + "/facts.txt") as f:
            out.extend(line.rstrip("\n") for line in f)
    except OSError:
        pass
    out.append("")
    out.append("Cells: median [min-max] over the rounds, xR = ratio of the medians to the raw loop, "
               "rR = to the recording raw loop (raw-record).")

    table(out, "Fan-out: exec of process 1 to the first act of the last child, ms", data, "fanout", "ms",
          ns_of(data, "fanout"), programs, against_record=True)
    table(out, "Fan-out: CPU time of process 1 until the last child's first act, ms", data, "fanout",
          "pid1_cpu_ms", ns_of(data, "fanout"), programs, against_record=True)
    table(out, "Footprint: VmRSS of process 1 at idle, kB", data, "footprint", "pid1_rss_kb",
          ns_of(data, "footprint"), programs, "tini and dumb-init run one child")
    table(out, "Footprint: Pss of process 1 at idle (shared pages divided among their users), kB", data,
          "footprint", "pid1_pss_kb", ns_of(data, "footprint"), programs, "tini and dumb-init run one child")
    table(out, "Footprint: VmRSS of process 1 and its supervisor processes, kB", data, "footprint",
          "tree_rss_kb", ns_of(data, "footprint"), ["s6", "runit"])
    table(out, "Footprint: Pss of process 1 and its supervisor processes, kB", data, "footprint",
          "tree_pss_kb", ns_of(data, "footprint"), ["s6", "runit"])
    for metric, label in [("median_ms", "median"), ("p99_ms", "99th percentile"), ("worst_ms", "worst")]:
        table(out, "Respawn, 40 entries: kill to the new process's first act, per-round %s, ms" % label,
              data, "respawn", metric, [40], programs)
    # All kills of all rounds together.
    out.append("")
    out.append("Respawn, all kills of all rounds pooled, ms")
    for p in programs:
        values = sorted(data.get(("respawn", p, 40, "kill_ms"), []))
        if values:
            q = lambda f: values[min(len(values) - 1, int(f * len(values)))]
            out.append("  %-11s kills %4d  median %s  p99 %s  worst %s  over 1 s: %d" % (
                p, len(values), fmt(q(0.5)), fmt(q(0.99)), fmt(values[-1]), sum(v > 1000 for v in values)))
    table(out, "Reaping an orphan storm: until no zombie remains, ms", data, "reap", "ms", ns_of(data, "reap"),
          programs)
    table(out, "Reaping: CPU time of process 1 per orphan, us", data, "reap", "cpu_us_per_orphan",
          ns_of(data, "reap"), programs)
    table(out, "Idle with 10 entries: voluntary context switches of process 1 per second", data, "idle",
          "wakeups_per_s", [10], programs)
    for metric, label in [("q_ms", "init q"), ("u_ms", "init u"), ("q_kept_all", "init q: all kept (1 = yes)"),
                          ("u_kept_all", "init u: all kept (1 = yes)")]:
        table(out, "Reload with 1000 running entries, %s%s" % (label, ", ms" if metric.endswith("ms") else ""),
              data, "reload", metric, [1000], ["init"])

    table(out, "Level change stopping 100 running entries that end on TERM: init 3, ms", data, "level",
          "init3_ms", [100], [p for p in programs if p in ("init", "init-other")])

    out.append("")
    out.append("Built-in delays of each program, by design:")
    for p in programs:
        out.append("  %-11s %s" % (p, DELAYS.get(p, "")))

    # Goals.
    def m(scenario, program, n, metric):
        return med(data.get((scenario, program, n, metric), []))

    goals = []

    def goal(text, value, ok):
        goals.append("  [%s] %s: %s" % ("met" if ok else ("NOT met" if ok is not None else "n/a"), text, value))

    # Every start of an init is recorded in utmp and wtmp: the recording raw loop is its floor.
    for metric, label in [("ms", "wall time"), ("pid1_cpu_ms", "CPU of process 1")]:
        f_init, f_rec = m("fanout", "init", 1000, metric), m("fanout", "raw-record", 1000, metric)
        if f_init and f_rec:
            goal("fan-out of 1000 within 1.15 x raw-record, %s" % label, "x%.2f (%s vs %s ms)"
                 % (f_init / f_rec, fmt(f_init), fmt(f_rec)), f_init / f_rec <= 1.15)
    f_init, f10k = m("fanout", "init", 1000, "ms"), m("fanout", "init", 10000, "ms")
    f_rec, r10k = m("fanout", "raw-record", 1000, "ms"), m("fanout", "raw-record", 10000, "ms")
    if f10k and f_init:
        g, gr = f10k / f_init, (r10k / f_rec if r10k and f_rec else None)
        goal("fan-out growth 1000 -> 10000 no worse than raw-record's", "x%.1f for 10 x the entries "
             "(raw-record x%s)" % (g, fmt(gr)), g <= (gr or 10) * 1.1)
    rs_i, rs_r = m("respawn", "init", 40, "median_ms"), m("respawn", "raw", 40, "median_ms")
    worst = max(data.get(("respawn", "init", 40, "worst_ms"), [0]) or [0])
    if rs_i and rs_r:
        goal("respawn median at most 1.1 x raw", "x%.2f" % (rs_i / rs_r), rs_i / rs_r <= 1.1)
        goal("respawn worst of every round under 20 ms", "%s ms" % fmt(worst), worst < 20)
    n_reap = (ns_of(data, "reap") or [0])[0]
    rp_i, rp_t, rp_r = (m("reap", p, n_reap, "ms") for p in ("init", "tini", "raw"))
    c_i, c_r = m("reap", "init", n_reap, "cpu_us_per_orphan"), m("reap", "raw", n_reap, "cpu_us_per_orphan")
    if rp_i and (rp_t or rp_r):
        ref, name = (rp_t, "tini") if rp_t else (rp_r, "raw")
        goal("reaping no slower than %s" % name, "x%.2f" % (rp_i / ref), rp_i <= ref)
    if c_i and c_r:
        goal("CPU per orphan at most 1.2 x raw", "x%.2f" % (c_i / c_r), c_i / c_r <= 1.2)
    idle = m("idle", "init", 10, "wakeups_per_s")
    if idle is not None:
        goal("idle wake-ups at most 0.2 per second", "%s/s" % fmt(idle), idle <= 0.2 + 1e-9)
    rss10, tini = m("footprint", "init", 10, "pid1_rss_kb"), m("footprint", "tini", 1, "pid1_rss_kb")
    pss10, tini_pss = m("footprint", "init", 10, "pid1_pss_kb"), m("footprint", "tini", 1, "pid1_pss_kb")
    if rss10 and tini:
        goal("VmRSS with 10 entries at most 1.25 x tini's", "%s kB vs tini %s kB (x%.2f); Pss %s kB vs %s kB"
             % (fmt(rss10), fmt(tini), rss10 / tini, fmt(pss10), fmt(tini_pss)), rss10 <= tini * 1.25)
    big = max([n for n in ns_of(data, "footprint") if m("footprint", "init", n, "pid1_rss_kb")], default=None)
    if rss10 and big and big > 10:
        per = (m("footprint", "init", big, "pid1_rss_kb") - rss10) / (big - 10)
        goal("VmRSS growth at most 0.5 kB per entry", "%.3f kB per entry (10 -> %d)" % (per, big), per <= 0.5)
    for metric, label in [("u_ms", "init u"), ("q_ms", "init q")]:
        v = m("reload", "init", 1000, metric)
        kept = data.get(("reload", "init", 1000, metric[0] + "_kept_all"), [])
        if v is not None:
            goal("%s with 1000 entries within 50 ms, none lost" % label, "%s ms, kept all in %d of %d rounds"
                 % (fmt(v), sum(kept), len(kept)), v <= 50 and all(kept))
    out.append("")
    out.append("Goals (medians of this run):")
    out.extend(goals)

    # The variants split the cost: the C library's utmp search (init - init-noutmp) and the
    # children's console opens, which the raw loop skips (raw-console - raw).
    explain = []
    for n in ns_of(data, "fanout"):
        v = {p: m("fanout", p, n, "ms") for p in ("init", "init-noutmp", "raw", "raw-record", "raw-console")}
        if not (v["init"] and v["raw"]):
            continue
        parts = ["n=%d:" % n, "init x%.2f raw" % (v["init"] / v["raw"])]
        if v["raw-record"]:
            parts.append("recording the starts %s ms (raw-record - raw)" % fmt(v["raw-record"] - v["raw"]))
        if v["init-noutmp"]:
            parts.append("utmp search %s ms (%.0f %% of init)" % (fmt(v["init"] - v["init-noutmp"]),
                                                                 100 * (v["init"] - v["init-noutmp"]) / v["init"]))
            parts.append("init-noutmp x%.2f raw" % (v["init-noutmp"] / v["raw"]))
            if v["raw-console"]:
                parts.append("init-noutmp x%.2f raw-console" % (v["init-noutmp"] / v["raw-console"]))
        if v["raw-console"]:
            parts.append("console opens of the children %s ms (raw-console - raw)"
                         % fmt(v["raw-console"] - v["raw"]))
        explain.append("  " + parts[0] + " " + ", ".join(parts[1:]))
    if explain:
        out.append("")
        out.append("Fan-out split (medians of the wall time):")
        out.extend(explain)

    text = "\n".join(out) + "\n"
    with open(folder + "/tables.txt", "w") as f:
        f.write(text)
    sys.stdout.write(text)

    fan = {p: [(n, m("fanout", p, n, "ms")) for n in ns_of(data, "fanout") if m("fanout", p, n, "ms")]
           for p in programs}
    svg_plot(folder + "/fanout.svg", "Fan-out: exec of process 1 to the last child's first act", "ms", fan)
    mem = {p: [(n, m("footprint", p, n, "pid1_rss_kb")) for n in ns_of(data, "footprint")
               if m("footprint", p, n, "pid1_rss_kb")] for p in programs}
    for p in ("s6", "runit"):
        tree = [(n, m("footprint", p, n, "tree_pss_kb") or m("footprint", p, n, "tree_rss_kb"))
                for n in ns_of(data, "footprint")
                if m("footprint", p, n, "tree_rss_kb")]
        if tree:
            mem[p + " tree Pss"] = tree
            COLOURS[p + " tree Pss"] = COLOURS[p]
    svg_plot(folder + "/memory.svg", "Resident memory at idle", "kB", mem)


if __name__ == "__main__":
    main()
