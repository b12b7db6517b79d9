"""Turns the measurements of a bench run into the Markdown table and the gap plots: the Windows
build under Wine and the native Linux build side by side."""

import os
import statistics
import subprocess

import sim_record

TRANSFERS = ("read", "write 0", "write 255")
RUNNERS = ("program", "bare")
PLATFORM_NAMES = {"wine": "Windows (Wine)", "linux": "Linux"}
# What each platform's program must keep to beside its bare loop: the p99 gap's margin in ms.
P99_MARGIN_MS = {"wine": 2.0, "linux": 0.5}
# The gaps worth seeing are the few milliseconds of the poll; rare stalls would squash them.
PLOT_CEILING_MS = 8


def spread(values, digits=3, unit=""):
    """Median with min..max, e.g. "1.062 (1.058..1.070)"; "n/a" when nothing was measured."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    fmt = f"{{:.{digits}f}}"
    median = fmt.format(statistics.median(values)) + unit
    if len(values) == 1:
        return median
    return f"{median} ({fmt.format(min(values))}..{fmt.format(max(values))})"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def transfer_figures(transfer, cpu):
    """The figures of one measured transfer: from its record, and the CPU sampled around it."""
    gaps = sim_record.gap_summary(transfer)
    return {
        "wall": transfer.wall_seconds,
        "limit": transfer.limit_seconds,
        "line_bytes": transfer.line_bytes,
        "ratio_limit": transfer.wall_seconds / transfer.limit_seconds,
        "gap_median": gaps["median"],
        "gap_p99": gaps["p99"],
        "gap_max": gaps["max"],
        "cpu_process": cpu.get("process"),
        "cpu_wineserver": cpu.get("wineserver"),
        "cpu_main_thread": cpu.get("main thread"),
        "cpu_both": _sum_or_none(cpu.get("process"), cpu.get("wineserver")),
        "threads": cpu.get("threads"),
        "gaps": transfer.gaps_ms(),
    }


def _column(runs, transfer, runner, key):
    return [run[transfer][runner][key] for run in runs if transfer in run and runner in run[transfer]]


def _ratios(runs, transfer, key):
    """Program / bare loop within each run."""
    out = []
    for run in runs:
        pair = run.get(transfer, {})
        if "program" in pair and "bare" in pair:
            p, b = pair["program"][key], pair["bare"][key]
            out.append(p / b if p is not None and b else None)
    return out


def _differences(runs, transfer, key):
    out = []
    for run in runs:
        pair = run.get(transfer, {})
        if "program" in pair and "bare" in pair:
            out.append(pair["program"][key] - pair["bare"][key])
    return out


def _sum_or_none(a, b):
    return None if a is None or b is None else a + b


def _worst_case(label, values, shown, limit):
    """A target row for values taken run by run: their median and worst, met when the worst is
    within limit; no row without values."""
    values = [v for v in values if v is not None]
    if not values:
        return []
    return [(label, f"{shown(statistics.median(values))}; {shown(max(values))}",
             max(values) <= limit)]


def markdown(conditions, platforms):
    """platforms: name -> {"runs", "startup", "memory"} as the platform's part measured them."""
    lines = ["# Transfer benchmark", ""]
    lines += ["## Conditions", ""]
    for key, value in conditions.items():
        lines.append(f"- {key}: {value}")
    counts = ", ".join(f"{PLATFORM_NAMES[p]} {len(f['runs'])}" for p, f in platforms.items())
    lines += ["", f"Each figure: median of the runs ({counts}), (min..max) across them.", ""]
    lines += _transfer_table(platforms)
    if "wine" in platforms:
        lines += _wine_startup(platforms["wine"]["startup"])
    if "linux" in platforms:
        lines += _linux_startup(platforms["linux"]["startup"])
    lines += _memory_table(platforms)

    lines += ["## Targets", ""]
    lines.append("| Target | Measured (median; worst) | Met |")
    lines.append("|---|---|---|")
    for row in targets(platforms):
        lines.append(f"| {row[0]} | {row[1]} | {'yes' if row[2] else 'NO'} |")
    lines.append("")
    return "\n".join(lines)


def _transfer_table(platforms):
    lines = ["## Transfers (simulator paced at 9600 baud)", ""]
    lines.append(
        "| Platform | Transfer | Runner | Wall s | Line limit s (bytes) | Wall / limit |"
        " Program / bare | Gap median ms | Gap p99 ms | Gap max ms | CPU s/s process |"
        " of it main thread | CPU s/s wineserver | CPU s/s both | Threads |"
    )
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, figures in platforms.items():
        runs = figures["runs"]
        for transfer in TRANSFERS:
            for runner in RUNNERS:
                col = lambda key: _column(runs, transfer, runner, key)  # noqa: E731
                if not col("wall"):
                    continue
                ratio = spread(_ratios(runs, transfer, "wall"), 4) if runner == "program" else ""
                limit = f"{median(col('limit')):.3f} ({int(median(col('line_bytes')))})"
                lines.append(
                    f"| {PLATFORM_NAMES[name]} | {transfer} | {runner} | {spread(col('wall'))} |"
                    f" {limit} | {spread(col('ratio_limit'), 4)} | {ratio} |"
                    f" {spread(col('gap_median'))} | {spread(col('gap_p99'))} |"
                    f" {spread(col('gap_max'))} | {spread(col('cpu_process'), 4)} |"
                    f" {spread(col('cpu_main_thread'), 4)} | {spread(col('cpu_wineserver'), 4)} |"
                    f" {spread(col('cpu_both'), 4)} | {spread(col('threads'), 0)} |"
                )
    lines.append("")
    return lines


def _wine_startup(startup):
    lines = ["## Start-up under Wine (all 99 COM names probed: COM1 a simulator, COM2..COM99"
             " empty)", ""]
    lines.append("| From | To | ms |")
    lines.append("|---|---|---|")
    for label, key in (
        ("process creation (Wine, GetProcessTimes)", "wine_created_to_window"),
        ("process creation (Wine, GetProcessTimes)", "wine_created_to_entry"),
        ("process creation (Linux, /proc starttime, 10 ms ticks)", "linux_created_to_entry"),
        ("the launch command", "command_to_entry"),
    ):
        target = "the main window" if key.endswith("window") else '" Start program" in the log'
        lines.append(f"| {label} | {target} | {spread(startup.get(key, []), 1)} |")
    # The platform's share, from the bare loop: what any program pays before its own work.
    for label, target, key in (
        ("bare loop: process creation (Wine)", "its wmain", "bare_main"),
        ("bare loop: its wmain", "a plain window with a list box shown", "bare_window"),
        ("bare loop: its window shown", "COM1..COM99 opened and closed", "bare_probes"),
    ):
        lines.append(f"| {label} | {target} | {spread(startup.get(key, []), 1)} |")
    lines.append(f"\n{len(startup.get('wine_created_to_entry', []))} launches of each.\n")
    return lines


def _linux_startup(startup):
    lines = _linux_startup_table(
        startup, "", "## Start-up on Linux (all 99 COM names tried: ttyS0 a simulator, no other"
        " node)")
    lines += _linux_startup_table(
        startup, "busy_", "## Start-up on a busy Linux machine (32 ttyS nodes without a UART,"
        " 3 adapters, 300 other processes of the user with 12 descriptors each)")
    return lines


def _linux_startup_table(startup, prefix, title):
    if not startup.get(f"{prefix}program_own_spawned"):
        return []
    startup = {key[len(prefix):]: values for key, values in startup.items()
               if key.startswith(prefix)}
    lines = [title, ""]
    lines.append("| Program | From | To | ms |")
    lines.append("|---|---|---|---|")
    entry = 'its first list entry (" Start program") seen over AT-SPI'
    for runner, label in (("program", "quellmark"), ("bare", "bare window (platform's part)")):
        for start, key in (
            ("the bench spawns it", "spawn_to_entry"),
            ("process creation (/proc starttime, 10 ms ticks)", "created_to_entry"),
            ("its own exec seen (/proc comm; after the private /dev is made)",
             "exec_to_entry"),
        ):
            lines.append(f"| {label} | {start} | {entry} | "
                         f"{spread(startup.get(f'{runner}_{key}', []), 1)} |")
    for since, key in (("spawn", "program_own_spawned"), ("its own exec", "program_own_exec_seen")):
        lines.append(f"| quellmark minus bare window, launch by launch: the program's own part |"
                     f" {since} | the entry | {spread(startup.get(key, []), 1)} |")
    lines.append(f"\n{len(startup.get('program_own_spawned', []))} launches of each.\n")
    return lines


def _memory_table(platforms):
    wine = platforms.get("wine", {}).get("memory", {})
    linux = platforms.get("linux", {}).get("memory", {})

    def during(name):
        runs = platforms.get(name, {}).get("runs", [])
        return spread([v for t in TRANSFERS for v in _column(runs, t, "program", "threads")], 0)

    def size(memory):
        return f"{memory['exe_bytes']} bytes ({memory['exe_bytes'] / 1024:.0f} KiB)" \
            if "exe_bytes" in memory else "n/a"

    rows = [
        ("program peak resident memory (Linux VmHWM), KiB",
         spread(wine.get("hwm_kib", []), 0), spread(linux.get("hwm_kib", []), 0)),
        ("program peak working set (GetProcessMemoryInfo), KiB",
         spread(wine.get("peak_working_set_kib", []), 0), "n/a"),
        ("program anonymous memory after the transfers (Linux RssAnon), KiB",
         spread(wine.get("rss_anon_kib", []), 0), spread(linux.get("rss_anon_kib", []), 0)),
        ("program threads during a transfer (at its last byte)", during("wine"), during("linux")),
        ("program threads after the transfers", spread(wine.get("threads", []), 0),
         spread(linux.get("threads", []), 0)),
        ("program handles after the transfers (system handle table)",
         spread(wine.get("system_handles", []), 0), "n/a"),
        ("bare loop peak resident memory (Linux VmHWM), KiB",
         spread(wine.get("bare_hwm_kib", []), 0), spread(linux.get("bare_hwm_kib", []), 0)),
        ("program binary size", size(wine), size(linux)),
        ("program imports", ", ".join(wine.get("imports", [])) or "n/a", "n/a"),
    ]
    lines = ["## Memory and size", ""]
    lines.append("| Figure | Windows (Wine) | Linux |")
    lines.append("|---|---|---|")
    lines += [f"| {label} | {w} | {n} |" for label, w, n in rows]
    lines.append("")
    return lines


def targets(platforms):
    rows = []
    for name, figures in platforms.items():
        runs, who = figures["runs"], PLATFORM_NAMES[name]
        margin = P99_MARGIN_MS[name]
        for transfer in TRANSFERS:
            rows += _worst_case(f"{who}, {transfer}: program within 1.01 x bare loop",
                                _ratios(runs, transfer, "wall"), "{:.4f}".format, 1.01)
        for transfer in TRANSFERS:
            rows += _worst_case(f"{who}, {transfer}: p99 gap within {margin:g} ms of bare loop's",
                                _differences(runs, transfer, "gap_p99"), "{:+.3f} ms".format,
                                margin)
        cpu = (("cpu_process", "process"), ("cpu_both", "process + wineserver")) \
            if name == "wine" else (("cpu_process", "process"),)
        for transfer in TRANSFERS:
            for key, what in cpu:
                rows += _worst_case(f"{who}, {transfer}: CPU/s ({what}) within 1.25 x bare loop",
                                    _ratios(runs, transfer, key), "{:.3f}".format, 1.25)
    rows += _startup_targets(platforms)
    memory = platforms.get("wine", {}).get("memory", {})
    if "exe_bytes" in memory:
        rows.append(
            (
                "Windows: exe under 1 MiB, no DLL of its own",
                f"{memory['exe_bytes']} bytes; own DLLs: {memory['own_dlls'] or 'none'}",
                memory["exe_bytes"] < 1 << 20 and not memory["own_dlls"],
            )
        )
    return rows


def _median_row(label, values, limit, unit=" ms"):
    """A target row met when the median is under limit (start-up: single launches stall on a
    loaded machine; the worst is shown beside it)."""
    if not values:
        return []
    return [(label, f"{statistics.median(values):.1f}{unit}; {max(values):.1f}{unit}",
             statistics.median(values) < limit)]


def _startup_targets(platforms):
    wine = platforms.get("wine", {}).get("startup", {})
    linux = platforms.get("linux", {}).get("startup", {})
    rows = _median_row('Windows: start-up under 150 ms (creation to " Start program"), median',
                       wine.get("wine_created_to_entry", []), 150)
    # From each process's own exec: the bench's private /dev is made before it, and its mounts
    # vary by more than the program's own part.
    rows += _median_row("Linux: the program's own start-up under 20 ms (program minus bare"
                        " window, each from its own exec), median",
                        linux.get("program_own_exec_seen", []), 20)
    rows += _median_row("Linux: the same with 32 ttyS nodes, 3 adapters and 300 other processes"
                        " of the user, median",
                        linux.get("busy_program_own_exec_seen", []), 20)
    native, windows = linux.get("program_exec_to_entry", []), wine.get("command_to_entry", [])
    if native and windows:
        half = statistics.median(windows) / 2
        rows.append((
            "Linux: the whole start-up (its exec to the entry) under half the Windows program's"
            " under Wine (launch command to the entry), medians",
            f"{statistics.median(native):.1f} ms vs half of {statistics.median(windows):.1f} ms"
            f" = {half:.1f} ms; worst {max(native):.1f} ms",
            statistics.median(native) < half))
    return rows


def plot(platforms, out_dir):
    """Gap per address, program and bare loop overlaid, run 1 of each platform: a read and a
    write of 0, Windows (Wine) on the left, Linux on the right."""
    panels = [(transfer, name) for transfer in ("read", "write 0") for name in platforms]
    png = os.path.join(out_dir, "gaps.png")
    script = [
        "set terminal pngcairo size 1600,900 noenhanced" if _has_cairo()
        else "set terminal png size 1600,900",
        f"set output '{png}'",
        f"set multiplot layout 2,{len(platforms)}",
        "set xlabel 'address (gap before its command)'",
        "set ylabel 'gap ms (reply end to next command)'",
        "set xrange [0:1024]",
        f"set yrange [0:{PLOT_CEILING_MS}]",
        "set grid",
    ]
    for transfer, name in panels:
        runs = platforms[name]["runs"]
        run = runs[0] if runs else {}
        series = []
        above = 0
        for runner in RUNNERS:
            figures = run.get(transfer, {}).get(runner)
            if figures is None:
                continue
            dat = os.path.join(out_dir,
                               f"gaps-{name}-{transfer.replace(' ', '')}-{runner}.dat")
            with open(dat, "w", encoding="ascii") as data:
                for address, gap in enumerate(figures["gaps"], start=1):
                    data.write(f"{address} {gap:.3f}\n")
            series.append(f"'{dat}' using 1:2 with points pt 7 ps 0.3 title '{runner}'")
            above += sum(g > PLOT_CEILING_MS for g in figures["gaps"])
        script.append(f"set title '{PLATFORM_NAMES[name]}: per-exchange gap, {transfer} (run 1;"
                      f" {above} gaps above {PLOT_CEILING_MS} ms off the scale)'")
        script.append("plot " + ", ".join(series) if series else "clear")
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    return png


def _has_cairo():
    result = subprocess.run(
        ["gnuplot", "-e", "set terminal"], capture_output=True, text=True, check=False
    )
    return "pngcairo" in (result.stdout + result.stderr)
