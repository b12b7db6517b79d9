#!/usr/bin/env python3
"""The Linux program with the Orca screen reader, as a blind user meets it with the keyboard:
what Orca says, read from its debug log, is the oracle. Real X keys drive it; the radio is the
simulator on COM1.

Two ways to run (environment, set by CMake):
  QM_APP       the program, run on this machine with this machine's Orca
  QM_ORCA_ROOT a Debian root (made and prepared here when missing, see debian_root.py) in which
               Orca, speech-dispatcher and the package QM_DEB run instead; QM_ORCA_SUITE names
               its suite
Orca's words differ a little between its versions (Orca 43 says "push button" and "statusbar",
Orca 48 "button" and "status bar"); the patterns below allow for both and for nothing else."""

import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "package"))
import debian_root  # noqa: E402
import harness  # noqa: E402
from linux_driver import role_of  # noqa: E402
import orca_session  # noqa: E402

ROOT = os.environ.get("QM_ORCA_ROOT", "")
SUITE = os.environ.get("QM_ORCA_SUITE", "trixie")
DEB = os.environ.get("QM_DEB", "")
# Orca 48 reads the keyboard map with xkbcomp, which it only recommends.
ROOT_PACKAGES = ["orca", "speech-dispatcher", "speech-dispatcher-espeak-ng", "x11-xkb-utils"]
PRIVATE_DEV = os.path.join(HERE, "..", "..", "tools", "private-dev.sh")
NO_CAPABILITIES = ["setpriv", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all",
                   "--"]

TITLE = "Quellmark 1.0"
STAMP = r"\d\d:\d\d:\d\d"
# Orca's modifier in its desktop layout is Insert: with it, KP_Enter reads the title, and twice
# the status bar.
TITLE_COMMAND = "Insert+KP_Enter"

# What Orca says for each control when Tab brings the focus to it, as one line of text (its
# utterances joined by blanks). The log is heard by its name and its count of entries.
TAB_CYCLE = [
    ("ReadButton", r"Read TRX (push )?button"),
    ("WriteButton", r"Write TRX (push )?button"),
    ("LoadButton", r"Load File (push )?button"),
    ("SaveButton", r"Save File (push )?button"),
    ("PortCombo", r"PORT:.* combo box"),
    ("LogList", r"\bLog\b.*\b[Ll]ist with 1 item\b"),
]


def joined(said):
    return " ".join(said)


class OrcaTestCase(unittest.TestCase):
    """Each test starts Orca and then the program afresh, with the radio on COM1. A fresh Orca
    for each: after an Orca command key, Orca takes the next window activation for a side effect
    of its key grab and does not present the window."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        s = harness.session()
        cls.root = ROOT and cls._prepared_root()
        cls.radio = harness.start_sim(link="COM1")
        cls.binds = os.path.join(s.work, "binds")
        with open(cls.binds, "w", encoding="utf-8") as f:
            f.write(f"/dev/ttyS0 {harness.port_link('COM1')}\n")

    @classmethod
    def _prepared_root(cls):
        root = debian_root.prepared(ROOT, SUITE, ROOT_PACKAGES)
        # The build may have changed the package without changing its version.
        debian_root.run(root, "apt-get", "install", "-y", "-q", "--no-install-recommends",
                        "--reinstall", "/tmp/" + os.path.basename(DEB), deb=os.path.realpath(DEB))
        return root

    @classmethod
    def _wrap(cls, command):
        if not cls.root:
            return command
        # The work folder, and the runtime folder with the buses' and speech's sockets.
        s = harness.session()
        return debian_root.command_in(cls.root, command, shared=f"{s.work}:{s.runtime}",
                                      binds=cls.binds)

    # -- the program

    def launch(self):
        """Starts Orca, then the program as a user does, and waits until Orca has said its
        title."""
        s = harness.session()
        self.orca = orca_session.Orca(self._wrap, self.root)
        self.addCleanup(self.orca.stop)
        self.orca.mark()
        if self.root:
            command = self._wrap(NO_CAPABILITIES + ["/usr/bin/quellmark"])
        else:
            dev = s.next_name("dev")
            os.makedirs(dev)
            nodes = s.next_name("nodes")
            with open(nodes, "w", encoding="utf-8") as f:
                f.write(f"ttyS0 {harness.port_link('COM1')}\n")
            command = [PRIVATE_DEV, dev, "-", nodes, *NO_CAPABILITIES,
                       harness.required_path("QM_APP")]
        with s.log_file("app") as log:
            self.proc = subprocess.Popen(command, env=s.platform.env, cwd=s.work,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         preexec_fn=harness.die_with_parent)
        self.addCleanup(harness.stop_process, self.proc)
        x = s.platform.x

        def active():
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended with {self.proc.returncode}")
            mine = [w for w in x.windows_of(self.proc.pid) if x.title(w) == TITLE]
            return mine and x.active_window() == mine[0] and x.input_focus() == mine[0]

        harness.wait_until(active, 60, message="the program's window active")
        return self.said_after(lambda text: TITLE in text and "item" in text, "the title")

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "60", *keys],
                       env=harness.session().platform.env, check=True, timeout=30)

    def said_after(self, test, what, timeout=60.0):
        """What Orca says from the last mark on, joined, once test(text) holds."""
        return joined(self.orca.wait_said(lambda said: test(joined(said)), what, timeout))

    def press(self, keys, pattern, timeout=60.0):
        """Presses keys (comma-separated) and returns what Orca said, once it matches."""
        self.orca.mark()
        self.key(*keys.split(","))
        said = self.said_after(lambda text: re.search(pattern, text), repr(pattern), timeout)
        self.assertRegex(said, pattern)
        return said

    def _program_accessible(self):
        atspi = harness.session().platform.atspi
        desktop = atspi.Registry.getDesktop(0)
        for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
            if app is not None and app.get_process_id() == self.proc.pid:
                app.set_cache_mask(0)
                return app
        raise AssertionError("the program is not on the accessibility bus")

    def port_descriptions(self):
        """{port: accessible description} of the items of the drop-down's list."""
        todo = [self._program_accessible()]
        while todo:
            acc = todo.pop()
            if role_of(acc) == "combo box":
                items = [c for c in (acc.getChildAtIndex(i) for i in range(acc.childCount))
                         if role_of(c) == "list"][0]
                return {item.name: item.description for item in
                        (items.getChildAtIndex(i) for i in range(items.childCount))}
            todo += [acc.getChildAtIndex(i) for i in range(acc.childCount)]
        return {}

    def focused(self):
        """(role, name) of the program's object with the keyboard focus, read over AT-SPI."""
        focused = harness.session().platform.atspi.STATE_FOCUSED
        todo = [self._program_accessible()]
        while todo:
            acc = todo.pop()
            if acc.getState().contains(focused) and role_of(acc) != "list item":
                return role_of(acc), acc.name
            if role_of(acc) not in ("list", "combo box"):
                todo += [acc.getChildAtIndex(i) for i in range(acc.childCount)]
        return None


class OrcaTest(OrcaTestCase):
    def test_start_says_the_window_and_the_log(self):
        said = self.launch()
        self.assertRegex(said, rf"^{re.escape(TITLE)} frame\b")
        self.assertRegex(said, TAB_CYCLE[-1][1])

    def test_tab_says_every_control_with_name_and_role(self):
        self.launch()
        for _, pattern in TAB_CYCLE:
            with self.subTest(forward=pattern):
                self.press("Tab", pattern)
        for _, pattern in list(reversed(TAB_CYCLE))[1:] + TAB_CYCLE[-1:]:
            with self.subTest(back=pattern):
                self.press("shift+Tab", pattern)

    def test_title_and_status_bar_commands(self):
        self.launch()
        said = self.press(TITLE_COMMAND, re.escape(TITLE))
        self.assertNotIn("status", said)
        said = self.press(f"{TITLE_COMMAND},{TITLE_COMMAND}", r"status ?bar")
        self.assertRegex(said, r"status ?bar\.? Transfer 0 percent")

    def test_error_box_read_in_full_and_its_log_entry_told(self):
        self.launch()
        self.press("Tab", TAB_CYCLE[0][1])
        # No port is picked: the job cannot open one.
        said = self.press("space", r"OK (push )?button")
        self.assertRegex(said, r"alert Error\.? Can't open port!\.? OK (push )?button")
        self.press("Return", rf"{STAMP} Can't open port: ")
        # The job disabled the buttons, which handed the focus to the log.
        self.assertEqual(self.focused(), ("list", "Log"))

    def test_port_picked_with_arrow_keys_is_spoken_once_on_focus(self):
        self.launch()
        for _, pattern in TAB_CYCLE[:5]:
            self.press("Tab", pattern)
        self.press("Down", r"\bCOM1\b")
        self.press("shift+Tab", TAB_CYCLE[3][1])
        self.orca.mark()
        self.key("Tab")
        said = self.orca.wait_said(lambda s: re.search(TAB_CYCLE[4][1], joined(s)), "the port")
        self.assertEqual(len([u for u in said if re.search(r"\bCOM1\b", u)]), 1, said)
        # The device behind the port, which the pointer shows as the item's tooltip.
        self.assertEqual(self.port_descriptions(), {"COM1": "/dev/ttyS0"})

    def test_read_trx_tells_its_end_while_the_focus_stays_on_the_log(self):
        self.launch()
        for _, pattern in TAB_CYCLE[:5]:
            self.press("Tab", pattern)
        # The port's own words are the test above's.
        self.key("Down")
        for _, pattern in list(reversed(TAB_CYCLE[:4])):
            self.press("shift+Tab", pattern)
        # The buttons go disabled, which hands the focus to the log; then the job runs for 15 s.
        self.press("space", r"[Ll]ist with 1 item")
        self.orca.mark()
        said = self.said_after(lambda text: "TRX reading!" in text, "the end of the job", 120)
        self.assertRegex(said, rf"{STAMP}TRX reading!")
        # Told, not focused: nothing else was said, and the focus is where it was.
        self.assertNotRegex(said, r"button|combo box|[Ll]ist with")
        self.assertEqual(self.focused(), ("list", "Log"))


if __name__ == "__main__":
    harness.main()
