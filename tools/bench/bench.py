"""The transfer benchmark: the program and its bare references against a paced simulator, the
Windows build under Wine and the native Linux build side by side.

Run through tools/bench/run-bench.sh, which builds first. Each platform is measured in a process of
its own (the e2e harness picks its platform on import): the Wine part here (--part wine), the
native part in bench_linux.py. Writes build/bench/results.md and build/bench/gaps.png and prints
the table.
"""

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
# The harness picks its platform when it is imported: this process is the Wine part (soak.py too
# uses its Wine session).
os.environ["QM_PLATFORM"] = "wine"

import harness  # noqa: E402  (the e2e harness: Xvfb, prefix, COM ports, simulator, app, driver)
import wine_driver  # noqa: E402

import linux_process  # noqa: E402
import report  # noqa: E402
from transfer_measure import TRANSFER_TIMEOUT, bare_transfers, figures_of, program_jobs  # noqa: E402

TITLE = "Quellmark 1.0"
EXE = "quellmark.exe"
BARE = "bare_loop.exe"
PLATFORMS = ("wine", "linux")


# ---- the Wine session, from the e2e harness -----------------------------------------------------


def open_session(build, out):
    """The harness's private display and prefix, COM1 mapped to the simulators' fixed link."""
    # A fresh work directory: the harness names its files by a counter that starts again in
    # every session, and the sim appends to an existing record.
    shutil.rmtree(os.path.join(out, "work"), ignore_errors=True)
    os.environ.update(
        QM_APP=os.path.join(build, "win", EXE),
        QM_DRIVER=os.path.join(build, "win", "tests", "e2e", "driver", "qmdriver.exe"),
        QM_TRX_SIM=os.path.join(build, "native", "tools", "trx_sim", "trx_sim"),
        QM_E2E_WORK=os.path.join(out, "work"),
    )
    session = harness.session()
    # One link for every simulator, so one mapping serves them all and a running program can go
    # from one simulator to the next.
    session.platform.link_ports(("COM1",))
    return session


def start_sim(*args):
    return harness.start_sim(*args, link="COM1")


class TimedLaunch(wine_driver.App):
    """The app launched with its driver already running, so the driver sees the window and the
    first log entry appear; the harness's own launch starts the driver second."""

    def __init__(self, timeout=60.0):  # pylint: disable=super-init-not-called
        s = harness.session()
        self.session = s
        self.platform = s.platform
        self.env = s.platform.env
        with s.log_file("driver") as log:
            self.driver = subprocess.Popen(
                ["wine", os.environ["QM_DRIVER"]], env=self.env, cwd=s.work,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                preexec_fn=harness.die_with_parent)
        self._replies = harness.LineReader(self.driver.stdout)
        try:
            self.call("ping", timeout=timeout)
        except harness.HarnessError:
            self._stop_driver()
            raise
        self.launched_at = time.time()
        with s.log_file("app") as log:
            self.proc = subprocess.Popen(
                ["wine", os.environ["QM_APP"]], env=self.env, cwd=s.work,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=harness.die_with_parent)
        s.apps.append(self)
        self.startup = self.call("startup", TITLE, int(timeout * 1000), timeout=timeout + 30)
        self.hwnd, self.pid = None, self.startup["pid"]


LB_GETCOUNT = 0x018B


def wait_entry(app, count, text, timeout=TRANSFER_TIMEOUT):
    """Until the log holds count entries, the last one ending in text. Polls the count alone, so
    a long log costs nothing while it waits."""
    log_list = app.control("LogList")["native"]["hwnd"]
    harness.wait_until(lambda: app.call("send", log_list, LB_GETCOUNT, 0, 0)["result"] >= count,
                       timeout, interval=0.05, message=repr(text))
    items = app.log()
    if len(items) != count or not items[-1].endswith(text):
        raise RuntimeError(f"log entry {len(items)} is {items[-1]!r}, wanted {text!r}")


def run_wine(session, argv):
    return subprocess.Popen(["wine"] + argv, env=session.platform.env, cwd=session.work,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            preexec_fn=harness.die_with_parent)


def conditions(build):
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True, check=False)
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        load = " ".join(loadavg.read().split()[:3])
    cpu = "unknown"
    with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": os.cpu_count(),
        "CPU": cpu,
        "load average (1, 5, 15 min) at start": load,
        "kernel": platform.release(),
        "Wine": wine.stdout.strip() or "unknown",
        "build": build,
    }


def runner_pids(session, name):
    return {
        "process": linux_process.find(name, session.platform.prefix),
        "wineserver": linux_process.find("wineserver64", session.platform.prefix),
    }


def program_run(session):
    """One program instance: write 0 and read on a zero radio, then read and write 255 on an ff
    one (the write sends back the 255s just read)."""
    zero = start_sim("--paced", "--pattern", "zero")
    app = harness.launch_app()
    pids = runner_pids(session, EXE)
    app.select_port("COM1")
    cpu = program_jobs(app, zero, pids, (("write", "write 0"), ("read", "read")), wait_entry)
    zero.stop()
    ff = start_sim("--paced", "--pattern", "ff")
    cpu.update(program_jobs(app, ff, pids, (("read", "read ff"), ("write", "write 255")),
                            wait_entry))
    facts = app.process_stats()
    hwm = linux_process.status_kib(pids["process"], "VmHWM")
    facts["rss_anon_kib"] = linux_process.status_kib(pids["process"], "RssAnon")
    facts["threads"] = linux_process.threads(pids["process"])
    app.close()
    app.wait_exit()
    ff.stop()
    measured = {
        "write 0": figures_of(zero.record_path, 0, cpu["write 0"]),
        "read": figures_of(zero.record_path, 1, cpu["read"]),
        "write 255": figures_of(ff.record_path, 1, cpu["write 255"]),
    }
    return measured, facts, hwm


def bare_run(session, bare_exe):
    """The reference loop on one radio: a read, a write of 0, a write of 255."""
    sim = start_sim("--paced", "--pattern", "zero")
    measured, hwm = bare_transfers(
        sim, lambda args: run_wine(session, [bare_exe, "COM1"] + args),
        lambda _: runner_pids(session, BARE))
    sim.stop()
    return measured, hwm


def startup_run(session, startup):
    """One launch, the driver watching: creation to window and to the first log entry."""
    sim = start_sim("--pattern", "zero")
    app = TimedLaunch()
    seen = app.startup
    created_linux = linux_process.created_unix(linux_process.find(EXE, session.platform.prefix))
    app.close()
    app.wait_exit()
    sim.stop()
    if not seen["first_entry"].endswith(" Start program"):
        raise RuntimeError(f"first log entry is {seen['first_entry']!r}")
    entry, window, created = (seen[k] / 1e6 for k in ("entry_us", "window_us", "created_us"))
    startup.setdefault("wine_created_to_window", []).append((window - created) * 1000)
    startup.setdefault("wine_created_to_entry", []).append((entry - created) * 1000)
    startup.setdefault("linux_created_to_entry", []).append((entry - created_linux) * 1000)
    startup.setdefault("command_to_entry", []).append((entry - app.launched_at) * 1000)


def startup_floor(session, bare_exe, startup):
    """The platform's part of start-up, from the bare loop: creation to its wmain, a plain window
    with a list box, and the 99 opens of discovery (COM1 a simulator, as for the program)."""
    sim = start_sim("--pattern", "zero")
    process = run_wine(session, [bare_exe, "startup"])
    try:
        output, _ = process.communicate(timeout=60)
    finally:
        harness.stop_process(process)
        sim.stop()
    words = output.split()
    if process.returncode != 0 or words[:1] != ["startup"] or words[-2:] != ["found", "1"]:
        raise RuntimeError(f"bare loop startup ended with {process.returncode}: {output!r}")
    figures = dict(zip(words[1::2], words[2::2]))
    for key in ("main", "window", "probes"):
        startup.setdefault(f"bare_{key}", []).append(float(figures[key]))


def own_dlls(exe, prefix):
    """DLLs the exe imports that are not the system's own (none, for a static build)."""
    dump = subprocess.run(
        ["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True, check=True
    ).stdout
    imports = sorted({line.split(":", 1)[1].strip() for line in dump.splitlines()
                      if "DLL Name:" in line})
    system32 = os.path.join(prefix, "drive_c", "windows", "system32")
    present = {name.lower() for name in os.listdir(system32)}
    beside = [n for n in os.listdir(os.path.dirname(exe)) if n.lower().endswith(".dll")]
    return imports, [n for n in imports if n.lower() not in present] + beside


def wine_part(args, out):
    """The Windows build under Wine: paired transfer runs, start-up launches, memory and size."""
    exe = os.path.join(args.build, "win", EXE)
    bare_exe = os.path.join(args.build, "win", "tools", "bench", BARE)
    runs = []
    startup = {}
    facts = {key: [] for key in ("peak_working_set_kib", "hwm_kib", "rss_anon_kib",
                                 "system_handles", "threads", "bare_hwm_kib")}
    session = open_session(args.build, out)
    for run in range(1, args.runs + 1):
        print(f"Wine run {run}/{args.runs}: program", flush=True)
        program, app_facts, app_hwm = program_run(session)
        print(f"Wine run {run}/{args.runs}: bare loop", flush=True)
        bare, bare_hwm = bare_run(session, bare_exe)
        runs.append({t: {"program": program[t], "bare": bare[t]} for t in report.TRANSFERS})
        facts["peak_working_set_kib"].append(app_facts["peak_working_set"] / 1024)
        facts["hwm_kib"].append(app_hwm)
        facts["rss_anon_kib"].append(app_facts["rss_anon_kib"])
        facts["system_handles"].append(app_facts["system_handles"])
        facts["threads"].append(app_facts["threads"])
        facts["bare_hwm_kib"].append(bare_hwm)
    for launch in range(1, args.launches + 1):
        print(f"Wine start-up {launch}/{args.launches}", flush=True)
        startup_run(session, startup)
        startup_floor(session, bare_exe, startup)
    imports, own = own_dlls(exe, session.platform.prefix)
    session.close()
    facts.update(exe_bytes=os.path.getsize(exe), imports=imports, own_dlls=own)
    return {"runs": runs, "startup": startup, "memory": facts}


def run_part(platform_name, args, out):
    """One platform's part in a process of its own; its figures from the JSON it writes."""
    result = os.path.join(out, f"part-{platform_name}.json")
    if os.path.exists(result):
        os.remove(result)
    script = os.path.join(HERE, "bench.py" if platform_name == "wine" else "bench_linux.py")
    command = [sys.executable, script, "--build", args.build, "--out", out, "--runs",
               str(args.runs), "--launches", str(args.launches)]
    if platform_name == "wine":
        command += ["--part", "wine"]
    env = dict(os.environ, QM_PLATFORM=platform_name)
    status = subprocess.run(command, env=env, check=False,
                            preexec_fn=harness.die_with_parent).returncode
    if status != 0:
        raise RuntimeError(f"the {platform_name} part ended with status {status}")
    with open(result, encoding="utf-8") as part:
        return json.load(part)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--launches", type=int, default=5, help="start-up measurements")
    parser.add_argument("--platforms", default=",".join(PLATFORMS),
                        help="which platforms to measure, comma-separated")
    parser.add_argument("--part", choices=("wine",), help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    out = os.path.abspath(args.out or os.path.join(args.build, "bench"))
    os.makedirs(out, exist_ok=True)
    if args.part == "wine":
        figures = wine_part(args, out)
        with open(os.path.join(out, "part-wine.json"), "w", encoding="utf-8") as part:
            json.dump(figures, part)
        return

    for name in os.listdir(out):
        if name.endswith(".dat"):
            os.remove(os.path.join(out, name))
    facts = conditions(args.build)
    platforms = {}
    for platform_name in args.platforms.split(","):
        platforms[platform_name] = run_part(platform_name, args, out)
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        facts["load average at end"] = " ".join(loadavg.read().split()[:3])

    table = report.markdown(facts, platforms)
    png = report.plot(platforms, out)
    table += f"\nGap plot: {png}\n"
    with open(os.path.join(out, "results.md"), "w", encoding="utf-8") as results:
        results.write(table)
    with open(os.path.join(out, "results.json"), "w", encoding="utf-8") as raw:
        json.dump({"conditions": facts, "platforms": platforms}, raw)
    print(table)


if __name__ == "__main__":
    main()
