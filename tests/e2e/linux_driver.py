"""The native Linux build: per session a private D-Bus session bus, accessibility bus and window
manager on the session's X display; per launch a private mount namespace whose /dev holds only
what a desktop program needs plus the serial nodes the test wants, with the capabilities dropped
before the program starts, as a user runs it. The window is read and driven over AT-SPI, the way
a screen reader does, and with real X input and X properties where that is what a user meets."""

import contextlib
import errno
import fcntl
import os
import signal
import struct
import subprocess
import sys
import time
import warnings

import harness
import xlib
from harness import NOT_A_PORT, DriverError, HarnessError, die_with_parent, required_path

# The ways a user asks the window to close: the close request as a window manager sends it, the
# close box of the title bar (a real click), Close in the window menu, and Alt+F4.
CLOSE_WAYS = ("request", "close_box", "window_menu", "alt_f4")

_E2E = os.path.dirname(os.path.abspath(__file__))

# Builds the program's /dev (the serial nodes of the test as symbolic links or plain files) with
# the test's lock folder in a mount namespace of its own; as root it then drops root's
# capabilities, so the program meets what a user meets. A normal user's program runs as that user.
_PRIVATE_DEV = os.path.join(_E2E, "..", "..", "tools", "private-dev.sh")
_NO_CAPABILITIES = ("setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
                    "--")


def _observer(trace):
    """strace writing the program's calls to trace.<thread id>, between setpriv and the
    program."""
    if not trace:
        return ()
    return ("strace", "-ff", "-qq", "-o", trace, "-e", "trace=%file,ioctl,flock,close", "--")


def private_dev_command(dev, lock_dir, nodes, exe, trace=None):
    """The command that starts exe with its own /dev; private-dev.sh, setpriv and unshare each
    replace themselves, so its process is the program, or strace with the program as its
    child."""
    drop = _NO_CAPABILITIES if os.geteuid() == 0 else ()
    return [_PRIVATE_DEV, dev, lock_dir, nodes, *drop, *_observer(trace), exe]


def role_of(acc):
    """The accessible's role in the harness's words (ATSPI_ROLE_COMBO_BOX: "combo box"), from its
    constant: the names the platform gives a role (getRoleName, the constant's own name) differ
    between releases where the role is the same."""
    role = acc.getRole()
    # AT-SPI 2.52 (Debian 13) calls ATSPI_ROLE_PUSH_BUTTON, the same value, ATSPI_ROLE_BUTTON.
    if role == type(role).PUSH_BUTTON:
        return "push button"
    return role.value_nick.replace("-", " ")


def layout_for(names):
    """The /dev nodes that make the COM rule give each named port its number: COMn is
    /dev/ttyS<n-1>, linked to the port's port_link, and every lower number a node that is no
    serial port."""
    numbers = sorted(int(name[3:]) for name in names)
    layout = {}
    for n in range(1, (numbers[-1] if numbers else 0) + 1):
        layout[f"ttyS{n - 1}"] = f"COM{n}" if n in numbers else NOT_A_PORT
    return layout


class Platform:
    """The session's buses and window manager."""

    close_ways = CLOSE_WAYS

    def __init__(self, session):
        self.session = session
        self.env = None
        self.bus = None
        self.wm = None
        self.x = None
        self.layout = {}
        self.atspi = None
        self.lock_dir = os.path.join(session.work, "lock")
        self.sanitizer_dir = os.path.join(session.work, "sanitizer")
        self.reported = set()

    # -- the session

    def start(self):
        s = self.session
        started = time.monotonic()
        home = os.path.join(s.work, "home")
        # The buses' and speech's sockets go there.
        runtime = s.runtime
        for folder in (home, self.lock_dir, self.sanitizer_dir):
            os.makedirs(folder, exist_ok=True)
        self.env = dict(
            s.env,
            HOME=home,
            XDG_RUNTIME_DIR=runtime,
            XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"),
            GSETTINGS_BACKEND="memory",
            LANG="C.UTF-8",
        )
        # A plain X session, whatever desktop the tests are started from.
        for name in ("XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                     "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME",
                     "QT_STYLE_OVERRIDE", "SESSION_MANAGER", "LC_ALL"):
            self.env.pop(name, None)
        with s.log_file("dbus") as log:
            self.bus = subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--print-address=1",
                 f"--address=unix:path={runtime}/bus"], env=self.env,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                preexec_fn=die_with_parent)
        address = harness.LineReader(self.bus.stdout).next(30)
        if not address:
            raise HarnessError("dbus-daemon gave no address")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # The accessibility bus starts on the first request for its address.
        with s.log_file("a11y") as log:
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                            "--object-path", "/org/a11y/bus", "--method",
                            "org.a11y.Bus.GetAddress"], env=self.env, stdout=log, stderr=log,
                           check=True, timeout=60)
        self.x = xlib.Display(s.display)
        self._start_window_manager()
        # pyatspi connects on import, to the buses named in this process's environment.
        os.environ.update(DISPLAY=s.display, DBUS_SESSION_BUS_ADDRESS=address,
                          XDG_RUNTIME_DIR=runtime)
        warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")
        import pyatspi  # noqa: E402  (needs the variables above)

        self.atspi = pyatspi
        s.note_time("start buses and window manager", started)

    def _start_window_manager(self):
        s = self.session
        with s.log_file("openbox") as log:
            self.wm = subprocess.Popen(
                ["openbox", "--config-file", os.path.join(_E2E, "openbox-rc.xml")],
                env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=die_with_parent)
        # A window mapped right after the window manager starts may never be managed: map a
        # throwaway one and wait until the window manager lists it.
        harness.wait_until(self.x.wm_running, 30, message="openbox to start")
        # The first key after its start makes openbox reload its key bindings (it is told of a
        # new keyboard): a binding pressed while they are let go and grabbed again reaches the
        # focused window instead. So a harmless key goes first; openbox handles it before it
        # manages the probe window below.
        with s.log_file("xdotool") as log:
            subprocess.run(["xdotool", "key", "shift"], env=self.env, stdout=log, stderr=log,
                           check=True, timeout=30)
        # A map request that comes while openbox still starts up may wait unseen for the next
        # event (seen on a slow virtual machine): another probe is that event.
        probes = []
        try:
            for attempt in range(1, 7):
                with s.log_file("xmessage") as log:
                    probes.append(subprocess.Popen(["xmessage", "-title", "qm-e2e-probe", "probe"],
                                                   env=self.env, stdout=log, stderr=log,
                                                   preexec_fn=die_with_parent))
                try:
                    harness.wait_until(
                        lambda: any(self.x.title(w) == "qm-e2e-probe" for w in
                                    self.x.cardinals(self.x.root, "_NET_CLIENT_LIST") or []),
                        10, message="the window manager to manage a window")
                    break
                except AssertionError:
                    if attempt == 6:
                        raise
        finally:
            for probe in probes:
                harness.stop_process(probe)

    def link_ports(self, names):
        self.layout = layout_for(names)

    def launch(self, timeout, devices=None, trace=None):
        """The program; devices: its /dev serial nodes (node name -> a port_link name, or
        NOT_A_PORT) instead of the layout of the class's LINKED_PORTS; trace: a file where strace
        writes the program's calls on files, ioctls, flock and close (one file per thread,
        trace.<thread id>), as an observer from outside that has the program's own rights."""
        return App(self, timeout, self.layout if devices is None else devices, trace)

    def close(self):
        # The bus launcher, the accessibility bus and its registry, which the bus started, are
        # left to the session's end: they are below this process too.
        if self.bus is not None:
            harness.stop_process(self.bus)
        if self.wm is not None:
            harness.stop_process(self.wm)
        if self.x is not None:
            self.x.close()

    def sanitizer_reports(self):
        if not os.path.isdir(self.sanitizer_dir):
            return []
        return sorted(os.path.join(self.sanitizer_dir, name)
                      for name in os.listdir(self.sanitizer_dir))

    # -- files as the program names them, and another program's hold on them

    def file_name(self, path):
        return path

    def free_check(self, path):
        """What another program can do with the file now: "OPEN n RENAME n DELETE n" (it opens it
        for writing and locks it exclusively, then renames and deletes it)."""
        opened = False
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            fd = -1
        if fd >= 0:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                probe = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
                opened = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK, probe))[0] == \
                    fcntl.F_UNLCK
            except OSError:
                opened = False
            finally:
                os.close(fd)
        renamed = deleted = False
        other = os.path.join(os.path.dirname(path), ".renamed-by-another-program")
        try:
            os.rename(path, other)
            renamed = True
            os.remove(other)
            deleted = True
        except OSError:
            pass
        return f"OPEN {int(opened)} RENAME {int(renamed)} DELETE {int(deleted)}"

    HOLDS = ("flock", "fcntl")

    @contextlib.contextmanager
    def hold_file(self, path, how="flock"):
        """Another program holds the file with an exclusive flock, or a write lock of fcntl, for
        the block's duration."""
        holder = start_holder("file-" + how, path, self.env)
        try:
            yield holder
        finally:
            holder.release()


# ---- another program holding a file or a port --------------------------------------------------

_HOLDER = r"""
import fcntl, os, struct, sys
how, path = sys.argv[1], sys.argv[2]
TIOCEXCL, TIOCNXCL = 0x540C, 0x540D
fd = -1
lock = None
try:
    if how == "lock-file":
        lock = path
        fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"%10d\n" % os.getpid())
        os.close(fd)
        fd = -1
    else:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        if how in ("port-flock", "file-flock"):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        elif how in ("file-fcntl", "port-fcntl"):
            fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
        elif how == "port-excl":
            fcntl.ioctl(fd, TIOCEXCL)
        elif how != "port-open":
            raise SystemExit("unknown hold " + how)
except OSError as error:
    print("FAILED", error.errno, flush=True)
    sys.exit(1)
print("HELD", flush=True)
sys.stdin.read()
if how == "port-excl":
    # The flag outlives this descriptor while the device stays open elsewhere.
    fcntl.ioctl(fd, TIOCNXCL)
if lock:
    os.remove(lock)
"""


class Holder:
    """Another process holding a port or a file until release()."""

    def __init__(self, how, path, env, same_user=False):
        self.how = how
        # As root the program runs without capabilities: a holder of the same user has none.
        rights = _NO_CAPABILITIES if same_user and os.geteuid() == 0 else ()
        self.proc = subprocess.Popen([*rights, sys.executable, "-c", _HOLDER, how, path], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=die_with_parent)
        self.pid = self.proc.pid
        harness.session().helpers.append(self.proc)
        said = self.proc.stdout.readline().strip()
        if said != "HELD":
            self.release()
            raise HarnessError(f"holder {how} {path}: {said!r}")

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                harness.stop_process(self.proc)
        self.proc.stdout.close()


def start_holder(how, path, env=None, same_user=False):
    """how: port-excl (TIOCEXCL set on the device), port-flock (flock LOCK_EX on it), port-fcntl
    (a POSIX write lock on it), port-open (the device merely open), lock-file (path is a UUCP
    lock file written with the holder's live pid), file-flock, file-fcntl. same_user: the holder
    has the program's rights (no capabilities), so the program may read its /proc/PID/fd."""
    return Holder(how, path, env or harness.session().platform.env, same_user)


TIOCEXCL, TIOCNXCL, TIOCGEXCL = 0x540C, 0x540D, 0x80045440


def port_state(device):
    """How another program finds the port: {"excl": TIOCEXCL set, "flock": an exclusive flock
    taken by someone}."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        excl = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            flocked = False
            fcntl.flock(fd, fcntl.LOCK_UN)
        except OSError as error:
            if error.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise
            flocked = True
    finally:
        os.close(fd)
    return {"excl": excl, "flock": flocked}


def lock_file(node):
    """The UUCP lock file of a /dev node as the program and others see it."""
    return os.path.join(harness.session().platform.lock_dir, f"LCK..{node}")


def lock_file_pid(node):
    """The pid in the node's lock file, or None when there is none."""
    try:
        with open(lock_file(node), encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


# ---- the program over AT-SPI --------------------------------------------------------------------

_ICON_HUES = (("error", lambda h: h < 20 or h >= 340), ("warning", lambda h: 30 <= h < 75),
              ("information", lambda h: 180 <= h < 260))


def _classify_icon(pixels, count):
    """The standard icon a square of RGB pixels shows, told by the colour of its saturated part:
    red for the error icon, yellow for the warning, blue for information; "none" when it has
    hardly any colour."""
    hues = []
    for i in range(count):
        r, g, b = pixels[3 * i], pixels[3 * i + 1], pixels[3 * i + 2]
        high, low = max(r, g, b), min(r, g, b)
        if high < 80 or (high - low) < 0.4 * high:
            continue
        if high == r:
            hue = (60 * (g - b) / (high - low)) % 360
        elif high == g:
            hue = 60 * (b - r) / (high - low) + 120
        else:
            hue = 60 * (r - g) / (high - low) + 240
        hues.append(hue)
    if len(hues) < count // 20:
        return "none"
    for name, fits in _ICON_HUES:
        if sum(1 for h in hues if fits(h)) * 2 > len(hues):
            return name
    return "unknown"


class App(harness.RealInput):
    """The native program in its namespace, read and driven from outside."""

    def __init__(self, platform, start_timeout, devices, trace=None):
        s = platform.session
        self.session = s
        self.platform = platform
        self.env = platform.env
        self.x = platform.x
        self.atspi = platform.atspi
        self.devices = dict(devices)
        started = time.monotonic()
        base = s.next_name("ns")
        dev = base + "-dev"
        os.makedirs(dev)
        nodes = base + "-nodes"
        with open(nodes, "w", encoding="utf-8") as f:
            for name, target in self.devices.items():
                # A plain file: it fails the line settings.
                path = "-" if target == NOT_A_PORT else harness.port_link(target)
                f.write(f"{name} {path}\n")
        self.exe = required_path("QM_APP")
        app_env = dict(
            self.env,
            QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
            ASAN_OPTIONS=f"halt_on_error=1:log_path={platform.sanitizer_dir}/asan",
            UBSAN_OPTIONS=f"halt_on_error=1:print_stacktrace=1:"
                          f"log_path={platform.sanitizer_dir}/ubsan",
            # The options the test was registered with (the suppressions), then where reports go.
            TSAN_OPTIONS=":".join(filter(None, (self.env.get("TSAN_OPTIONS"),
                                                f"log_path={platform.sanitizer_dir}/tsan"))),
        )
        self.launched_at = time.time()
        with s.log_file("app") as log:
            self.proc = subprocess.Popen(
                private_dev_command(dev, platform.lock_dir, nodes, self.exe, trace),
                env=app_env, cwd=s.work, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=die_with_parent)
        self.pid = self.proc.pid
        s.apps.append(self)
        self._app = None
        self._window = None
        self.wid = None
        try:
            if trace:
                self.pid = harness.wait_until(self._traced_program, start_timeout, interval=0.01,
                                              message="the program under strace")
            harness.wait_until(self._find, start_timeout, interval=0.02,
                               message="the program's window over AT-SPI")
            harness.wait_until(self._has_first_entry, start_timeout, interval=0.02,
                               message="the first log entry")
            self.wid = harness.wait_until(self._find_x_window, start_timeout,
                                          message="the program's X window")
            # With a window manager the program is usable once its window is the active one and
            # has the keyboard: a key pressed before that reaches nobody, the window manager
            # included.
            harness.wait_until(lambda: self.x.active_window() == self.wid
                               and self.x.input_focus() == self.wid, start_timeout,
                               message="the program's window to become active")
        except (HarnessError, AssertionError):
            self.kill(check=False)
            raise
        self.ready_at = time.time()
        s.note_time("launch app", started)

    def _traced_program(self):
        """The program's pid once strace has started it (the script before it forks too)."""
        # By the file itself: the link's text names it as seen from the program's mount
        # namespace, which under a chroot is not our path for it.
        exe = os.stat(self.exe)
        for pid in harness.descendants(self.proc.pid):
            with contextlib.suppress(OSError):
                found = os.stat(f"/proc/{pid}/exe")
                if (found.st_dev, found.st_ino) == (exe.st_dev, exe.st_ino):
                    return pid
        return None

    # -- AT-SPI plumbing

    def _find(self):
        if self.proc.poll() is not None:
            raise HarnessError(f"the program ended with status {self.proc.returncode} at start")
        try:
            desktop = self.atspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == self.pid:
                    app.set_cache_mask(0)  # every read fresh
                    for child in self._children(app):
                        if child.name == harness.TITLE and self._role(child) in (
                                "frame", "filler", "window"):
                            self._app, self._window = app, child
                            return True
        except Exception:  # noqa: BLE001 - the bus answers once the program has registered
            return False
        return False

    def _has_first_entry(self):
        try:
            return len(self._log_items()) >= 1
        except Exception:  # noqa: BLE001
            return False

    def _find_x_window(self):
        for wid in self.x.windows_of(self.pid):
            if self.x.title(wid) == harness.TITLE:
                return wid
        return None

    @staticmethod
    def _children(acc):
        return [acc.getChildAtIndex(i) for i in range(acc.childCount)]

    @staticmethod
    def _role(acc):
        return role_of(acc)

    def _states(self, acc):
        return acc.getState()

    def _has(self, acc, state):
        return self._states(acc).contains(state)

    def _extents(self, acc):
        e = acc.queryComponent().getExtents(self.atspi.DESKTOP_COORDS)
        return e.x, e.y, e.width, e.height

    def _retry(self, read, what, timeout=10.0):
        """A read over the bus, again while the program is busy answering (a modal loop starting,
        a child being replaced); DriverError at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return read()
            except (HarnessError, AssertionError):
                raise
            except Exception as error:  # noqa: BLE001 - GLib errors of the bus
                if self.proc.poll() is not None:
                    raise DriverError(f"{what}: the program has ended") from error
                if time.monotonic() >= deadline:
                    raise DriverError(f"{what}: {error}") from error
                time.sleep(0.05)

    def _press(self, acc, what, action="Press"):
        """Does the action once, never again on an error: a second press could start a second
        job."""
        def index():
            act = acc.queryAction()
            return next((i for i in range(act.nActions) if act.getName(i) == action), None)

        found = self._retry(index, f"the actions of {what}")
        if found is None:
            raise DriverError(f"{what} offers no {action}")
        try:
            acc.queryAction().doAction(found)
        except Exception as error:  # noqa: BLE001 - GLib errors of the bus
            raise DriverError(f"{action} on {what}: {error}") from error

    # -- the window and its controls

    def running(self):
        return self.proc.poll() is None

    def window(self):
        g = self.x.geometry(self.wid)
        if g is None:
            raise DriverError("the window is gone")
        extents = self.x.cardinals(self.wid, "_NET_FRAME_EXTENTS") or [0, 0, 0, 0]
        left, right, top, bottom = extents
        states = self.x.atoms(self.wid, "_NET_WM_STATE")
        wm_state = self.x.cardinals(self.wid, "WM_STATE")
        width, height = self.x.screen_size()
        return {
            "title": self.x.title(self.wid),
            "client": {"x": g["x"], "y": g["y"], "width": g["width"], "height": g["height"]},
            "frame": {"x": g["x"] - left, "y": g["y"] - top, "width": g["width"] + left + right,
                      "height": g["height"] + top + bottom},
            "screen": {"width": width, "height": height},
            "visible": g["viewable"],
            "minimised": "_NET_WM_STATE_HIDDEN" in states or bool(wm_state and wm_state[0] == 3),
            "maximised": "_NET_WM_STATE_MAXIMIZED_VERT" in states
                         or "_NET_WM_STATE_MAXIMIZED_HORZ" in states,
            "active": self.x.active_window() == self.wid,
            "native": {"frame_extents": extents, "wm_state": states},
        }

    _NAMES = (("StatusBar", "status bar", None), ("ProgressBar", "progress bar", None),
              ("LogList", "list", None), ("ReadButton", "push button", "Read TRX"),
              ("WriteButton", "push button", "Write TRX"),
              ("LoadButton", "push button", "Load File"),
              ("SaveButton", "push button", "Save File"), ("PortCombo", "combo box", None),
              ("PortLabel", "label", "PORT:"))

    def _walk(self):
        """(accessible, parent name) of every control in creation order, parents first. Items of
        lists and the drop-down's own list are the controls' parts, not controls."""
        found = []

        def visit(acc, parent):
            for child in self._children(acc):
                role = self._role(child)
                # The main window's client area holds the controls as the window does; a
                # notification only tells a screen reader what happened.
                if role == "filler" and not child.name:
                    visit(child, parent)
                    continue
                if role == "notification":
                    continue
                found.append((child, parent))
                if role not in ("list", "combo box"):
                    visit(child, id(child))

        visit(self._window, "window")
        return found

    def _name_of(self, acc, role):
        name = acc.name
        for control, control_role, text in self._NAMES:
            if role == control_role and (text is None or name == text):
                return control
        return None

    def _snapshot(self):
        ox, oy, _, _ = self._extents(self._window)
        walked = self._walk()
        names = {}
        out = []
        for acc, parent in walked:
            role = self._role(acc)
            name = self._name_of(acc, role)
            names[id(acc)] = name
            x, y, w, h = self._extents(acc)
            states = self._states(acc)
            out.append({
                "name": name, "role": role, "text": self._text(acc, name),
                "rect": {"left": x - ox, "top": y - oy, "right": x - ox + w,
                         "bottom": y - oy + h, "width": w, "height": h},
                "parent": parent if parent == "window" else names.get(parent),
                "enabled": states.contains(self.atspi.STATE_ENABLED),
                "visible": states.contains(self.atspi.STATE_SHOWING),
                # A list's current item keeps its own focused state: the list's tells.
                "focused": states.contains(self.atspi.STATE_FOCUSED),
                "native": {"accessible": acc},
            })
        return out

    def _text(self, acc, name):
        if name == "PortCombo":
            return self._combo_text(acc)
        if name in ("LogList", "StatusBar", "ProgressBar"):
            return ""
        return acc.name

    def controls(self):
        """Every control of the window in creation order, parents before their children."""
        return self._retry(self._snapshot, "reading the controls")

    def control(self, name):
        found = [c for c in self.controls() if c["name"] == name]
        if len(found) != 1:
            raise HarnessError(f"{len(found)} controls are {name}")
        return found[0]

    def _control_accessible(self, name):
        for acc, _ in self._walk():
            if self._name_of(acc, self._role(acc)) == name:
                return acc
        raise HarnessError(f"no control {name}")

    def enabled(self, name):
        return self._retry(lambda: self._has(self._control_accessible(name),
                                             self.atspi.STATE_ENABLED), f"{name} enabled")

    def focus(self):
        """The name of the control with the keyboard focus, or None."""
        for c in self.controls():
            if c["focused"]:
                return c["name"] if c["name"] else f"{c['role']} {c['text']!r}"
        return None

    def _log_items(self):
        return [item.name for item in self._children(self._control_accessible("LogList"))
                if self._role(item) == "list item"]

    def log(self):
        return self._retry(self._log_items, "reading the log")

    def log_facts(self):
        def read():
            lst = self._control_accessible("LogList")
            items = [i for i in self._children(lst) if self._role(i) == "list item"]
            table = lst.queryTable()
            selected = list(table.getSelectedRows())
            _, top, _, _ = self._extents(lst)
            heights = [self._extents(i)[3] for i in items[:1]]
            first_shown = next((n for n, i in enumerate(items) if self._extents(i)[1] >= top),
                               0)
            return {"items": [i.name for i in items],
                    "selection": selected[0] if selected else -1, "top": first_shown,
                    "item_height": heights[0] if heights else 0, "native": {}}

        return self._retry(read, "reading the log")

    def _popup(self, combo):
        lists = [c for c in self._children(combo) if self._role(c) == "list"]
        if len(lists) != 1:
            raise DriverError("the drop-down has no list of its own")
        return lists[0]

    def _combo_text(self, combo):
        # Nothing selected: the drop-down is announced by its label, and its field is empty.
        return combo.name if self._popup(combo).queryTable().nSelectedRows else ""

    def combo(self):
        def read():
            combo = self._control_accessible("PortCombo")
            popup = self._popup(combo)
            selected = list(popup.queryTable().getSelectedRows())
            return {"items": [i.name for i in self._children(popup)],
                    "selection": selected[0] if selected else -1,
                    "text": combo.name if selected else "", "tooltips": None, "native": {}}

        return self._retry(read, "reading the drop-down")

    def _open_popup(self):
        """Opens the drop-down's list; its items, once they are on the screen."""
        combo, popup = self._retry(lambda: (self._control_accessible("PortCombo"),
                                            self._popup(self._control_accessible("PortCombo"))),
                                   "finding the drop-down")
        self._press(combo, "the drop-down", "ShowMenu")

        def shown():
            # Open, and grown to hold every item (the list may unroll).
            items = self._children(popup)
            if not self._has(popup, self.atspi.STATE_SHOWING):
                return None
            px, py, pw, ph = self._extents(popup)
            for item in items:
                x, y, w, h = self._extents(item)
                # Qt reports an item wider than its list: only its left edge is compared.
                if w <= 0 or not (px <= x < px + pw and py <= y and y + h <= py + ph):
                    return None
            return items

        return harness.wait_until(lambda: self._retry(shown, "the open drop-down"), 10,
                                  message="the drop-down's list on the screen")

    def _item_point(self, item):
        x, y, w, h = self._extents(item)
        return x + min(w // 2, 20), y + h // 2

    def select_port(self, name):
        """Picks the port in the drop-down with a real click on its item; its index."""
        items = self._open_popup()
        names = [i.name for i in items]
        if name not in names:
            self.key("Escape")
            raise DriverError(f"no port {name} among {names}")
        self._pointer_to(*self._item_point(items[names.index(name)]))
        self._xdotool("click", "1")
        harness.wait_until(lambda: self._popup_closed() and self.combo()["text"] == name, 10,
                           message=f"{name} shown in the closed drop-down")
        return self.combo()["selection"]

    def port_tooltips(self):
        """The tooltip of each item of the drop-down, as the pointer resting on it shows it."""
        items = self._open_popup()
        tips = []
        for item in items:
            x, y = self._item_point(item)
            # The list may have opened under a pointer resting on the item already (where the last
            # pick left it), which shows no tooltip: the pointer comes in from outside the list.
            self._pointer_to(x, 0)
            self._pointer_to(x, y)
            tips.append(harness.wait_until(lambda: self._tooltip(), 10,
                                           message=f"the tooltip of {item.name}"))
            # The next item's tooltip must be its own: the pointer leaves the list until this one
            # has gone.
            self._pointer_to(x, 0)
            harness.wait_until(lambda: self._tooltip() is None, 10, message="tooltip gone")
        self.key("Escape")
        harness.wait_until(lambda: self._popup_closed(), 10, message="the drop-down closed")
        return tips

    def _popup_closed(self):
        # The items of a hidden list keep their last states: the list's own tells.
        return self._retry(lambda: not self._has(self._popup(self._control_accessible(
            "PortCombo")), self.atspi.STATE_SHOWING), "reading the drop-down")

    def _tooltip(self):
        """The text of the tooltip on the screen, or None. A tooltip may go while it is read."""
        def read():
            for child in self._children(self._app):
                if self._role(child) == "tool tip" and self._has(child,
                                                                 self.atspi.STATE_SHOWING):
                    return child.name
            return None

        return self._retry(read, "reading the tooltip")

    def progress(self):
        def read():
            value = self._control_accessible("ProgressBar").queryValue()
            return {"value": round(value.currentValue), "minimum": round(value.minimumValue),
                    "maximum": round(value.maximumValue)}

        return self._retry(read, "reading the progress bar")

    def progress_shown(self):
        """How far the filled part of the bar reaches on the screen, 0 to 1: the share of its
        middle row in the colour of the fill."""
        x, y, w, h = self._retry(lambda: self._extents(self._control_accessible("ProgressBar")),
                                 "reading the progress bar")
        row = self._screen_pixels(x, y + h // 2, w, 1)
        filled = 0
        for i in range(w):
            r, g, b = row[3 * i], row[3 * i + 1], row[3 * i + 2]
            high, low = max(r, g, b), min(r, g, b)
            if high > 60 and high - low > 0.3 * high:
                filled += 1
        return filled / w

    def _screen_pixels(self, x, y, w, h):
        """RGB bytes of a rectangle of the screen, row by row."""
        return subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}",
                               "-depth", "8", "rgb:-"], env=self.env, capture_output=True,
                              check=True, timeout=30).stdout

    def click(self, text):
        """Presses the button as a screen reader does; returns whether it was enabled then."""
        def find():
            for acc, _ in self._walk():
                if self._role(acc) == "push button" and acc.name == text:
                    return acc, self._has(acc, self.atspi.STATE_ENABLED)
            raise DriverError(f"no button {text}")

        button, enabled = self._retry(find, f"finding {text}")
        if enabled:
            self._press(button, text)
        return enabled

    # -- Linux only: what a screen reader and the window manager are told

    def accessible_name(self, name):
        return self._retry(lambda: self._control_accessible(name).name, "reading a name")

    def labelled_by(self, name):
        def read():
            labels = []
            for relation in self._control_accessible(name).getRelationSet():
                if relation.getRelationType() == self.atspi.RELATION_LABELLED_BY:
                    labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
            return labels

        return self._retry(read, "reading relations")

    def combo_editable(self):
        combo = self._control_accessible("PortCombo")
        return (self._has(combo, self.atspi.STATE_EDITABLE)
                or any(self._role(c) in ("text", "entry") for c in self._children(combo)))

    def window_manager_hints(self):
        hints = self.x.cardinals(self.wid, "WM_NORMAL_HINTS") or []
        flags = hints[0] if hints else 0
        p_min_size, p_max_size = 16, 32
        motif = self.x.cardinals(self.wid, "_MOTIF_WM_HINTS")
        return {
            "min_size": (hints[5], hints[6]) if flags & p_min_size else None,
            "max_size": (hints[7], hints[8]) if flags & p_max_size else None,
            "allowed_actions": self.x.atoms(self.wid, "_NET_WM_ALLOWED_ACTIONS"),
            "motif": None if not motif else {"flags": motif[0], "functions": motif[1],
                                             "decorations": motif[2]},
            "transient_for": self.x.cardinals(self.wid, "WM_TRANSIENT_FOR"),
        }

    def client_size_after_resize_attempt(self):
        """Asks for a bigger window, as dragging its edge would, and reports the client size once
        the window manager has dealt with the request: it handles requests in order, so a move
        asked for after it and seen done tells."""
        before = self.window()["client"]
        self._xdotool("windowsize", str(self.wid), "800", "600")
        self._xdotool("windowmove", str(self.wid), str(before["x"] + 8), str(before["y"]))
        harness.wait_until(lambda: self.window()["client"]["x"] != before["x"], 10,
                           message="the window manager's answer")
        size = self.window()["client"]
        self._xdotool("windowmove", str(self.wid), str(before["x"]), str(before["y"]))
        harness.wait_until(lambda: self.window()["client"] == before, 10,
                           message="the window back in its place")
        return size["width"], size["height"]

    # -- boxes and dialogs

    def _dialogs(self):
        return [c for c in self._children(self._app)
                if self._role(c) in ("alert", "dialog") and self._has(c, self.atspi.STATE_SHOWING)]

    def _x_window_of(self, acc):
        x, y, w, h = self._extents(acc)
        candidates = [wid for wid in self.x.windows_of(self.pid) if wid != self.wid]
        viewable = []
        for wid in candidates:
            g = self.x.geometry(wid)
            if g and g["viewable"] and not g["override_redirect"]:
                if (g["x"], g["y"], g["width"], g["height"]) == (x, y, w, h):
                    return wid
                viewable.append(wid)
        return viewable[0] if len(viewable) == 1 else None

    def _descend(self, acc):
        for child in self._children(acc):
            yield child
            if self._role(child) not in ("list", "tree", "tree table", "table", "combo box"):
                yield from self._descend(child)

    def _box(self, acc):
        role = self._role(acc)
        parts = list(self._descend(acc))
        buttons = [p for p in parts if self._role(p) == "push button"]
        is_file = any(self._role(p) == "text" and p.name == "File name:" for p in parts)
        wid = self._x_window_of(acc)
        labels = [p.name for p in parts if self._role(p) == "label" and p.name]
        images = [p for p in parts if self._role(p) in ("image", "icon")]
        modal = wid is not None and "_NET_WM_STATE_MODAL" in self.x.atoms(wid, "_NET_WM_STATE")
        transient = self.x.cardinals(wid, "WM_TRANSIENT_FOR") if wid else None
        return {
            "kind": "file" if is_file else "message",
            "title": self.x.title(wid) if wid else None,
            "text": labels[0] if role == "alert" and labels else "",
            "icon": self._icon(images[0]) if role == "alert" and images else "none",
            "buttons": [{"text": b.name, "default": self._has(b, self.atspi.STATE_IS_DEFAULT),
                         "enabled": self._has(b, self.atspi.STATE_ENABLED)}
                        for b in buttons if role == "alert"
                        or self._role(b) == "push button" and b.name in ("Open", "Save",
                                                                         "Cancel")],
            "owned_by_main": bool(transient) and transient[0] == self.wid,
            "modal": modal,
            "main_takes_input": None,
            "rect": dict(zip(("x", "y", "width", "height"), self._extents(acc))),
            "ref": acc,
            "native": {"window": wid, "accessible_name": acc.name},
        }

    def move_box(self, box, x, y):
        """Moves the box's window to x, y of the screen, as dragging its title bar does."""
        wid = box["native"]["window"]
        if wid is None:
            raise DriverError("the box has no window of its own")
        self._xdotool("windowmove", str(wid), str(x), str(y))
        was = (box["rect"]["x"], box["rect"]["y"])
        harness.wait_until(lambda: self._retry(lambda: self._extents(box["ref"])[:2],
                                               "reading the box") != was, 10,
                           message="the box moved")

    def _icon(self, image):
        x, y, w, h = self._extents(image)
        if w <= 0 or h <= 0:
            return "none"
        # A box that has just appeared may not have painted its icon yet.
        deadline = time.monotonic() + 2
        while True:
            shot = self._screen_pixels(x, y, w, h)
            kind = _classify_icon(shot, min(w * h, len(shot) // 3))
            if kind != "none" or time.monotonic() >= deadline:
                return kind
            time.sleep(0.1)

    def boxes(self):
        """The program's visible dialogs (message boxes and file dialogs)."""
        return self._retry(lambda: [self._box(d) for d in self._dialogs()], "reading the boxes")

    def _ready(self, dialog):
        return any(self._role(p) == "push button" and self._has(p, self.atspi.STATE_SHOWING)
                   for p in self._descend(dialog))

    def _wait_dialog(self, title, timeout):
        """A dialog on the screen whose window title (or, for a file dialog, accessible name) is
        title; any when title is empty. It is on the screen once it has its buttons and the
        window manager has mapped its window: the program shows it a moment before that."""
        def found():
            for d in self._dialogs():
                if not self._ready(d):
                    continue
                wid = self._x_window_of(d)
                if wid is not None and (not title or d.name == title
                                        or self.x.title(wid) == title):
                    return d
            return None

        return harness.wait_until(lambda: self._retry(found, "looking for a dialog"), timeout,
                                  interval=0.02, message=f"a dialog titled {title!r}")

    def wait_box(self, timeout=10.0, title=""):
        return self._retry(lambda: self._box(self._wait_dialog(title, timeout)), "reading a box")

    def no_box_within(self, seconds):
        try:
            self._wait_dialog("", seconds)
        except AssertionError:
            return True
        return False

    def _gone(self, dialog, timeout=5.0):
        def gone():
            try:
                return not self._has(dialog, self.atspi.STATE_SHOWING)
            except Exception:  # noqa: BLE001 - the dialog's object is gone with it
                return True

        try:
            harness.wait_until(gone, timeout, interval=0.02, message="the dialog to close")
        except AssertionError:
            return False
        return True

    def _button_in(self, dialog, test, what):
        def find():
            found = next((p for p in self._descend(dialog)
                          if self._role(p) == "push button" and test(p)), None)
            if found is None:
                raise DriverError(f"no button {what}")
            return found

        return self._retry(find, f"finding {what}")

    def answer_box(self, button, box=None):
        """Presses a box's button by its text; True once the box has closed."""
        dialog = box["ref"] if box else self._wait_dialog("", 5)
        self._press(self._button_in(dialog, lambda p: p.name == button, button), button)
        return self._gone(dialog)

    def fill_file_dialog(self, title, path, timeout=10.0):
        """Types path into the dialog's file name and confirms; True once the dialog closed."""
        dialog = self._wait_dialog(title, timeout)

        def fill():
            field = next(p for p in self._descend(dialog)
                         if self._role(p) == "text" and p.name == "File name:")
            # Setting the text again after an error changes nothing.
            field.queryEditableText().setTextContents(path)
            shown = field.queryText().getText(0, -1)
            # The dialog may take the folder of a typed path as its own and keep the name alone.
            folder = next((p.name for p in self._descend(dialog)
                           if self._role(p) == "combo box" and p.name.startswith("/")), None)
            if shown != path and not (shown == os.path.basename(path)
                                      and folder == os.path.dirname(path)):
                raise DriverError(f"file name field shows {shown!r} in {folder!r}")

        self._retry(fill, "filling the file dialog")
        accept = self._button_in(dialog, lambda p: self._has(p, self.atspi.STATE_IS_DEFAULT),
                                 "the dialog's default")
        self._press(accept, "the dialog's default button")
        return self._gone(dialog)

    def cancel_file_dialog(self, title, timeout=10.0):
        dialog = self._wait_dialog(title, timeout)
        self._press(self._button_in(dialog, lambda p: p.name == "Cancel", "Cancel"), "Cancel")
        return self._gone(dialog)

    def dismiss_boxes(self, rounds=5):
        """Closes whatever dialogs are up (Cancel, No or OK first), also those that follow."""
        for _ in range(rounds):
            if not self._dialogs() and self.no_box_within(0.5):
                return
            for box in self.boxes():
                texts = [b["text"] for b in box["buttons"]]
                choice = next((t for t in ("Cancel", "No", "OK") if t in texts),
                              texts[0] if texts else None)
                if choice is not None:
                    self.answer_box(choice, box)

    # -- the window as a whole

    def minimise(self):
        self.x.iconify(self.wid)

    def restore(self):
        self.x.activate(self.wid)

    def close(self, how="request"):
        """Asks the window to close: request (WM_DELETE_WINDOW, what the window manager sends
        for the close box), close_box (a real click on it), window_menu (Close in the window
        menu, opened with Alt+space), alt_f4 (real keys)."""
        if how == "request":
            if not self.x.ask_to_close(self.wid):
                raise DriverError("the close request could not be sent")
        elif how == "close_box":
            self._pointer_to(*self._close_box_point())
            self._xdotool("click", "1")
        elif how == "window_menu":
            shown = self._shown_windows()
            self.key("alt+space")
            harness.wait_until(lambda: self._shown_windows() - shown, 10,
                               message="the window menu")
            # The menu opens with nothing chosen: Up goes round to its last entry, Close.
            self.key("Up", "Return")
        elif how == "alt_f4":
            self.key("alt+F4")
        else:
            raise HarnessError(f"no way to close called {how} on Linux")

    def _shown_windows(self):
        """The windows on the screen (the window manager's menus among them)."""
        shown = set()
        for wid in self.x.children(self.x.root):
            g = self.x.geometry(wid)
            if g and g["viewable"] and g["width"] > 1:
                shown.add(wid)
        return shown

    def _close_box_point(self):
        """The middle of the close button at the right end of the title bar the window manager
        draws (its theme puts nothing to the right of it)."""
        w = self.window()
        left, right, top, _ = w["native"]["frame_extents"]
        del left
        frame = w["frame"]
        return frame["x"] + frame["width"] - right - top // 2 - 2, frame["y"] + top // 2

    def ended_within(self, seconds):
        return harness.ended_within(self.proc, seconds)

    def wait_exit(self, timeout=30.0):
        """The exit status of the program."""
        code = harness.exit_status(self.proc, timeout)
        self._check_reports()
        return code

    def _check_reports(self):
        """A sanitizer report that is new since the last check fails the test at hand."""
        new = [r for r in self.platform.sanitizer_reports() if r not in self.platform.reported]
        if new:
            self.platform.reported.update(new)
            with open(new[0], encoding="utf-8", errors="replace") as f:
                text = f.read(4000)
            raise AssertionError(f"sanitizer report {new[0]}:\n{text}")

    # -- cleanup

    def kill(self, check=True):
        """Ends the program by its process id, whatever state it is in; a sanitizer report it
        left fails the test."""
        # strace lets go of its child when it is stopped, and the child then lives on below this
        # process: the program goes first, and whatever is left of it goes by its pid.
        left = harness.descendants(self.proc.pid) if self.proc.poll() is None else []
        if self.pid != self.proc.pid and self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
            harness.ended_within(self.proc, 5)
        harness.stop_process(self.proc)
        harness.kill_pids([pid for pid in left if os.path.exists(f"/proc/{pid}")])
        if check:
            self._check_reports()
