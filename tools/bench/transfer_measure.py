"""What both platforms' parts of the bench share: one transfer timed on the simulator's record with
the runner's CPU sampled at its first and last byte, and a program instance's jobs measured so."""

import linux_process
import report
import sim_record

# A transfer of 1024 paced exchanges takes some 15 s; a hung one is cut off well after that.
TRANSFER_TIMEOUT = 120
REPLY_BYTES = {"read": 6, "write": 4}
JOB_BUTTONS = {"read": ("Read TRX", "TRX reading!"), "write": ("Write TRX", "TRX writing!")}


class Transfer:
    """Waits on the sim's record for one transfer and samples CPU at its first and last byte."""

    def __init__(self, tail, kind, pids):
        # pids: label -> Linux pid; may be filled in after the runner has been started.
        self.tail = tail
        self.kind = kind
        self.pids = pids
        tail.poll()
        self.commands = tail.commands
        self.tx_bytes = tail.tx_bytes

    def measure(self):
        """CPU per second of the transfer for each label, the first thread's alone ("main
        thread"), and the threads the runner had at the last byte ("threads")."""
        started = self.tail.wait(lambda t: t.commands > self.commands, TRANSFER_TIMEOUT)
        if not started:
            raise RuntimeError(f"{self.kind}: no command reached the simulator")
        first = linux_process.CpuSample(self.pids)
        last_commands = self.commands + sim_record.SETTINGS
        last_bytes = self.tx_bytes + sim_record.SETTINGS * REPLY_BYTES[self.kind]
        done = self.tail.wait(
            lambda t: t.commands >= last_commands and t.tx_bytes >= last_bytes, TRANSFER_TIMEOUT
        )
        last = linux_process.CpuSample(self.pids)
        if not done:
            raise RuntimeError(f"{self.kind}: the simulator saw {self.tail.commands} commands")
        cpu = {label: first.per_second(last, label) for label in self.pids}
        # The process's first thread runs the window (WinMain, or Qt's main thread).
        cpu["main thread"] = first.per_second(last, "process", only_tid=self.pids["process"])
        cpu["threads"] = len(last.tasks.get("process") or {}) or None
        return cpu


def figures_of(record, index, cpu):
    transfers = sim_record.load(record)
    if len(transfers) <= index:
        raise RuntimeError(f"{record}: {len(transfers)} complete transfers, wanted {index + 1}")
    return report.transfer_figures(transfers[index], cpu)


def program_jobs(app, sim, pids, jobs, wait_entry):
    """Clicks each job's button and measures it on the sim's record; returns CPU per label.
    wait_entry(app, count, text) waits for the job's last log entry, as the platform reads it."""
    tail = sim_record.Tail(sim.record_path)
    cpu = {}
    for kind, label in jobs:
        button, entry = JOB_BUTTONS[kind]
        transfer = Transfer(tail, kind, pids)
        entries = len(app.log())
        app.click(button)
        cpu[label] = transfer.measure()
        wait_entry(app, entries + 1, entry)
    return cpu


def bare_transfers(sim, start, find_pids):
    """The bare loop's read, write of 0 and write of 255 on one radio, one process each:
    start(args) starts it, find_pids(process) names its Linux pids. Returns the figures per
    transfer and the loop's peak resident KiB."""
    tail = sim_record.Tail(sim.record_path)
    measured = {}
    hwm = 0
    jobs = (("read", ["read"], "read"), ("write", ["write", "0"], "write 0"),
            ("write", ["write", "255"], "write 255"))
    for index, (kind, args, label) in enumerate(jobs):
        transfer = Transfer(tail, kind, {})
        process = start(args)
        try:
            transfer.pids = find_pids(process)
            cpu = transfer.measure()
            hwm = max(hwm, linux_process.status_kib(transfer.pids["process"], "VmHWM") or 0)
            output, _ = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
        if process.returncode != 0:
            raise RuntimeError(f"bare loop {args} ended with {process.returncode}")
        total = 0 if kind == "read" else int(args[1]) * sim_record.SETTINGS
        if f"{kind} 1024 sum {total}" not in output:
            raise RuntimeError(f"bare loop {args} said {output!r}")
        measured[label] = figures_of(sim.record_path, index, cpu)
    return measured, hwm
