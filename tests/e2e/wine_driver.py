"""The Windows build under Wine: a private prefix whose COM mapping the tests set, the program
started with wine, and qmdriver.exe (a Win32 console program in the same prefix) reading and
driving its window. Replies are turned into the program's terms here; the Win32 facts stay
available under "native" for the checks that only Windows has."""

import contextlib
import json
import os
import shutil
import subprocess
import time

import harness
from harness import DriverError, HarnessError, LineReader, die_with_parent, required_path

# Named controls: (class, text or None for "the only one of its class").
CONTROLS = {
    "StatusBar": ("msctls_statusbar32", None),
    "ProgressBar": ("msctls_progress32", None),
    "LogList": ("ListBox", None),
    "ReadButton": ("Button", "Read TRX"),
    "WriteButton": ("Button", "Write TRX"),
    "LoadButton": ("Button", "Load File"),
    "SaveButton": ("Button", "Save File"),
    "PortCombo": ("ComboBox", None),
    "PortLabel": ("Static", "PORT:"),
}
ROLES = {"msctls_statusbar32": "status bar", "msctls_progress32": "progress bar",
         "ListBox": "list", "Button": "push button", "ComboBox": "combo box", "Static": "label"}

# The ways a user asks the window to close: the close request itself (what the close box sends),
# Close in the window's system menu, and Alt+F4.
CLOSE_WAYS = ("request", "window_menu", "alt_f4")

REG_PORTS = r"HKLM\Software\Wine\Ports"


def win_path(path):
    """The Wine name of an absolute Linux path: /tmp/x -> Z:\\tmp\\x."""
    path = os.path.abspath(path)
    return "Z:" + path.replace("/", "\\")


def _com_number(name):
    return int(name[3:]) if name.startswith("COM") and name[3:].isdigit() else None


class Platform:
    """The prefix and its port mapping, for the life of the session."""

    close_ways = CLOSE_WAYS

    def __init__(self, session):
        self.session = session
        self.prefix = os.path.join(session.work, "prefix")
        self.ports = None
        self.env = None

    def start(self):
        s = self.session
        self.env = dict(s.env, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Debian 13's Wine aborts ("free(): invalid pointer") whenever TMPDIR is set.
        self.env.pop("TMPDIR", None)
        started = time.monotonic()
        shutil.rmtree(self.prefix, ignore_errors=True)
        with s.log_file("wineboot") as log:
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=log, stderr=log,
                           check=True, timeout=300)
        self._wineserver("-w", timeout=120)
        s.note_time("create prefix", started)

    def _wineserver(self, flag, timeout=60):
        subprocess.run(["wineserver", flag], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=timeout)

    def restart(self):
        """Stops every Wine process of the prefix; the next start boots it afresh."""
        self._wineserver("-k")
        self._wineserver("-w")

    def link_ports(self, names):
        wanted = {name: harness.port_link(name) for name in names}
        if self.ports != wanted:
            self.map_ports(wanted)

    def map_ports(self, mapping):
        """Sets COM1..COM99: the given names to their device paths, every other one to "".
        Names beyond COM99 are set too (they exist, but are no candidates of the program), and
        removed again by the next mapping that lacks them."""
        for app in self.session.apps:
            if app.running():
                raise HarnessError("map_ports while the app runs: the restart would kill it")
        started = time.monotonic()
        numbers = {name: _com_number(name) for name in mapping}
        unknown = [name for name, n in numbers.items() if n is None or n < 1]
        if unknown:
            raise HarnessError(f"not a COM name: {sorted(unknown)}")
        lines = ["REGEDIT4", "", f"[{REG_PORTS.replace('HKLM', 'HKEY_LOCAL_MACHINE')}]"]
        for n in range(1, 100):
            device = mapping.get(f"COM{n}", "")
            lines.append(f'"COM{n}"="{device}"')
        for name, n in sorted(numbers.items()):
            if n > 99:
                lines.append(f'"{name}"="{mapping[name]}"')
        for name in sorted(set(self.ports or {}) - set(mapping)):
            if _com_number(name) > 99:
                lines.append(f'"{name}"=-')
        reg = self.session.next_name("ports") + ".reg"
        with open(reg, "w", encoding="ascii") as f:
            f.write("\r\n".join(lines) + "\r\n")
        with self.session.log_file("regedit") as log:
            subprocess.run(["wine", "regedit", "/S", reg], env=self.env, stdout=log,
                           stderr=log, check=True, timeout=120)
        self.restart()
        self.ports = dict(mapping)
        self.session.note_time("map ports", started)

    def launch(self, timeout, **options):
        if options:
            raise HarnessError(f"no launch options under Wine: {sorted(options)}")
        return App(self, timeout)

    def close(self):
        if self.env is not None:
            try:
                self.restart()
            except (OSError, subprocess.SubprocessError):
                pass
            self._remove_server_dir()

    def _remove_server_dir(self):
        # Debian's wineserver keeps its socket in a folder it makes under /tmp (a short path) and
        # names in the prefix; it leaves that folder behind when it ends, one per prefix.
        try:
            with open(os.path.join(self.prefix, "wineserver"), encoding="ascii") as f:
                name = f.read().strip()
        except OSError:
            return
        if name.startswith("wine-") and os.sep not in name:
            shutil.rmtree(os.path.join("/tmp", name), ignore_errors=True)

    def sanitizer_reports(self):
        return []

    # -- files as the program names them, and another program's hold on them

    def file_name(self, path):
        return win_path(path)

    def _holder(self):
        return os.path.join(os.path.dirname(required_path("QM_DRIVER")), "file_holder.exe")

    def free_check(self, path):
        """What another program can do with the file now: "OPEN n RENAME n DELETE n" (it opens it
        exclusively, renames and deletes it)."""
        done = subprocess.run(["wine", self._holder(), "free", win_path(path)], env=self.env,
                              capture_output=True, text=True, timeout=60)
        return done.stdout.strip()

    HOLDS = ("open",)

    @contextlib.contextmanager
    def hold_file(self, path, how="open"):
        """Another program holds the file open with share mode 0 for the block's duration."""
        if how != "open":
            raise HarnessError(f"no hold {how} under Wine")
        holder = subprocess.Popen(["wine", self._holder(), "hold", win_path(path)],
                                  env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            said = holder.stdout.readline().strip()
            if said != "HELD":
                raise HarnessError(f"file_holder said {said!r}")
            yield
        finally:
            holder.stdin.close()
            try:
                holder.wait(30)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
            holder.stdout.close()


def _rect(r):
    return {k: r[k] for k in ("left", "top", "right", "bottom", "width", "height")}


class App(harness.RealInput):
    """quellmark.exe under Wine, and qmdriver.exe attached to its window."""

    def __init__(self, platform, start_timeout):
        s = platform.session
        self.session = s
        self.platform = platform
        self.env = platform.env
        started = time.monotonic()
        self.launched_at = time.time()
        with s.log_file("app") as log:
            self.proc = subprocess.Popen(["wine", required_path("QM_APP")], env=self.env,
                                         cwd=s.work, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, preexec_fn=die_with_parent)
        with s.log_file("driver") as log:
            self.driver = subprocess.Popen(["wine", required_path("QM_DRIVER")], env=self.env,
                                           cwd=s.work, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=log,
                                           preexec_fn=die_with_parent)
        self._replies = LineReader(self.driver.stdout)
        s.apps.append(self)
        try:
            found = self.call("find_main", harness.TITLE, int(start_timeout * 1000),
                              timeout=start_timeout + 30)
            self.hwnd, self.pid = found["hwnd"], found["pid"]
            # Start-up is over once the first log entry is there; the window is up before its
            # controls are.
            harness.wait_until(self._has_first_entry, start_timeout,
                               message="the first log entry")
        except (HarnessError, AssertionError):
            self.kill()
            raise
        self.ready_at = time.time()
        s.note_time("launch app", started)

    def _has_first_entry(self):
        try:
            return self.call("list")["count"] >= 1
        except DriverError:
            return False

    # -- driver plumbing

    def call(self, command, *args, timeout=30.0):
        """Sends one driver command; returns its reply, raises DriverError on an error reply."""
        fields = [command, *(str(a) for a in args)]
        for field in fields:
            if "\t" in field or "\n" in field:
                raise HarnessError(f"driver field may not hold TAB or newline: {field!r}")
        if self.driver.poll() is not None:
            raise DriverError("the driver has ended")
        self.driver.stdin.write(("\t".join(fields) + "\n").encode("utf-8"))
        self.driver.stdin.flush()
        line = self._replies.next(timeout)
        if line is None:
            raise DriverError(f"the driver ended during {command}")
        reply = json.loads(line)
        if not reply.get("ok"):
            raise DriverError(f"{command}: {reply.get('error')}")
        return reply

    # -- the window and its controls

    def running(self):
        return self.proc.poll() is None

    def window(self):
        w = self.call("window")
        origin = w["client_origin"]
        return {
            "title": w["title"],
            "client": {"x": origin["x"], "y": origin["y"], "width": w["client"]["width"],
                       "height": w["client"]["height"]},
            "frame": {"x": w["rect"]["left"], "y": w["rect"]["top"],
                      "width": w["rect"]["width"], "height": w["rect"]["height"]},
            "screen": w["screen"],
            "visible": w["visible"],
            "minimised": w["iconic"],
            "maximised": w["zoomed"],
            "active": w["foreground"],
            "native": w,
        }

    def _named(self, raw):
        names = {}
        for name, (cls, text) in CONTROLS.items():
            found = [c for c in raw if c["class"] == cls and (text is None or c["text"] == text)]
            if len(found) == 1:
                names[found[0]["hwnd"]] = name
        return names

    def _describe(self, c, names):
        return {"name": names.get(c["hwnd"]), "role": ROLES.get(c["class"], c["class"]),
                "text": c["text"], "rect": _rect(c["rect"]),
                "parent": names.get(c["parent"], "window" if c["parent"] == self.hwnd else None),
                "enabled": c["enabled"], "visible": c["visible"], "native": c}

    def controls(self):
        """Every control of the window in creation order, parents before their children."""
        raw = self.call("controls")["controls"]
        names = self._named(raw)
        return [self._describe(c, names) for c in raw]

    def control(self, name):
        found = [c for c in self.controls() if c["name"] == name]
        if len(found) != 1:
            raise HarnessError(f"{len(found)} controls are {name}")
        return found[0]

    def enabled(self, name):
        return self.control(name)["enabled"]

    def focus(self):
        """The name of the control with the keyboard focus, another control's description, or
        None."""
        focus = self.call("focus")["focus"]
        if focus is None:
            return None
        raw = self.call("controls")["controls"]
        name = self._named(raw).get(focus["hwnd"])
        return name if name is not None else f"{focus['class']} {focus['text']!r}"

    def log_facts(self):
        facts = self.call("list")
        return {"items": facts["items"], "selection": facts["selection"], "top": facts["top"],
                "item_height": facts["item_height"], "native": facts}

    def log(self):
        return self.call("list")["items"]

    def combo(self):
        c = self.call("combo")
        return {"items": c["items"], "selection": c["selection"], "text": c["text"],
                "tooltips": None, "native": c}

    def select_port(self, name):
        """Picks the port in the drop-down; its index."""
        return self.call("combo_select", name)["selection"]

    def progress(self):
        p = self.call("progress")
        return {"value": p["pos"], "minimum": p["low"], "maximum": p["high"]}

    def click(self, text):
        """Clicks the button; returns whether it was enabled at that moment."""
        return self.call("click", text)["enabled"]

    # -- boxes and dialogs

    def _box(self, raw):
        return {"kind": raw["kind"], "title": raw["title"], "text": raw["text"],
                "icon": raw["icon"],
                "buttons": [{"text": b["text"], "default": b["default"],
                             "enabled": b["enabled"]} for b in raw["buttons"]],
                "owned_by_main": raw["owner_is_main"],
                "main_takes_input": raw["main_enabled"],
                "ref": raw["hwnd"], "native": raw}

    def boxes(self):
        """The program's visible dialogs (message boxes and file dialogs)."""
        return [self._box(b) for b in self.call("boxes")["boxes"]]

    def wait_box(self, timeout=10.0, title=""):
        """The first ready dialog of the program (with that title, when given)."""
        return self._box(self.call("wait_box", int(timeout * 1000), title,
                                   timeout=timeout + 30)["box"])

    def no_box_within(self, seconds):
        """True when no dialog of the program shows up for that long."""
        try:
            self.call("wait_box", int(seconds * 1000), "", timeout=seconds + 30)
        except DriverError:
            return True
        return False

    def answer_box(self, button, box=None):
        """Presses a box's button by its text; True once the box has closed."""
        return self.call("answer_box", box["ref"] if box else 0, button)["closed"]

    def fill_file_dialog(self, title, path, timeout=10.0):
        """Types path into the dialog's file name and confirms; True once the dialog closed."""
        return self.call("fill_file", title, path, int(timeout * 1000),
                         timeout=timeout + 30)["closed"]

    def cancel_file_dialog(self, title, timeout=10.0):
        return self.call("cancel_file", title, int(timeout * 1000), timeout=timeout + 30)["closed"]

    def dismiss_boxes(self, rounds=5):
        """Closes whatever dialogs are up (Cancel, No or OK first), also those that follow."""
        for _ in range(rounds):
            if not self.boxes() and self.no_box_within(0.5):
                return
            for box in self.boxes():
                ids = [b["id"] for b in box["native"]["buttons"]]
                choice = next((i for i in (2, 7, 1) if i in ids), ids[0] if ids else None)
                if choice is not None:
                    self.answer_box(str(choice), box)

    # -- the window as a whole

    def minimise(self):
        self.call("syscommand", "minimize")

    def restore(self):
        self.call("syscommand", "restore")

    def close(self, how="request"):
        """Asks the window to close: request (WM_CLOSE, as the close box sends it),
        window_menu (Close in the system menu) or alt_f4 (real keys)."""
        if how == "request":
            self.call("close")
        elif how == "window_menu":
            self.call("syscommand", "close")
        elif how == "alt_f4":
            self.key("alt+F4")
        else:
            raise HarnessError(f"no way to close called {how} under Wine")

    def ended_within(self, seconds):
        return harness.ended_within(self.proc, seconds)

    def wait_exit(self, timeout=30.0):
        """The exit status of the program (wine passes the Windows exit code through)."""
        code = harness.exit_status(self.proc, timeout)
        self._stop_driver()
        return code

    # -- Win32 facts with no counterpart elsewhere

    def adjust_rect(self, style, exstyle, width, height):
        """AdjustWindowRectEx for a client of width x height, as the prefix measures it."""
        return self.call("adjust", style, exstyle, width, height)["rect"]

    def status(self):
        """{"parts": right edges, "field": rect of field 0} of the status bar."""
        return self.call("status")

    def progress_paint(self):
        """{"width", "differing", "filled_to"}: the bar on screen against a fresh paint of it."""
        return self.call("progress_paint")

    def process_stats(self):
        return self.call("process")

    # -- cleanup

    def _stop_driver(self):
        if self.driver.poll() is None:
            try:
                self.driver.stdin.write(b"quit\n")
                self.driver.stdin.flush()
                self.driver.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        harness.stop_process(self.driver)

    def kill(self, check=True):
        """Ends app and driver by their process ids, whatever state they are in."""
        del check  # nothing is reported after the program under Wine
        harness.stop_process(self.proc)
        self._stop_driver()
