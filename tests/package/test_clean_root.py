#!/usr/bin/env python3
"""The package on a clean Debian 12 or 13 (QM_SUITE bookworm or trixie): apt installs it with its dependencies into a minimal root
(debootstrap --variant=minbase, kept in the build folder between runs), the program starts there
on a private X display and shows its window and first log entry, closes on the window manager's
request with status 0, and apt purge leaves the root as it found it.

The machine running the test does not change: every command in the root runs in a private mount
namespace (in-root.sh) whose mounts end with it; the X server, the session bus and the
accessibility bus are private to the test and stopped by pid, also on failure.

The log is read over AT-SPI, as a screen reader reads it: the text exactly, from a bus on the host
whose socket is shared into the namespace. Qt's bridge only needs the D-Bus library that Qt
already depends on, so the root gets nothing the package would not bring; a screenshot would need
text recognition, which is neither exact nor reliable for a check."""
import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import debian_root  # noqa: E402
import xlib  # noqa: E402
from debian_root import die_with_test, installed_version, mounts_below  # noqa: E402

DEB = os.environ.get("QM_DEB", "")
VERSION = os.environ.get("QM_VERSION", "")
# The folder of this suite's clean root, kept between runs.
ROOT = os.environ.get("QM_PACKAGE_ROOT", "")
SUITE = os.environ.get("QM_SUITE", "bookworm")
TITLE = "Quellmark 1.0"
FIRST_ENTRY = re.compile(r"^\d\d:\d\d:\d\d Start program$")
# On a loaded machine a start can take long; these are limits against hanging, not targets.
PATIENCE = 120

# The sizes of the program's icon, largest first, as a window manager gets them.
ICON_SIZES = [(256, 256), (128, 128), (64, 64), (48, 48), (32, 32), (24, 24), (16, 16)]

# The package and what it brought in. A library that a base package only recommends or suggests
# would stay (Debian 13's libc6 recommends libidn2-0, which Qt's dependencies bring): it is no
# file of ours, and apt is told to let it go too.
PURGE = ("apt-get", "purge", "-y", "-q", "--autoremove",
         "-o", "APT::AutoRemove::RecommendsImportant=false",
         "-o", "APT::AutoRemove::SuggestsImportant=false", "quellmark")

# apt's caches, lists and logs are its bookkeeping, not something the package leaves behind.
BOOKKEEPING = ("var/cache/apt/", "var/lib/apt/", "var/log/")


def stop(pid, proc=None):
    """Ends one process we started: SIGTERM, then SIGKILL, and reaps it. One that is not our
    child becomes ours when its parent ends (we are the subreaper), or was already reaped."""
    if proc is not None:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    return
            except ChildProcessError:
                if not _alive(pid):
                    return
            time.sleep(0.02)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def wait_until(condition, what, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.05)


def icon_sizes(values):
    """(width, height) of each picture in a _NET_WM_ICON property."""
    sizes, i = [], 0
    while values and i + 1 < len(values):
        sizes.append((values[i], values[i + 1]))
        i += 2 + values[i] * values[i + 1]
    return sizes


def file_list(root):
    """Every path in the root with its kind (and a link's target), apt's bookkeeping left out."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            relative = os.path.relpath(full, root)
            if (relative + "/").startswith(BOOKKEEPING):
                continue
            if os.path.islink(full):
                found[relative] = "link " + os.readlink(full)
            else:
                found[relative] = "dir" if os.path.isdir(full) else "file"
    return found


class Session:
    """A private X server, session bus and accessibility bus; the program in the root."""

    def __init__(self, stack, private):
        self.private = private
        stack.callback(self.close)
        self.processes = []
        self.bus = None
        read_end, write_end = os.pipe()
        with open(os.path.join(private, "xvfb.log"), "w") as log:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                 "-screen", "0", "1024x768x24"], pass_fds=[write_end], stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, preexec_fn=die_with_test)
        self.processes.append(xvfb)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number.isdigit():
            raise AssertionError("Xvfb gave no display number")
        self.display = ":" + number
        self.env = {"PATH": debian_root.ENV["PATH"], "LANG": "C.UTF-8", "DISPLAY": self.display,
                    "HOME": os.path.join(private, "home"), "XDG_RUNTIME_DIR": private}
        os.mkdir(self.env["HOME"])
        with open(os.path.join(private, "dbus.log"), "w") as log:
            self.bus = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                 f"--address=unix:path={private}/bus"], env=self.env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=log, text=True, preexec_fn=die_with_test)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        # What a screen reader does: start the accessibility bus and say it is wanted, before the
        # program asks.
        for method in (["org.a11y.Bus.GetAddress"],
                       ["org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                        "<true>"]):
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                            "--object-path", "/org/a11y/bus", "--method", *method],
                           env=self.env, check=True, capture_output=True, timeout=PATIENCE)
        self.x = xlib.Display(self.display)
        os.environ.update(self.env)
        with warnings.catch_warnings():
            # gi's importer is older than Python's import protocol, and says so.
            warnings.simplefilter("ignore", ImportWarning)
            import pyatspi  # noqa: E402  (connects to the bus named in the environment)

        self.atspi = pyatspi

    def start(self, root, program):
        log = open(os.path.join(self.private, "program.log"), "w")
        command = debian_root.command_in(root, ["setpriv", "--inh-caps=-all", "--ambient-caps=-all",
                                 "--bounding-set=-all", "--", program], shared=self.private)
        proc = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_test)
        log.close()
        # unshare, the shell, chroot and setpriv each replace themselves: proc is the program.
        self.processes.append(proc)
        return proc

    def program_output(self):
        with open(os.path.join(self.private, "program.log"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def first_log_entry(self, pid):
        """The first line of the program's log as AT-SPI gives it, or None while there is none."""
        try:
            desktop = self.atspi.Registry.getDesktop(0)
            for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
                if app is None or app.get_process_id() != pid:
                    continue
                app.set_cache_mask(0)
                # The log lies in the window's client area, below the frame.
                todo = [f for f in (app.getChildAtIndex(i) for i in range(app.childCount))
                        if f.name == TITLE]
                while todo:
                    acc = todo.pop()
                    for child in (acc.getChildAtIndex(i) for i in range(acc.childCount)):
                        if child.getRole() == self.atspi.ROLE_LIST:
                            if child.childCount:
                                return child.getChildAtIndex(0).name
                        elif child.getRole() != self.atspi.ROLE_COMBO_BOX:
                            todo.append(child)
        except Exception:  # noqa: BLE001 - the bus answers once the program has registered
            return None
        return None

    def close(self):
        for proc in reversed(self.processes):
            stop(proc.pid, proc)
        if self.bus is not None:
            # The accessibility bus and its registry are the session bus's children.
            for pid in descendants(self.bus.pid):
                stop(pid)
            stop(self.bus.pid, self.bus)
            self.bus.stdout.close()
        # Orphans that ended after their parent: ours to reap.
        with contextlib.suppress(ChildProcessError):
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass


class CleanRootTest(unittest.TestCase):
    def test_install_start_close_purge(self):
        self.assertEqual(os.geteuid(), 0, "debootstrap, chroot and namespaces need root")
        debian_root.become_subreaper()
        root = ROOT
        if not os.path.isdir(root):
            debian_root.make(root, SUITE)
        deb = os.path.realpath(DEB)
        with contextlib.ExitStack() as stack:
            stack.callback(lambda: self.assertEqual(mounts_below(root), []))
            # A run that failed midway may have left the package in: take it out first.
            debian_root.run(root, "dpkg", "--configure", "-a")
            debian_root.run(root, "apt-get", "update", "-q")
            if installed_version(root, "quellmark"):
                debian_root.run(root, *PURGE)
            debian_root.run(root, "apt-get", "dist-upgrade", "-y", "-q")
            before = file_list(root)

            # Recommends stay out: what the package depends on must be enough.
            debian_root.run(root, "apt-get", "install", "-y", "-q", "--no-install-recommends",
                        "/tmp/" + os.path.basename(deb), deb=deb)
            stack.callback(self._purge_when_left, root)
            self.assertEqual(installed_version(root, "quellmark"), VERSION)

            private = tempfile.mkdtemp(prefix="qm-package-", dir="/tmp")
            stack.callback(subprocess.run, ["rm", "-rf", "--one-file-system", private])
            session = Session(stack, private)
            program = session.start(root, "/usr/bin/quellmark")

            def window():
                if program.poll() is not None:
                    raise AssertionError(f"the program ended with {program.returncode}:\n"
                                         + session.program_output())
                found = [w for w in session.x.windows_of(program.pid)
                         if session.x.title(w) == TITLE]
                return found[0] if found else None

            wid = wait_until(window, f'a window "{TITLE}"')
            # The icon is read from the program's .ico through a Qt plugin loaded at run time.
            self.assertEqual(icon_sizes(session.x.cardinals(wid, "_NET_WM_ICON")), ICON_SIZES)
            entry = wait_until(lambda: window() and session.first_log_entry(program.pid),
                               "the first log entry")
            self.assertRegex(entry, FIRST_ENTRY)

            self.assertTrue(session.x.ask_to_close(wid))
            self.assertEqual(program.wait(PATIENCE), 0, session.program_output())

            debian_root.run(root, *PURGE)
            self.assertIsNone(installed_version(root, "quellmark"))
            after = file_list(root)
            left = sorted(set(after.items()) - set(before.items()))
            gone = sorted(set(before.items()) - set(after.items()))
            self.assertEqual((left, gone), ([], []), "the root differs after purge")

    @staticmethod
    def _purge_when_left(root):
        if installed_version(root, "quellmark"):
            debian_root.run(root, *PURGE, check=False)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: debootstrap, chroot and namespaces need root")
        sys.exit(77)
    unittest.main()
