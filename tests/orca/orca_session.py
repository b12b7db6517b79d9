"""The Orca screen reader in a test's own session, and what it says.

The session is the e2e harness's (a private Xvfb, session bus, accessibility bus, openbox, HOME and
XDG folders); on top of it this starts speech-dispatcher and Orca, each stopped by its pid at the
end, also on failure. Orca runs either on this machine or chrooted in a Debian root
(debian_root.py), where it meets the same buses and X display.

What Orca says is read from its debug log, where every utterance is a line
    SPEECH OUTPUT: 'text'
written before it goes to the speech server. Setup needs that have nothing to do with the program:
  - Orca writes that log buffered: it runs from a copy of its launcher that opens the log
    line-buffered, so the log keeps up with the events.
  - There is no sound device: speech-dispatcher gets a silent output (libao's "null" driver).
    Without one, Orca 48 hangs after its first sentence.
  - Orca refuses to start while another Orca of the same user runs (it asks pgrep): the tests
    that start Orca run one at a time (a ctest resource lock).
"""

import os
import re
import subprocess
import time

import harness
from harness import HarnessError, die_with_parent

SPEECH = re.compile(r"SPEECH OUTPUT: '(.*?)' ?(\{.*\}|voice=.*)?\s*$")
# The launcher's opening of the debug file, which the copy makes line-buffered.
_DEBUG_OPEN = re.compile(r"open\((\w+\.debug_file), ?(['\"])w\2\)")


def _write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def line_buffered_launcher(launcher_text):
    """The launcher's text with its debug file opened line-buffered."""
    copy, count = _DEBUG_OPEN.subn(r"open(\1, \2w\2, buffering=1)", launcher_text)
    if count != 1:
        raise HarnessError("Orca's launcher does not open its debug file as expected")
    return copy


class Orca:
    """speech-dispatcher and Orca on the session of harness.session().

    wrap: turns a command line into the one that runs it (chrooted in a root, or as it is);
    root: the folder whose /usr/bin/orca is run ("" for this machine's)."""

    def __init__(self, wrap=None, root=""):
        s = harness.session()
        self.session = s
        self.wrap = wrap or (lambda command: command)
        self.env = dict(s.platform.env)
        # The oracle's record, one for each Orca, as Orca names its debug files; not one of the
        # run's own logs, whose size the harness bounds.
        self.log_path = s.next_name("orca-debug") + ".out"
        self.processes = []
        self._seen = 0
        home = self.env["HOME"]
        runtime = self.env["XDG_RUNTIME_DIR"]
        _write(os.path.join(self.env["XDG_CONFIG_HOME"], "speech-dispatcher", "speechd.conf"),
               'AudioOutputMethod "libao"\n')
        _write(os.path.join(home, ".libao"), "default_driver=null\n")
        socket = os.path.join(runtime, "speechd.sock")
        self.env["SPEECHD_ADDRESS"] = "unix_socket:" + socket
        # Its output, which lists every voice of every module at start (a megabyte), goes with
        # its own logs rather than among the run's.
        speechd = os.path.join(s.work, "speechd")
        os.makedirs(speechd, exist_ok=True)
        self._start(["speech-dispatcher", "--run-single", "--timeout", "0", "--log-level", "1",
                     "--communication-method", "unix_socket", "--socket-path", socket,
                     "--log-dir", speechd], os.path.join(speechd, "output.txt"))
        harness.wait_until(lambda: os.path.exists(socket), 60,
                           message="speech-dispatcher's socket")
        with open(os.path.join(root or "/", "usr/bin/orca"), encoding="utf-8") as f:
            launcher = os.path.join(s.work, "orca-launcher.py")
            _write(launcher, line_buffered_launcher(f.read()))
        # The distribution's interpreter, which has Orca's modules.
        self._start(["/usr/bin/python3", launcher, "--debug-file", self.log_path],
                    self.session.next_name("orca") + ".log")
        # Orca is ready once it has said it is on.
        self.wait_said(bool, "its first words", 120)

    def _start(self, command, output):
        with open(output, "wb") as log:
            proc = subprocess.Popen(self.wrap(command), env=self.env, cwd=self.session.work,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    preexec_fn=die_with_parent)
        self.processes.append(proc)
        # The harness stops its helpers by pid when the session ends, also on failure.
        self.session.helpers.append(proc)
        return proc

    def running(self):
        return all(p.poll() is None for p in self.processes)

    def said_so_far(self):
        """Every utterance in the log so far."""
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return [m.group(1) for m in map(SPEECH.search, f) if m]
        except FileNotFoundError:
            return []

    def mark(self):
        """From here on, said_since() returns what follows."""
        self._seen = len(self.said_so_far())

    def said_since(self):
        return self.said_so_far()[self._seen:]

    def wait_said(self, test, what, timeout=60.0, settle=1.0):
        """What Orca said since mark(), once test(utterances) holds and nothing new came for
        settle seconds; fails at the deadline, naming what it heard."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while True:
            said = self.said_since()
            if said != last:
                last, since = said, time.monotonic()
            if test(said) and time.monotonic() - since >= settle:
                return said
            if not self.running():
                raise HarnessError(f"Orca or speech-dispatcher ended; it said {said}")
            if time.monotonic() > deadline:
                raise AssertionError(f"waited {timeout:.0f} s for Orca to say {what}; "
                                     f"it said {said}")
            time.sleep(0.1)

    def stop(self):
        for proc in reversed(self.processes):
            harness.stop_process(proc)
