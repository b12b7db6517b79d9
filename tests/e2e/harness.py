"""End-to-end harness: per test process a private X display, the simulated radios and the program
under test, driven from outside the way a user drives it.

Two platforms share the scenario tables (QM_PLATFORM picks one):
  wine   quellmark.exe under Wine with a private prefix, driven by qmdriver.exe (wine_driver.py)
  linux  the native quellmark in a private mount namespace, read and driven over AT-SPI and real
         X input, with a private D-Bus session, accessibility bus and window manager
         (linux_driver.py)

The driver (launch_app() returns it) speaks the program's terms on both platforms:
  window()                     title, client and frame rectangles on the screen, screen size,
                               visible, minimised, maximised, active
  controls(), control(name)    name (LogList, ReadButton, ...), role, text, rect in client
                               coordinates, parent, enabled, visible; focus() names the focused one
  log(), log_facts()           the log's lines; its selection, first shown line, line height
  combo(), select_port(name)   the drop-down's items, selection and shown text; picking a port
  progress()                   the bar's value and range
  click(text)                  presses a button
  boxes(), wait_box(), no_box_within(), answer_box(), dismiss_boxes()
                               message boxes and file dialogs: kind, title, text, icon, buttons
                               with their default, owned by the window
  fill_file_dialog(), cancel_file_dialog()
  minimise(), restore(), close(how) for how in session().platform.close_ways, wait_exit(),
  ended_within(), running(), kill()
  real_click(), real_double_click(), real_click_control(), click_burst(), key(), screenshot()
Each also has what only its platform has (Win32 styles under Wine; window manager hints, the
accessible names and the port tooltips natively); a test that uses them says for which platform.

Environment (set by CMake for each registered test):
  QM_PLATFORM  wine or linux
  QM_APP       the program: quellmark.exe, or the native quellmark (release or sanitizer build)
  QM_DRIVER    wine only: qmdriver.exe (file_holder.exe lies beside it)
  QM_TRX_SIM   the native trx_sim
  QM_E2E_WORK  a directory of this test's own (logs, sim files, prefix); a temp dir otherwise

Sockets and other paths with a length limit (a Unix socket's path fits in 108 bytes) never go in
the work directory, which may lie deep in a clone: they go in session().runtime, a short private
folder under $XDG_RUNTIME_DIR or /tmp, removed when the session ends.

After the tests of a file, main() fails the run when its logs outgrow LOG_BOUND or the program
left a sanitizer report.

Everything started here is stopped by its process id at exit, on SIGTERM/SIGINT/SIGHUP, and (for
direct children) by the kernel when this process dies (PR_SET_PDEATHSIG).
"""

import atexit
import ctypes
import importlib
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TITLE = "Quellmark 1.0"
# The time of day in front of every log entry.
LOG_STAMP = re.compile(r"^([01]\d|2[0-3]):[0-5]\d:[0-5]\d")
SCREEN = (1024, 768)
# Logs of a whole scenario file (program, Wine, window manager, buses, sims' stderr) stay far
# below this; a runaway dump does not.
LOG_BOUND = 300 * 1024

PLATFORM = os.environ.get("QM_PLATFORM", "wine")
# A serial node the COM rule finds but which is no serial port (launch_app(devices=...)).
NOT_A_PORT = "not a port"
WINE = ("wine",)
LINUX = ("linux",)

_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36


class HarnessError(Exception):
    pass


class DriverError(HarnessError):
    pass


def only(platforms, why):
    """Skips a test on the other platform, saying why it does not apply there."""
    return unittest.skipUnless(PLATFORM in platforms, why)


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def required_path(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        raise HarnessError(f"{name} must name an existing file (got {path!r})")
    return path


def short_private_folder(stem):
    """A new folder of mode 0700 with a short path, for sockets: under $XDG_RUNTIME_DIR when this
    user may write there, otherwise under /tmp (not $TMPDIR, which may be anywhere)."""
    parent = os.environ.get("XDG_RUNTIME_DIR", "")
    if not (parent.startswith("/") and os.access(parent, os.W_OK | os.X_OK)):
        parent = "/tmp"
    return tempfile.mkdtemp(prefix=stem, dir=parent)


def wait_until(predicate, timeout=10.0, interval=0.05, message="condition"):
    """Polls predicate until it returns a true value, which is returned; fails at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.1f} s waiting for {message}")
        time.sleep(interval)


def stop_process(proc, grace=5.0):
    """SIGTERM, wait, then SIGKILL; returns the exit status."""
    if proc.poll() is None:
        try:
            proc.terminate()
            return proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
    return proc.wait()


def descendants(pid):
    """The process ids below pid (children first), read from /proc."""
    parents = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: the fields follow the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        parents.setdefault(int(fields[1]), []).append(int(entry))
    found = []
    todo = [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def kill_pids(pids):
    """SIGTERM to each, a moment to end, then SIGKILL to what is left."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 3
    for pid in pids:
        while time.monotonic() < deadline and os.path.exists(f"/proc/{pid}"):
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    break
            except ChildProcessError:
                pass
            time.sleep(0.02)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class LineReader:
    """Collects a pipe's lines on a thread so that reads can have a time limit."""

    def __init__(self, stream):
        self._lines = queue.Queue()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            self._lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._lines.put(None)

    def next(self, timeout):
        """The next line, None at end of stream; HarnessError when none comes in time."""
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise HarnessError(f"no line within {timeout:.1f} s") from None


class Session:
    """One X display and what runs on it, for the life of the test process; the platform's own
    part (Wine prefix, or buses and window manager) lives in self.platform."""

    def __init__(self):
        # A daemon that a child starts (the accessibility bus's) stays below this process instead
        # of going to init, so that the end of the session finds it.
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1)
        self.work = os.environ.get("QM_E2E_WORK") or tempfile.mkdtemp(prefix="qm-e2e-")
        # Files of an earlier run under the same names (a sim appends to its record) would pass
        # for this run's: every run starts from an empty work directory.
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.runtime = short_private_folder("qm-e2e-")
        self.timings = {}
        self.xvfb = None
        self.display = None
        self.env = None
        self.apps = []
        self.sims = []
        self.helpers = []  # other processes started for a test, stopped at the end
        self._counter = 0
        self._closed = False
        self.platform = importlib.import_module(f"{PLATFORM}_driver").Platform(self)

    def note_time(self, what, started):
        self.timings.setdefault(what, []).append(time.monotonic() - started)

    def next_name(self, stem):
        self._counter += 1
        return os.path.join(self.work, f"{stem}-{self._counter}")

    def log_file(self, stem):
        return open(self.next_name(stem) + ".log", "wb")

    def start(self):
        self._start_xvfb()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.platform.start()

    def _start_xvfb(self):
        read_end, write_end = os.pipe()
        with self.log_file("xvfb") as log:
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=log, stderr=log, preexec_fn=die_with_parent)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.xvfb.poll() is not None:
                os.close(read_end)
                raise HarnessError("Xvfb did not report its display")
            try:
                chunk = os.read(read_end, 16)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                time.sleep(0.02)
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def log_size(self):
        """Bytes of every log of the run: *.log and the sims' stderr (*.err)."""
        total = 0
        for name in os.listdir(self.work):
            if name.endswith((".log", ".err")):
                try:
                    total += os.path.getsize(os.path.join(self.work, name))
                except OSError:
                    pass
        return total

    def close(self):
        if self._closed:
            return
        self._closed = True
        for app in self.apps:
            app.kill(check=False)
        for sim in self.sims:
            sim.stop()
        for helper in self.helpers:
            stop_process(helper)
        self.platform.close()
        if self.xvfb is not None:
            stop_process(self.xvfb)
        # Whatever the processes above left running.
        kill_pids(descendants(os.getpid()))
        shutil.rmtree(self.runtime, ignore_errors=True)
        if self.timings:
            report = "; ".join(
                f"{what} x{len(times)}: " + (f"{times[0]:.2f} s" if len(times) == 1 else
                                            f"{min(times):.2f}..{max(times):.2f} s")
                for what, times in self.timings.items())
            print(f"[harness] timings: {report}", file=sys.stderr)


_session = None


def session():
    """The process's session, started on first use."""
    global _session
    if _session is None:
        _session = Session()
        atexit.register(_session.close)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, _on_signal)
        _session.start()
    return _session


def _on_signal(signum, _frame):
    if _session is not None:
        _session.close()
    os._exit(128 + signum)


def port_link(name):
    """A fixed path for a port: the platform maps a COM name (or a device node) to it once, and
    each sim started with link=name makes it its pty's link, so that a new sim needs no new
    mapping."""
    return os.path.join(session().work, "ports", name)


# ---- the simulated radio -----------------------------------------------------------------------


class Sim:
    """A running trx_sim. Its memory is written to dump_path at exit and on dump()."""

    def __init__(self, args, link=None, pty_timeout=10.0):
        s = session()
        base = s.next_name("sim")
        if link is not None:
            os.makedirs(os.path.dirname(port_link(link)), exist_ok=True)
            args = ["--pty-link", port_link(link), *args]
        self.record_path = base + ".rec"
        self.dump_path = base + ".dump"
        self.stderr_path = base + ".err"
        self.args = list(args)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [required_path("QM_TRX_SIM"), *self.args, "--record", self.record_path,
                 "--dump", self.dump_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                preexec_fn=die_with_parent)
        self.pid = self.proc.pid
        self._out = LineReader(self.proc.stdout)
        s.sims.append(self)
        first = self._out.next(pty_timeout)
        if first is None or not first.startswith("PTY "):
            self.stop()
            raise HarnessError(f"trx_sim said {first!r}, not 'PTY <path>'")
        self.pty = first[4:].strip()
        # The pty's device number names it in every mount namespace and root, also once the line
        # has dropped and its node is gone.
        self.pty_device = os.stat(self.pty).st_rdev

    def running(self):
        return self.proc.poll() is None

    def stop(self, timeout=10.0):
        """SIGTERM, wait, SIGKILL if needed; returns the exit status."""
        return stop_process(self.proc, timeout)

    def dump(self, timeout=10.0):
        """The radio's 1024 bytes now (SIGUSR2, then the DUMPED line)."""
        self.proc.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + timeout
        while True:
            line = self._out.next(max(0.01, deadline - time.monotonic()))
            if line is None:
                raise HarnessError("trx_sim ended before DUMPED")
            if line == "DUMPED":
                return self.memory()

    def memory(self):
        """The bytes of the last dump (after dump() or stop())."""
        with open(self.dump_path, "rb") as f:
            return f.read()

    def stray(self):
        """SIGUSR1: the sim puts its --stray bytes on the line."""
        self.proc.send_signal(signal.SIGUSR1)

    def record(self):
        """The record so far: a list of (microseconds, kind, rest)."""
        if not os.path.exists(self.record_path):
            return []
        events = []
        with open(self.record_path, encoding="ascii", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if len(parts) >= 2 and parts[0].isdigit():
                    events.append((int(parts[0]), parts[1], parts[2] if len(parts) > 2 else ""))
        return events

    def commands(self):
        """The parsed commands in order, e.g. ["XL1000;", "XL1001;"]."""
        return [rest for _, kind, rest in self.record() if kind == "CMD"]


def start_sim(*args, link=None):
    """Starts trx_sim with args (plus its own --record and --dump files); link: a port name whose
    port_link the pty gets."""
    return Sim(args, link)


def ended_within(proc, seconds):
    """True when proc ends within that time (for a change that must not come)."""
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        return False
    return True


def exit_status(proc, timeout):
    """proc's exit status; fails the test when it does not end in time."""
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the app did not end within {timeout:.0f} s") from None


def launch_app(timeout=60.0, **options):
    """The program, started as a user starts it, once its first log entry is there."""
    return session().platform.launch(timeout, **options)


class RealInput:
    """Real mouse and keys through the X server, and screenshots, as both drivers give them: a
    driver provides env (with DISPLAY) and window()["client"], the client area on the screen."""

    def _xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def screen_point(self, x, y):
        client = self.window()["client"]
        return client["x"] + x, client["y"] + y

    def _pointer_to(self, x, y):
        """Moves the pointer to a point of the screen so that the point sees it arrive, also when
        it was there already (a tooltip, a hover, need the motion)."""
        self._xdotool("mousemove", str(x + 1), str(y), "mousemove", "--sync", str(x), str(y))

    def real_click(self, x, y):
        """A real left click at client coordinates of the main window."""
        self._pointer_to(*self.screen_point(x, y))
        self._xdotool("click", "1")

    def real_double_click(self, x, y):
        self._pointer_to(*self.screen_point(x, y))
        self._xdotool("click", "--repeat", "2", "--delay", "80", "1")

    def real_click_control(self, name):
        r = self.control(name)["rect"]
        self.real_click((r["left"] + r["right"]) // 2, (r["top"] + r["bottom"]) // 2)

    def click_burst(self, name, count, gap_ms=0):
        """count real clicks on the control's middle, gap_ms apart. The pointer leaves first: a
        synced move onto the point where it already is stalls."""
        r = self.control(name)["rect"]
        x, y = self.screen_point((r["left"] + r["right"]) // 2, (r["top"] + r["bottom"]) // 2)
        self._xdotool("mousemove", "--sync", "0", "0", "mousemove", "--sync", str(x), str(y),
                      "click", "--repeat", str(count), "--delay", str(gap_ms), "1")

    def key(self, *keys):
        """Real key presses to the focused window (xdotool names: Tab, shift+Tab, Return, space,
        alt+F4)."""
        self._xdotool("key", "--delay", "60", *keys)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---- the test base class -----------------------------------------------------------------------


class QuellmarkTestCase(unittest.TestCase):
    """Starts the session once, sets up LINKED_PORTS before the class's tests and stops what they
    started.

    LINKED_PORTS names the COM ports that lead to their port_link, for sims started with link=:
    under Wine through the prefix's port mapping, on Linux through device nodes under the names
    the COM rule scans (COMn as /dev/ttyS<n-1>, the numbers below it present but no serial
    port). A test launches the app with self.launch_app() (stopped after the test) or shares one
    from setUpClass with cls.launch_app_for_class() (stopped after the class).
    """

    LINKED_PORTS = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        session().platform.link_ports(cls.LINKED_PORTS)

    @classmethod
    def launch_app_for_class(cls, timeout=60.0, **options):
        app = launch_app(timeout, **options)
        cls.addClassCleanup(app.kill)
        return app

    def launch_app(self, timeout=60.0, **options):
        app = launch_app(timeout, **options)
        self.addCleanup(app.kill)
        self.addCleanup(self._screenshot_on_failure, app)
        return app

    def _screenshot_on_failure(self, app):
        """The screen as a failed test left it, beside the run's logs (before the app goes)."""
        result = getattr(getattr(self, "_outcome", None), "result", None)
        failed = result is not None and any(
            test is self or getattr(test, "test_case", None) is self
            for test, _ in result.failures + result.errors)
        if failed and app.running():
            app.screenshot(session().next_name("failed-" + self.id().split(".")[-1]) + ".png")

    def start_sim(self, *args, link=None):
        sim = start_sim(*args, link=link)
        self.addCleanup(sim.stop)
        return sim

    def wait_until(self, predicate, timeout=10.0, message="condition"):
        return wait_until(predicate, timeout, message=message)

    def messages(self):
        """self.app's log messages without their time stamps (each stamp checked on the way)."""
        out = []
        for entry in self.app.log():
            self.assertRegex(entry, LOG_STAMP)
            out.append(entry[8:])
        return out

    def new_messages(self, before, count=1, timeout=10.0):
        """Waits until count entries follow the first `before` ones, and returns them."""
        entries = []

        def arrived():
            entries[:] = self.messages()
            return len(entries) >= before + count

        self.wait_until(arrived, timeout, message=f"{count} new log entries")
        self.assertEqual(len(entries), before + count, entries)
        return entries[before:]


def main():
    """Runs the module's tests, stops everything, then checks what only the whole run shows: the
    size of its logs and that no sanitizer report was written. Exits non-zero on any failure."""
    program = unittest.main(verbosity=2, exit=False)
    ok = program.result.wasSuccessful()
    if _session is not None:
        _session.close()
        size = _session.log_size()
        print(f"[harness] logs of this run: {size} bytes (bound {LOG_BOUND})", file=sys.stderr)
        if size > LOG_BOUND:
            print(f"[harness] FAIL: the logs of this run hold {size} bytes, more than "
                  f"{LOG_BOUND}: see {_session.work}", file=sys.stderr)
            ok = False
        reports = _session.platform.sanitizer_reports()
        if reports:
            print(f"[harness] FAIL: sanitizer reports: {reports}", file=sys.stderr)
            ok = False
    sys.exit(0 if ok else 1)
