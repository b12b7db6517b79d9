"""The native Linux part of the transfer benchmark: the release build of the program and its bare
references (bare_loop_posix, bare_window_qt) on the e2e harness's Linux platform (private Xvfb,
D-Bus, AT-SPI, window manager; the program in a private /dev with the simulator's pty as ttyS0,
that is COM1). Started by bench.py, which reads the JSON it writes.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
# The harness picks its platform when it is imported.
os.environ["QM_PLATFORM"] = "linux"

import harness  # noqa: E402
import linux_driver  # noqa: E402

import linux_process  # noqa: E402
import report  # noqa: E402
from transfer_measure import TRANSFER_TIMEOUT, bare_transfers, figures_of, program_jobs  # noqa: E402

EXE = "quellmark"
PORT = "COM1"
START_TIMEOUT = 30
START_ENTRY = " Start program"
# The busy machine of the second start-up case: a PC with 32 ttyS nodes (no UART behind them),
# a few USB adapters, each a simulator, and a desktop's worth of processes of the same user, whose
# descriptors the program looks through once for the holders of its ports.
BUSY_TTYS = 32
BUSY_ADAPTERS = ("ttyUSB0", "ttyUSB1", "ttyACM0")
BUSY_PROCESSES = 300
BUSY_DESCRIPTORS = 12


def open_session(build, out):
    os.environ.update(
        QM_APP=os.path.join(build, "linux", EXE),
        QM_TRX_SIM=os.path.join(build, "native", "tools", "trx_sim", "trx_sim"),
        # The harness empties it: the sim appends to an existing record.
        QM_E2E_WORK=os.path.join(out, "work-linux"),
    )
    session = harness.session()
    # One link for every simulator: ttyS0 of each launch leads to whichever sim is running.
    session.platform.link_ports((PORT,))
    return session


def start_sim(*args):
    return harness.start_sim(*args, link=PORT)


def wait_entry(app, count, text, timeout=TRANSFER_TIMEOUT):
    """Until the log holds count entries, the last one ending in text."""
    items = []

    def arrived():
        items[:] = app.log()
        return len(items) >= count

    harness.wait_until(arrived, timeout, interval=0.05, message=repr(text))
    if len(items) != count or not items[-1].endswith(text):
        raise RuntimeError(f"log entry {len(items)} is {items[-1]!r}, wanted {text!r}")


def program_run():
    """One program instance: write 0 and read on a zero radio, then read and write 255 on an ff
    one (the write sends back the 255s just read)."""
    zero = start_sim("--paced", "--pattern", "zero")
    app = harness.launch_app()
    pids = {"process": app.pid}
    app.select_port(PORT)
    cpu = program_jobs(app, zero, pids, (("write", "write 0"), ("read", "read")), wait_entry)
    zero.stop()
    ff = start_sim("--paced", "--pattern", "ff")
    cpu.update(program_jobs(app, ff, pids, (("read", "read ff"), ("write", "write 255")),
                            wait_entry))
    facts = {"hwm_kib": linux_process.status_kib(app.pid, "VmHWM"),
             "rss_anon_kib": linux_process.status_kib(app.pid, "RssAnon"),
             "threads": linux_process.threads(app.pid)}
    app.close()
    app.wait_exit()
    ff.stop()
    measured = {
        "write 0": figures_of(zero.record_path, 0, cpu["write 0"]),
        "read": figures_of(zero.record_path, 1, cpu["read"]),
        "write 255": figures_of(ff.record_path, 1, cpu["write 255"]),
    }
    return measured, facts


def bare_run(bare_exe):
    """The POSIX reference loop on one radio, on the sim's pty itself: a read, a write of 0, a
    write of 255."""
    sim = start_sim("--paced", "--pattern", "zero")
    device = harness.port_link(PORT)
    measured, hwm = bare_transfers(
        sim,
        lambda args: subprocess.Popen([bare_exe, device] + args, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True,
                                      preexec_fn=harness.die_with_parent),
        lambda process: {"process": process.pid})
    sim.stop()
    return measured, hwm


# ---- start-up, watched over AT-SPI ---------------------------------------------------------------


def _children(acc):
    return [acc.getChildAtIndex(i) for i in range(acc.childCount)]


def _list_path(acc):
    """The child indices from acc down to its first list (not a drop-down's own list), or None."""
    for index, child in enumerate(_children(acc)):
        role = linux_driver.role_of(child)
        if role == "list":
            return [index]
        if role != "combo box":
            below = _list_path(child)
            if below is not None:
                return [index, *below]
    return None


def _entry_at(app, path):
    """The first item's name of the list that path leads to from app, or None."""
    acc = app
    for index in path:
        acc = acc.getChildAtIndex(index)
        if acc is None:
            return None
    item = acc.getChildAtIndex(0) if acc.childCount else None
    return item.name if item is not None else None


def _exec_seen(proc, name, deadline):
    """The moment the process is first seen to have become name: its own exec, once the private
    /dev is made. A file read every half millisecond, light beside the start-up it watches."""
    while linux_process.comm(proc.pid) != name[:15]:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended with status {proc.returncode} at start")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{name}: not started within {START_TIMEOUT} s")
        time.sleep(0.0005)
    return time.time()


def _entry_seen(platform, proc, name, deadline, path):
    """Polls until the process shows its first list entry over AT-SPI; returns the moment seen on
    the wall clock and the entry. The process's accessible part answers from its event loop,
    which runs once start-up is done, so the first answer already holds the entry. The list is
    reached by its path of child indices, a fixed handful of round trips: searching the tree at
    each poll would cost by the tree's shape, which differs between the programs watched. With
    no path, the tree is searched, and the path found is returned too."""
    registry = platform.atspi.Registry
    app = None
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} ended with status {proc.returncode} at start")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{name}: no first list entry within {START_TIMEOUT} s")
        try:
            if app is None:
                desktop = registry.getDesktop(0)
                for i in range(desktop.childCount):
                    candidate = desktop.getChildAtIndex(i)
                    if candidate is not None and candidate.get_process_id() == proc.pid:
                        candidate.set_cache_mask(0)
                        app = candidate
            if app is not None:
                found = path or _list_path(app)
                entry = _entry_at(app, found) if found else None
                # Until the window is whole, the path may lead to another widget.
                if entry is not None and (path is None or entry.endswith(START_ENTRY)):
                    return time.time(), entry, found
        except Exception:  # noqa: BLE001 - GLib errors while the process registers
            app = None
        time.sleep(0.001)


# Each program's path to its log list, learnt in a launch of its own that is not counted.
_LIST_PATHS = {}


def timed_start(session, exe, nodes_text=None):
    """Starts exe as the harness starts the program (private /dev with the sim's pty as ttyS0,
    or the nodes given as private-dev.sh reads them; no capabilities) and times it: {spawned,
    created, exec_seen, entry_seen} on the wall clock. Returns them with what the process
    wrote."""
    platform = session.platform
    base = session.next_name("start")
    dev = base + "-dev"
    os.makedirs(dev)
    nodes = base + "-nodes"
    with open(nodes, "w", encoding="utf-8") as f:
        f.write(nodes_text or f"ttyS0 {harness.port_link(PORT)}\n")
    env = dict(platform.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    name = os.path.basename(exe)
    log_path = base + ".log"
    with open(log_path, "wb") as log:
        spawned = time.time()
        proc = subprocess.Popen(
            [linux_driver._PRIVATE_DEV,  # pylint: disable=protected-access
             dev, platform.lock_dir, nodes,
             *linux_driver._NO_CAPABILITIES, exe],  # pylint: disable=protected-access
            env=env, cwd=session.work, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            preexec_fn=harness.die_with_parent)
    try:
        created = linux_process.created_unix(proc.pid)
        deadline = time.monotonic() + START_TIMEOUT
        exec_seen = _exec_seen(proc, name, deadline)
        entry_seen, entry, _LIST_PATHS[exe] = _entry_seen(platform, proc, name, deadline,
                                                          _LIST_PATHS.get(exe))
    finally:
        harness.stop_process(proc)
    if not entry.endswith(START_ENTRY):
        raise RuntimeError(f"{name}: first list entry is {entry!r}")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        said = f.read()
    return {"spawned": spawned, "created": created, "exec_seen": exec_seen,
            "entry_seen": entry_seen}, said


def startup_pair(session, exe, bare_window, startup, prefix="", nodes_text=None, ports=1):
    """The bare window, then the program, both started and watched the same way; their figures
    go under keys that begin with prefix. ports: how many the bare window must find."""
    sim = start_sim("--pattern", "zero")
    try:
        for each in (bare_window, exe):
            if each not in _LIST_PATHS:
                timed_start(session, each, nodes_text)
        bare, said = timed_start(session, bare_window, nodes_text)
        if f"bare window found {ports}\n" not in said:
            raise RuntimeError(f"bare window: {said!r}")
        program, _ = timed_start(session, exe, nodes_text)
    finally:
        sim.stop()
    for key, moments in (("program", program), ("bare", bare)):
        entry = moments["entry_seen"]
        startup.setdefault(f"{prefix}{key}_spawn_to_entry", []).append(
            (entry - moments["spawned"]) * 1000)
        startup.setdefault(f"{prefix}{key}_created_to_entry", []).append(
            (entry - moments["created"]) * 1000)
        startup.setdefault(f"{prefix}{key}_exec_to_entry", []).append(
            (entry - moments["exec_seen"]) * 1000)
    for since in ("spawned", "exec_seen"):
        startup.setdefault(f"{prefix}program_own_{since}", []).append(
            (program["entry_seen"] - program[since] - bare["entry_seen"] + bare[since]) * 1000)


def busy_machine():
    """Starts the busy machine's processes and adapters; returns the /dev nodes (as
    private-dev.sh reads them) and what to stop afterwards."""
    no_capabilities = linux_driver._NO_CAPABILITIES  # pylint: disable=protected-access
    rights = no_capabilities if os.geteuid() == 0 else ()
    opens = " ".join(f"{fd}</dev/null" for fd in range(3, 3 + BUSY_DESCRIPTORS))
    processes = [subprocess.Popen([*rights, "bash", "-c", f"exec {opens}; exec sleep 3600"],
                                  stdin=subprocess.DEVNULL, preexec_fn=harness.die_with_parent)
                 for _ in range(BUSY_PROCESSES)]
    adapters = [harness.start_sim("--pattern", "zero", link=f"busy-{name}")
                for name in BUSY_ADAPTERS]
    # The ttyS nodes are there but lead to no UART: numbered, never a port.
    lines = [f"ttyS{n} -" for n in range(BUSY_TTYS)]
    lines += [f"{name} {harness.port_link(f'busy-{name}')}" for name in BUSY_ADAPTERS]
    return "\n".join(lines) + "\n", processes + [sim.proc for sim in adapters]


def linux_part(args, out):
    exe = os.path.join(args.build, "linux", EXE)
    bench_dir = os.path.join(args.build, "linux", "tools", "bench")
    bare_exe = os.path.join(bench_dir, "bare_loop_posix")
    bare_window = os.path.join(bench_dir, "bare_window_qt")
    runs = []
    startup = {}
    memory = {key: [] for key in ("hwm_kib", "rss_anon_kib", "threads", "bare_hwm_kib")}
    session = open_session(args.build, out)
    for run in range(1, args.runs + 1):
        print(f"Linux run {run}/{args.runs}: bare loop", flush=True)
        bare, bare_hwm = bare_run(bare_exe)
        print(f"Linux run {run}/{args.runs}: program", flush=True)
        program, facts = program_run()
        runs.append({t: {"program": program[t], "bare": bare[t]} for t in report.TRANSFERS})
        for key, value in facts.items():
            memory[key].append(value)
        memory["bare_hwm_kib"].append(bare_hwm)
    for launch in range(1, args.launches + 1):
        print(f"Linux start-up {launch}/{args.launches}", flush=True)
        startup_pair(session, exe, bare_window, startup)
    nodes_text, busy = busy_machine()
    try:
        for launch in range(1, args.launches + 1):
            print(f"Linux start-up on a busy machine {launch}/{args.launches}", flush=True)
            startup_pair(session, exe, bare_window, startup, "busy_", nodes_text,
                         len(BUSY_ADAPTERS))
    finally:
        for proc in busy:
            harness.stop_process(proc)
    session.close()
    memory["exe_bytes"] = os.path.getsize(exe)
    return {"runs": runs, "startup": startup, "memory": memory}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--launches", type=int, default=5)
    args = parser.parse_args()
    figures = linux_part(args, args.out)
    with open(os.path.join(args.out, "part-linux.json"), "w", encoding="utf-8") as part:
        json.dump(figures, part)


if __name__ == "__main__":
    main()
