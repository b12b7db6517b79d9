#!/usr/bin/env python3
"""The package on a clean Debian 12: apt installs it with its dependencies into a minimal root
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
import ctypes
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
import xlib  # noqa: E402

DEB = os.environ.get("QM_DEB", "")
VERSION = os.environ.get("QM_VERSION", "")
WORK = os.environ.get("QM_PACKAGE_WORK", "")
IN_ROOT = os.path.join(HERE, "in-root.sh")
SUITE = "bookworm"
TITLE = "Quellmark 1.0"
FIRST_ENTRY = re.compile(r"^\d\d:\d\d:\d\d Start program$")
# On a loaded machine a start can take long; these are limits against hanging, not targets.
PATIENCE = 120

# The sizes of the program's icon, largest first, as a window manager gets them.
ICON_SIZES = [(256, 256), (128, 128), (64, 64), (48, 48), (32, 32), (24, 24), (16, 16)]

# apt's caches, lists and logs are its bookkeeping, not something the package leaves behind.
BOOKKEEPING = ("var/cache/apt/", "var/lib/apt/", "var/log/")

ROOT_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": "/root", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}

_libc = ctypes.CDLL(None, use_errno=True)


def become_subreaper():
    """Orphans of what we start become our children, so that we can reap them."""
    _libc.prctl(36, 1)  # PR_SET_CHILD_SUBREAPER


def die_with_test():
    """In a child before exec: it gets SIGKILL when the test process dies."""
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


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


def debian_sources():
    """(uri, suite, components) of each Debian 12 entry in this machine's apt sources."""
    entries = []
    folder = "/etc/apt/sources.list.d"
    files = ["/etc/apt/sources.list"] + sorted(
        os.path.join(folder, name) for name in (os.listdir(folder) if os.path.isdir(folder) else [])
        if name.endswith((".list", ".sources")))
    for name in files:
        if not os.path.isfile(name):
            continue
        with open(name, encoding="utf-8") as f:
            text = f.read()
        if name.endswith(".list"):
            for line in text.splitlines():
                words = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(words) >= 4 and words[0] == "deb":
                    entries.append((words[1], words[2], words[3:]))
            continue
        for stanza in re.split(r"\n\s*\n", text):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#"):
                    continue
                key, sep, value = line.partition(":")
                if sep and not key.startswith((" ", "\t")):
                    fields[key.strip().lower()] = value.strip()
            if "deb" not in fields.get("types", "").split() or \
                    fields.get("enabled", "yes").lower() == "no":
                continue
            for uri in fields.get("uris", "").split():
                for suite in fields.get("suites", "").split():
                    entries.append((uri, suite, fields.get("components", "main").split()))
    return [e for e in entries if e[1] == SUITE or e[1].startswith(SUITE + "-")]


def icon_sizes(values):
    """(width, height) of each picture in a _NET_WM_ICON property."""
    sizes, i = [], 0
    while values and i + 1 < len(values):
        sizes.append((values[i], values[i + 1]))
        i += 2 + values[i] * values[i + 1]
    return sizes


def mounts_below(folder):
    prefix = os.path.realpath(folder).rstrip("/") + "/"
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        points = [line.split()[4] for line in f]
    return [p for p in points if (p + "/").startswith(prefix)]


def in_root(root, command, shared="-", deb="-"):
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", IN_ROOT, root,
            shared, deb, *command]


def run_in_root(root, *command, deb="-", check=True):
    started = time.monotonic()
    result = subprocess.run(in_root(root, command, deb=deb), env=ROOT_ENV, capture_output=True,
                            text=True, stdin=subprocess.DEVNULL, preexec_fn=die_with_test)
    print(f"[{time.monotonic() - started:6.1f} s] {' '.join(command)}", flush=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with {result.returncode}:\n"
                             f"{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
    return result


def installed_version(root, package):
    result = run_in_root(root, "dpkg-query", "--show", "--showformat=${db:Status-Status} ${Version}",
                         package, check=False)
    state, _, version = result.stdout.partition(" ")
    return version if result.returncode == 0 and state == "installed" else None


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


def make_root(root):
    """debootstrap into a new folder, renamed to root once complete; apt there takes the Debian
    entries of this machine's sources."""
    sources = debian_sources()
    mirrors = [uri for uri, suite, _ in sources if suite == SUITE]
    if not mirrors:
        raise AssertionError(f"no Debian {SUITE} entry in this machine's apt sources")
    partial = root + ".partial"
    if os.path.exists(partial):
        if mounts_below(partial):
            raise AssertionError(f"{partial} has mounts; not removing it")
        subprocess.run(["rm", "-rf", "--one-file-system", partial], check=True)
    started = time.monotonic()
    # debootstrap mounts /proc and /sys in the new root; in a namespace of its own those mounts
    # end with it even when it is interrupted.
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "debootstrap",
         "--variant=minbase", SUITE, partial, mirrors[0]],
        env=ROOT_ENV, capture_output=True, text=True, stdin=subprocess.DEVNULL,
        preexec_fn=die_with_test)
    if result.returncode != 0:
        raise AssertionError(f"debootstrap failed:\n{result.stdout[-4000:]}\n{result.stderr}")
    with open(os.path.join(partial, "etc/apt/sources.list"), "w", encoding="utf-8") as f:
        for uri, suite, components in sources:
            f.write(f"deb {uri} {suite} {' '.join(components)}\n")
    os.rename(partial, root)
    print(f"[{time.monotonic() - started:6.1f} s] debootstrap {SUITE} from {mirrors[0]}",
          flush=True)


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
        self.env = {"PATH": ROOT_ENV["PATH"], "LANG": "C.UTF-8", "DISPLAY": self.display,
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
        command = in_root(root, ["setpriv", "--inh-caps=-all", "--ambient-caps=-all",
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
                for frame in (app.getChildAtIndex(i) for i in range(app.childCount)):
                    if frame.name != TITLE:
                        continue
                    for child in (frame.getChildAtIndex(i) for i in range(frame.childCount)):
                        if child.getRoleName() == "list" and child.childCount:
                            return child.getChildAtIndex(0).name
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
        become_subreaper()
        root = os.path.join(WORK, SUITE)
        os.makedirs(WORK, exist_ok=True)
        if not os.path.isdir(root):
            make_root(root)
        deb = os.path.realpath(DEB)
        with contextlib.ExitStack() as stack:
            stack.callback(lambda: self.assertEqual(mounts_below(root), []))
            # A run that failed midway may have left the package in: take it out first.
            run_in_root(root, "dpkg", "--configure", "-a")
            run_in_root(root, "apt-get", "update", "-q")
            if installed_version(root, "quellmark"):
                run_in_root(root, "apt-get", "purge", "-y", "--autoremove", "quellmark")
            run_in_root(root, "apt-get", "dist-upgrade", "-y", "-q")
            before = file_list(root)

            # Recommends stay out: what the package depends on must be enough.
            run_in_root(root, "apt-get", "install", "-y", "-q", "--no-install-recommends",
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

            run_in_root(root, "apt-get", "purge", "-y", "-q", "--autoremove", "quellmark")
            self.assertIsNone(installed_version(root, "quellmark"))
            after = file_list(root)
            left = sorted(set(after.items()) - set(before.items()))
            gone = sorted(set(before.items()) - set(after.items()))
            self.assertEqual((left, gone), ([], []), "the root differs after purge")

    @staticmethod
    def _purge_when_left(root):
        if installed_version(root, "quellmark"):
            run_in_root(root, "apt-get", "purge", "-y", "-q", "--autoremove", "quellmark",
                        check=False)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: debootstrap, chroot and namespaces need root")
        sys.exit(77)
    unittest.main()
