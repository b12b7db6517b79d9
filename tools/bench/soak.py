"""The soak run: 200 jobs back to back in one program instance against an unpaced simulator, the
program's handles and memory sampled before the first job, every 50 jobs and after the last.

--platform linux: the native program (the release build in <build>/linux), sampled through
/proc: open fds, threads, VmRSS and RssAnon. The exit status is 1 when the fds or the threads
grow from the sample after 50 jobs to the last one.
--platform wine: the Windows build under Wine, sampled through the driver and /proc.

Writes <build>/soak/soak-<platform>.md and prints it."""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

JOBS = 200
EVERY = 50
JOB_TIMEOUT = 60
# Figures that must not grow once the first jobs have warmed the program up.
FLAT = ("linux_fds", "threads")


def jobs():
    """(job number, button, log entry) for each job: Read TRX and Write TRX alternating."""
    for job in range(1, JOBS + 1):
        yield (job, "Read TRX", "TRX reading!") if job % 2 else (job, "Write TRX", "TRX writing!")


def settled_threads(pid, harness):
    """The thread count once a job's worker has gone: the same in two readings half a second
    apart (a worker ends a moment after its job has enabled the controls)."""
    counts = [len(os.listdir(f"/proc/{pid}/task"))]

    def steady():
        time.sleep(0.5)
        counts.append(len(os.listdir(f"/proc/{pid}/task")))
        return counts[-1] == counts[-2]

    try:
        harness.wait_until(steady, 10, interval=0, message="a steady thread count")
    except AssertionError:
        pass
    return counts[-1]


# ---- the native program -------------------------------------------------------------------------

LINUX_COLUMNS = (
    ("jobs", "Jobs done"),
    ("linux_fds", "Open fds"),
    ("threads", "Threads"),
    ("vm_rss_kib", "VmRSS KiB"),
    ("rss_anon_kib", "RssAnon KiB"),
)


def linux_run(build, out):
    os.environ.update(
        QM_PLATFORM="linux",
        QM_APP=os.path.join(build, "linux", "quellmark"),
        QM_TRX_SIM=os.path.join(build, "native", "tools", "trx_sim", "trx_sim"),
        QM_E2E_WORK=os.path.join(out, "work-linux"),
    )
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import harness  # noqa: E402  (picks its platform when imported)
    import linux_process  # noqa: E402

    session = harness.session()
    session.platform.link_ports(("COM1",))
    samples = []
    try:
        sim = harness.start_sim("--pattern", "mix", link="COM1")
        app = harness.launch_app()
        pid = app.pid
        app.select_port("COM1")

        def sample(done):
            return {
                "jobs": done,
                "threads": settled_threads(pid, harness),
                "linux_fds": len(os.listdir(f"/proc/{pid}/fd")),
                "vm_rss_kib": linux_process.status_kib(pid, "VmRSS"),
                "rss_anon_kib": linux_process.status_kib(pid, "RssAnon"),
            }

        def idle():
            return (app.enabled("ReadButton") and app.enabled("WriteButton")
                    and app.progress()["value"] == 0)

        samples.append(sample(0))
        started = time.monotonic()
        for job, button, entry in jobs():
            if not app.click(button):
                raise RuntimeError(f"job {job}: {button} was disabled")
            harness.wait_until(lambda: len(app.log()) > job, JOB_TIMEOUT,
                               message=f"the entry of job {job}")
            log = app.log()
            if len(log) != job + 1 or not log[-1].endswith(entry) or app.boxes():
                raise RuntimeError(f"job {job}: the log ends {log[-1]!r}, boxes {app.boxes()}")
            harness.wait_until(idle, JOB_TIMEOUT, message=f"the end of job {job}")
            if job % EVERY == 0:
                samples.append(sample(job))
                print(f"{job} jobs: {samples[-1]}", flush=True)
        seconds = time.monotonic() - started
        app.close()
        if app.wait_exit() != 0:
            raise RuntimeError("the program did not end with status 0")
        sim.stop()
        if sim.memory() != bytes((a * 7 + 3) % 256 for a in range(1024)):
            raise RuntimeError("the radio's memory changed: a write sent something else")
    finally:
        session.close()
    facts = {"program": os.environ["QM_APP"]}
    return facts, samples, seconds, LINUX_COLUMNS


# ---- the Windows build under Wine ---------------------------------------------------------------

WINE_COLUMNS = (
    ("jobs", "Jobs done"),
    ("handles", "Handles (GetProcessHandleCount)"),
    ("system_handles", "Handles (system handle table)"),
    ("working_set_kib", "Working set KiB"),
    ("private_bytes_kib", "Private bytes KiB"),
    ("gdi", "GDI objects"),
    ("user", "USER objects"),
    ("linux_fds", "Linux fds"),
    ("rss_anon_kib", "Linux RssAnon KiB"),
    ("vm_data_kib", "Linux VmData KiB"),
    ("threads", "Linux threads"),
)


def wine_run(build, out):
    import bench  # noqa: E402  (the Wine session; picks the harness's platform)
    import linux_process  # noqa: E402

    def sample(app, pid, done):
        facts = app.process_stats()
        return {
            "jobs": done,
            "handles": facts["handles"],
            "system_handles": facts["system_handles"],
            "working_set_kib": facts["working_set"] // 1024,
            "private_bytes_kib": facts["private_bytes"] // 1024,
            "gdi": facts["gdi_objects"],
            "user": facts["user_objects"],
            "rss_anon_kib": linux_process.status_kib(pid, "RssAnon"),
            "vm_data_kib": linux_process.status_kib(pid, "VmData"),
            "threads": len(os.listdir(f"/proc/{pid}/task")),
            "linux_fds": len(os.listdir(f"/proc/{pid}/fd")),
        }

    facts = bench.conditions(build)
    samples = []
    session = bench.open_session(build, out)
    sim = bench.start_sim("--pattern", "mix")
    app = bench.harness.launch_app()
    pid = linux_process.find(bench.EXE, session.platform.prefix)
    app.select_port("COM1")
    samples.append(sample(app, pid, 0))
    started = time.monotonic()
    for job, button, entry in jobs():
        app.click(button)
        bench.wait_entry(app, job + 1, entry, JOB_TIMEOUT)
        if job % EVERY == 0:
            samples.append(sample(app, pid, job))
            print(f"{job} jobs: {samples[-1]}", flush=True)
    seconds = time.monotonic() - started
    app.close()
    app.wait_exit()
    sim.stop()
    session.close()
    return facts, samples, seconds, WINE_COLUMNS


# ---- the report ---------------------------------------------------------------------------------


def conditions():
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        load = " ".join(loadavg.read().split()[:3])
    return {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "nproc": os.cpu_count(),
            "load average (1, 5, 15 min) at start": load}


def grown(samples, columns):
    """The figures of FLAT that some sample after the one after EVERY jobs shows above it."""
    settled = samples[1]
    return [title for key, title in columns
            if key in FLAT and any(later[key] > settled[key] for later in samples[2:])]


def markdown(platform, facts, samples, seconds, columns):
    lines = [f"# Soak run ({platform})", ""]
    for key, value in facts.items():
        lines.append(f"- {key}: {value}")
    lines.append(f"- {JOBS} jobs (Read TRX and Write TRX alternating, unpaced simulator) "
                 f"in {seconds:.0f} s")
    lines += ["", "| " + " | ".join(title for _, title in columns) + " |"]
    lines.append("|" + "---|" * len(columns))
    for row in samples:
        lines.append("| " + " | ".join(str(row[key]) for key, _ in columns) + " |")
    first, settled, last = samples[0], samples[1], samples[-1]
    lines += ["", f"Growth, last sample minus first (and minus the one after {EVERY} jobs):", ""]
    for key, title in columns[1:]:
        if first[key] is None or last[key] is None:
            continue
        lines.append(f"- {title}: {last[key] - first[key]:+} ({last[key] - settled[key]:+})")
    if platform == "linux":
        bad = grown(samples, columns)
        lines += ["", f"FAIL: grew from job {EVERY} on: {', '.join(bad)}" if bad else
                  f"Open fds and threads flat from job {EVERY} on."]
    lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--platform", choices=("linux", "wine"), default="linux")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    out = os.path.join(build, "soak")
    os.makedirs(out, exist_ok=True)
    facts = conditions()
    run = linux_run if args.platform == "linux" else wine_run
    own_facts, samples, seconds, columns = run(build, out)
    facts.update(own_facts)
    table = markdown(args.platform, facts, samples, seconds, columns)
    with open(os.path.join(out, f"soak-{args.platform}.md"), "w", encoding="utf-8") as result:
        result.write(table)
    print(table)
    sys.exit(1 if args.platform == "linux" and grown(samples, columns) else 0)


if __name__ == "__main__":
    main()
