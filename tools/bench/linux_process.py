"""What Linux knows of a process (a Wine one, or a native one): which pid it has, its CPU time, its
creation and memory."""

import os
import time

TICKS = os.sysconf("SC_CLK_TCK")


def _environ_has(pid, entry):
    try:
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return entry.encode() in environ.read().split(b"\0")
    except OSError:
        return False


def comm(pid):
    """The kernel's name of the process (the first 15 characters of its exe's name)."""
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8", errors="replace") as name:
            return name.read().strip()
    except OSError:
        return ""


def find(name, prefix, timeout=10.0):
    """The pid of the process called name (an exe name, or "wineserver") in this Wine prefix.

    Wine names its Linux process after the exe; the prefix tells our copy from anyone else's.
    """
    wanted = name[:15]  # the kernel keeps 15 characters of a name
    deadline = time.monotonic() + timeout
    while True:
        for entry in os.listdir("/proc"):
            if entry.isdigit() and comm(entry) == wanted:
                if _environ_has(entry, f"WINEPREFIX={prefix}"):
                    return int(entry)
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.005)


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        text = stat.read()
    # The name in parentheses may hold blanks; the fields after it are plain.
    return text[text.rindex(")") + 2 :].split()


def cpu_seconds(pid):
    """utime + stime of the whole process (all its threads, ended ones included), in seconds."""
    fields = _stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / TICKS


def created_unix(pid):
    """When the kernel created the process, on the wall clock (to the kernel's 1/100 s)."""
    start_ticks = int(_stat_fields(pid)[19])
    boot_unix = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return boot_unix + start_ticks / TICKS


def status_kib(pid, key):
    """A memory figure of /proc/<pid>/status (VmHWM, VmRSS, ...) in KiB, or None."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def threads(pid):
    """How many threads the process has now, or None when it is gone."""
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None


def task_runtimes(pid):
    """{tid: nanoseconds on a CPU} for every live thread of the process (/proc schedstat)."""
    runtimes = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="ascii") as schedstat:
                runtimes[int(tid)] = int(schedstat.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return runtimes


class CpuSample:
    """CPU time of some processes at one moment, on the monotonic clock: the whole process in
    clock ticks, and each live thread to the nanosecond."""

    def __init__(self, pids):
        self.at = time.monotonic()
        self.cpu = {}
        self.tasks = {}
        for label, pid in pids.items():
            try:
                self.cpu[label] = cpu_seconds(pid)
                self.tasks[label] = task_runtimes(pid)
            except (OSError, ValueError):
                self.cpu[label] = None

    def _seconds(self, later, label, only_tid=None):
        before, after = self.tasks.get(label), later.tasks.get(label)
        if before is None or after is None:
            return None
        if only_tid is not None:
            if only_tid not in before or only_tid not in after:
                return None
            return (after[only_tid] - before[only_tid]) / 1e9
        if set(before) <= set(after):
            # No thread ended in between, so the threads' own clocks account for every
            # nanosecond; a thread that started in between ran only inside the window.
            return sum(ns - before.get(tid, 0) for tid, ns in after.items()) / 1e9
        # A thread ended and took its clock with it; the process's ticks still hold its time.
        if self.cpu.get(label) is None or later.cpu.get(label) is None:
            return None
        return later.cpu[label] - self.cpu[label]

    def per_second(self, later, label, only_tid=None):
        """CPU seconds per second of wall time between this sample and a later one; of one
        thread alone with only_tid."""
        used = self._seconds(later, label, only_tid)
        if used is None or later.at <= self.at:
            return None
        return used / (later.at - self.at)
