#!/usr/bin/env python3
"""Turns DIR/samples.tsv of the benchmark driver into DIR/tables.txt and DIR/*.svg.

Each table cell is "median [min - max]" over the rounds, with the ratio of the medians to the raw
loop's and to the floor's (raw-floor: the raw loop whose children take the console and which records
every start and end as cheaply as an init can) where they run the same scenario. The goals of the
benchmark are checked at the end, and written to DIR/goals.tsv as well.
With --joint OUT DIR... it prints the goals of several runs (one per CPU setting) side by side and
whether each is met in all of them."""
import math
import statistics
import sys
from collections import defaultdict

PROGRAMS = ["init", "init-other", "init-noutmp", "raw", "raw-floor", "raw-table", "raw-record", "raw-console",
            "tini", "dumb-init", "s6", "runit"]
COLOURS = {"init": "#d62728", "init-other": "#9467bd", "init-noutmp": "#e377c2", "raw": "#333333",
           "raw-floor": "#bcbd22", "raw-table": "#dbdb8d", "raw-record": "#7f7f7f", "raw-console": "#8c564b",
           "tini": "#1f77b4", "dumb-init": "#17becf", "s6": "#2ca02c", "runit": "#ff7f0e"}
DELAYS = {
    "raw": "none: fork and exec, wait, nothing else",
    "raw-floor": "the floor of an init: as raw-console, and every start (INIT_PROCESS) and end (DEAD_PROCESS) "
                 "recorded as cheaply as it can be: utmp and wtmp kept open, each id's utmp place known, one "
                 "pwrite into the place and one append to wtmp per record; a level change is SIGTERM to each "
                 "child's process group and every end reaped and recorded",
    "raw-table": "as raw-floor, and before its first fork it reads the same table as init whole, splits each "
                 "line into its fields and checks each id against the others (fan-out only)",
    "raw-record": "as raw, and after each fork the start's INIT_PROCESS record goes into utmp (setutent, "
                  "pututline, endutent) and wtmp (updwtmp) through the C library, which reads utmp from its "
                  "start for every record (reference only)",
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


def cell(values, raw=None, floor=None):
    if not values:
        return "-"
    m = med(values)
    text = "%s [%s-%s]" % (fmt(m), fmt(min(values)), fmt(max(values)))
    if raw:
        text += " x%.2f" % (m / raw)
    if floor:
        text += " f%.2f" % (m / floor)
    return text


def table(out, title, data, scenario, metric, ns, programs, note="", against_floor=False):
    present = [p for p in programs if any(data.get((scenario, p, n, metric)) for n in ns)]
    if not present:
        return
    out.append("")
    out.append(title + (" (" + note + ")" if note else ""))
    header = ["n"] + present
    rows = []
    for n in ns:
        raw = med(data.get((scenario, "raw", n, metric), []))
        floor = med(data.get((scenario, "raw-floor", n, metric), [])) if against_floor else None
        row = [str(n)]
        for p in present:
            values = data.get((scenario, p, n, metric), [])
            row.append(cell(values, raw if p != "raw" else None,
                            floor if p not in ("raw", "raw-floor") else None))
        if any(c != "-" for c in row[1:]):
            rows.append(row)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    for r in [header] + rows:
        out.append("  " + "  ".join(c.ljust(w) for c, w in zip(r, widths)))


def ns_of(data, scenario):
    return sorted({k[2] for k in data if k[0] == scenario})


def svg_plot(path, title, ylabel, series, dashed=None):
    """series: {program: [(x, y)]}, drawn on log-log axes; dashed: {program: [(x, y)]} drawn dashed in
    the program's colour, without a legend line of its own."""
    dashed = dashed or {}
    pts = [p for s in list(series.values()) + list(dashed.values()) for p in s if p[0] > 0 and p[1] > 0]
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
    for prog, points in dashed.items():
        points = sorted(p for p in points if p[0] > 0 and p[1] > 0)
        if points:
            s.append('<polyline fill="none" stroke="%s" stroke-width="1.5" stroke-dasharray="5,4" points="%s"/>'
                     % (COLOURS.get(prog, "#000"), " ".join("%.1f,%.1f" % (px(x), py(y)) for x, y in points)))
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


def check_goals(data, m):
    """The goals, each as (name, value text, limit text, met: True, False or None when not measured)."""
    goals = []

    def goal(name, value, limit, ok):
        goals.append((name, value, limit, ok))

    def ratio_goal(name, value, floor, limit, unit="ms"):
        if value and floor:
            goal(name, "x%.2f (%s vs %s %s)" % (value / floor, fmt(value), fmt(floor), unit), "x%.2f" % limit,
                 value / floor <= limit)
        else:
            goal(name, "not measured", "x%.2f" % limit, None)

    # Every start and end of an init is recorded in utmp and wtmp, and its children take the console:
    # raw-floor does the same at the least cost.
    for n, limit in [(1000, 1.15), (10000, 1.3)]:
        for metric, label in [("ms", "wall time"), ("pid1_cpu_ms", "CPU of process 1")]:
            ratio_goal("fan-out of %d / raw-floor, %s" % (n, label), m("fanout", "init", n, metric),
                       m("fanout", "raw-floor", n, metric), limit)
    ratio_goal("respawn median / raw-floor", m("respawn", "init", 40, "median_ms"),
               m("respawn", "raw-floor", 40, "median_ms"), 1.1)
    worst = data.get(("respawn", "init", 40, "worst_ms"), [])
    goal("respawn, worst kill of every round", "%s ms" % fmt(max(worst)) if worst else "not measured", "< 20 ms",
         max(worst) < 20 if worst else None)
    n_reap = (ns_of(data, "reap") or [10000])[0]
    ratio_goal("reaping %d orphans / tini, wall time" % n_reap, m("reap", "init", n_reap, "ms"),
               m("reap", "tini", n_reap, "ms"), 1.0)
    ratio_goal("reaping, CPU of process 1 per orphan / raw", m("reap", "init", n_reap, "cpu_us_per_orphan"),
               m("reap", "raw", n_reap, "cpu_us_per_orphan"), 1.2, "us")
    ratio_goal("idle USS of process 1, 10 entries / tini's", m("footprint", "init", 10, "pid1_uss_kb"),
               m("footprint", "tini", 1, "pid1_uss_kb"), 1.25, "kB")
    pss10 = m("footprint", "init", 10, "pid1_pss_kb")
    big = max([n for n in ns_of(data, "footprint") if m("footprint", "init", n, "pid1_pss_kb")], default=None)
    if pss10 and big and big > 10:
        per = (m("footprint", "init", big, "pid1_pss_kb") - pss10) / (big - 10)
        goal("Pss growth of process 1 per entry, 10 -> %d" % big, "%.3f kB" % per, "0.25 kB", per <= 0.25)
    else:
        goal("Pss growth of process 1 per entry", "not measured", "0.25 kB", None)
    q1, q10 = m("reload", "init", 1000, "q_ms"), m("reload", "init", 10000, "q_ms")
    kept10 = data.get(("reload", "init", 10000, "q_kept_all"), [])
    if q1 and q10:
        goal("init q with 10000 running entries / with 1000, none lost",
             "x%.2f (%s vs %s ms), all kept in %d of %d rounds" % (q10 / q1, fmt(q10), fmt(q1), sum(kept10),
                                                                  len(kept10)),
             "x10.00, all kept", q10 / q1 <= 10 and bool(kept10) and all(kept10))
    else:
        goal("init q with 10000 running entries / with 1000, none lost", "not measured", "x10.00, all kept", None)
    ratio_goal("first child up, 10000 entries / raw-floor", m("fanout", "init", 10000, "first_ms"),
               m("fanout", "raw-floor", 10000, "first_ms"), 2.0)
    # raw-floor reads no table: beside it, the same floor reading the table whole first.
    ratio_goal("first child up, 10000 entries / raw-table (the floor reading the table)",
               m("fanout", "init", 10000, "first_ms"), m("fanout", "raw-table", 10000, "first_ms"), 2.0)
    for metric, label in [("q_ms", "init q"), ("u_ms", "init u")]:
        v = m("reload", "init", 1000, metric)
        kept = data.get(("reload", "init", 1000, metric[0] + "_kept_all"), [])
        if v is not None:
            goal("%s with 1000 running entries, none lost" % label,
                 "%s ms, all kept in %d of %d rounds" % (fmt(v), sum(kept), len(kept)), "10 ms, all kept",
                 v <= 10 and bool(kept) and all(kept))
        else:
            goal("%s with 1000 running entries, none lost" % label, "not measured", "10 ms, all kept", None)
    lv, lf = m("level", "init", 100, "init3_ms"), m("level", "raw-floor", 100, "init3_ms")
    if lv and lf:
        goal("level change stopping 100 entries / raw-floor's kill and reap of 100",
             "%s ms vs %s ms" % (fmt(lv), fmt(lf)), "2 x %s + 50 = %s ms" % (fmt(lf), fmt(2 * lf + 50)),
             lv <= 2 * lf + 50)
    else:
        goal("level change stopping 100 entries / raw-floor's kill and reap of 100", "not measured",
             "2 x raw-floor + 50 ms", None)
    idle = m("idle", "init", 10, "wakeups_per_s")
    goal("idle wake-ups of process 1", "%s/s" % fmt(idle) if idle is not None else "not measured", "0.2/s",
         idle <= 0.2 + 1e-9 if idle is not None else None)
    return goals


def verdict(ok):
    return "met" if ok else ("NOT met" if ok is not None else "n/a")


def goal_lines(goals):
    width = max(len(g[0]) for g in goals)
    return ["  %-9s %s  %s  (limit %s)" % ("[%s]" % verdict(ok), name.ljust(width), value, limit)
            for name, value, limit, ok in goals]


def joint(out_path, folders):
    """The goals of several runs side by side: met only when met in every run."""
    runs = []
    for folder in folders:
        rows = []
        with open(folder + "/goals.tsv") as f:
            for line in f:
                name, value, limit, ok = line.rstrip("\n").split("\t")
                rows.append((name, value, limit, {"1": True, "0": False}.get(ok)))
        runs.append((folder.rstrip("/").split("/")[-1], rows))
    lines = ["Goals in every run (%s):" % ", ".join(name for name, _ in runs)]
    names = [r[0] for r in runs[0][1]]
    width = max(len(n) for n in names)
    for i, name in enumerate(names):
        oks = [rows[i][3] for _, rows in runs if i < len(rows) and rows[i][0] == name]
        ok = None if any(o is None for o in oks) or len(oks) < len(runs) else all(oks)
        if any(o is False for o in oks):
            ok = False
        values = "; ".join("%s: %s" % (run, rows[i][1]) for run, rows in runs if i < len(rows))
        lines.append("  %-9s %s  %s  (limit %s)" % ("[%s]" % verdict(ok), name.ljust(width), values,
                                                   runs[0][1][i][2]))
    text = "\n".join(lines) + "\n"
    with open(out_path, "a") as f:
        f.write(text)
    sys.stdout.write(text)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--joint":
        joint(sys.argv[2], sys.argv[3:])
        return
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
    out.append("Cells: median [min-max] over the rounds, xR = ratio of the medians to the raw loop (raw), "
               "fR = to the floor of an init (raw-floor).")

    table(out, "Fan-out: exec of process 1 to the first act of the last child, ms", data, "fanout", "ms",
          ns_of(data, "fanout"), programs, against_floor=True)
    table(out, "Fan-out: CPU time of process 1 until the last child's first act, ms", data, "fanout",
          "pid1_cpu_ms", ns_of(data, "fanout"), programs, against_floor=True)
    table(out, "Fan-out: exec of process 1 to the first act of the first child (the whole table read before), ms",
          data, "fanout", "first_ms", ns_of(data, "fanout"), programs, against_floor=True)
    one = "tini and dumb-init run one child"
    table(out, "Footprint: USS of process 1 at idle (Private_Clean + Private_Dirty: its own pages), kB", data,
          "footprint", "pid1_uss_kb", ns_of(data, "footprint"), programs, one)
    table(out, "Footprint: Pss of process 1 at idle (shared pages divided among their users), kB", data,
          "footprint", "pid1_pss_kb", ns_of(data, "footprint"), programs, one)
    table(out, "Footprint: VmRSS of process 1 at idle (shared pages counted whole), kB", data, "footprint",
          "pid1_rss_kb", ns_of(data, "footprint"), programs, one)
    for metric, label in [("tree_uss_kb", "USS"), ("tree_pss_kb", "Pss"), ("tree_rss_kb", "VmRSS")]:
        table(out, "Footprint: %s of process 1 and its supervisor processes summed, kB" % label, data,
              "footprint", metric, ns_of(data, "footprint"), ["s6", "runit"])
    growth = []
    for p in programs:
        ns = [n for n in ns_of(data, "footprint") if data.get(("footprint", p, n, "pid1_uss_kb"))]
        if len(ns) < 2 or ns[0] != 10:
            continue
        parts = []
        for metric, label in [("pid1_uss_kb", "USS"), ("pid1_pss_kb", "Pss"), ("pid1_rss_kb", "VmRSS")]:
            lo, hi = med(data.get(("footprint", p, 10, metric), [])), med(data.get(("footprint", p, ns[-1], metric), []))
            if lo is not None and hi is not None:
                parts.append("%s %.3f" % (label, (hi - lo) / (ns[-1] - 10)))
        growth.append("  %-11s 10 -> %d: %s" % (p, ns[-1], ", ".join(parts)))
    if growth:
        out.append("")
        out.append("Footprint: growth of process 1 per entry, kB")
        out.extend(growth)
    for metric, label in [("median_ms", "median"), ("p99_ms", "99th percentile"), ("worst_ms", "worst")]:
        table(out, "Respawn, 40 entries: kill to the new process's first act, per-round %s, ms" % label,
              data, "respawn", metric, [40], programs, against_floor=True)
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
        table(out, "Reload with n running entries, %s%s" % (label, ", ms" if metric.endswith("ms") else ""),
              data, "reload", metric, ns_of(data, "reload"), ["init", "init-other"])
    # What one entry more costs, from the smallest to the largest table measured.
    per_entry = []
    for scenario, metric, label, progs in [("reload", "q_ms", "init q", ["init", "init-other"]),
                                           ("reload", "u_ms", "init u", ["init", "init-other"]),
                                           ("fanout", "first_ms", "first child up", programs)]:
        ns = [n for n in ns_of(data, scenario) if n >= 1000] or ns_of(data, scenario)
        if len(ns) < 2:
            continue
        for p in progs:
            lo, hi = (med(data.get((scenario, p, n, metric), [])) for n in (ns[0], ns[-1]))
            if lo is not None and hi is not None:
                per_entry.append("  %-15s %-11s %d -> %d: %.3f us per entry (x%.1f)" % (
                    label, p, ns[0], ns[-1], 1000 * (hi - lo) / (ns[-1] - ns[0]), hi / lo if lo else 0))
    if per_entry:
        out.append("")
        out.append("Growth per entry (medians):")
        out.extend(per_entry)

    table(out, "Level change stopping 100 running entries that end on TERM: init 3 (raw-floor: SIGTERM to each "
          "and every end reaped and recorded), ms", data, "level", "init3_ms", [100],
          [p for p in programs if p in ("init", "init-other", "raw-floor")], against_floor=True)

    for metric, label in [("ms", "ms"), ("maxrss_kb", "peak memory, kB")]:
        table(out, "tarnwick-analyze over a wtmp of n ssh login pairs (ends without a start of process 1's), "
              "boots and blame, " + label, data, "analyze", metric, ns_of(data, "analyze"), ["boots", "blame"])

    out.append("")
    out.append("Built-in delays of each program, by design:")
    for p in programs:
        out.append("  %-11s %s" % (p, DELAYS.get(p, "")))

    def m(scenario, program, n, metric):
        return med(data.get((scenario, program, n, metric), []))

    goals = check_goals(data, m)
    out.append("")
    out.append("Goals (medians of this run):")
    out.extend(goal_lines(goals))
    with open(folder + "/goals.tsv", "w") as f:
        for name, value, limit, ok in goals:
            f.write("%s\t%s\t%s\t%s\n" % (name, value, limit, {True: "1", False: "0"}.get(ok, "-")))

    # The variants split the cost: the children's console opens, which the raw loop skips
    # (raw-console - raw), the records at their cheapest (raw-floor - raw-console), and the C
    # library's utmp search (init - init-noutmp).
    explain = []
    for n in ns_of(data, "fanout"):
        v = {p: m("fanout", p, n, "ms") for p in ("init", "init-noutmp", "raw", "raw-floor", "raw-record",
                                                  "raw-console")}
        if not (v["init"] and v["raw"]):
            continue
        parts = ["n=%d:" % n, "init x%.2f raw" % (v["init"] / v["raw"])]
        if v["raw-floor"]:
            parts.append("init x%.2f raw-floor" % (v["init"] / v["raw-floor"]))
        if v["raw-console"]:
            parts.append("console opens of the children %s ms (raw-console - raw)"
                         % fmt(v["raw-console"] - v["raw"]))
            if v["raw-floor"]:
                parts.append("records at the floor %s ms (raw-floor - raw-console)"
                             % fmt(v["raw-floor"] - v["raw-console"]))
        if v["raw-record"]:
            parts.append("starts through the C library %s ms (raw-record - raw)" % fmt(v["raw-record"] - v["raw"]))
        if v["init-noutmp"]:
            parts.append("utmp %s ms (init - init-noutmp, %.0f %% of init)"
                         % (fmt(v["init"] - v["init-noutmp"]), 100 * (v["init"] - v["init-noutmp"]) / v["init"]))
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

    def points(p, metric):
        return [(n, m("footprint", p, n, metric)) for n in ns_of(data, "footprint") if m("footprint", p, n, metric)]

    uss = {p: points(p, "pid1_uss_kb") for p in programs}
    pss = {p: points(p, "pid1_pss_kb") for p in programs}
    for p in ("s6", "runit"):
        if points(p, "tree_uss_kb"):
            uss[p + " tree"] = points(p, "tree_uss_kb")
            pss[p + " tree"] = points(p, "tree_pss_kb")
            COLOURS[p + " tree"] = COLOURS[p]
    svg_plot(folder + "/memory.svg", "Memory at idle: USS (solid), Pss (dashed)", "kB", uss, pss)


if __name__ == "__main__":
    main()
