"""What real serial hardware does and an ideal pty hides, seen from outside the native program:
adapters unplugged and plugged in while it runs, other programs holding a port, and the order in
which the program sets the line up and gives it back (watched with strace, which has the
program's own rights)."""

import glob
import os
import re
import subprocess
import sys
import termios
import threading

import harness
from hanging_stat_fs import HangingStatFs
from harness import LINUX
from linux_driver import lock_file, lock_file_pid, start_holder
from test_link import (MIX, ZERO, LinkCase, holds_device, read_commands, sent_bytes,
                       write_commands)

RAMP = bytes(a % 256 for a in range(1024))


def line_of(device):
    """The line settings of the device, as every program that opens it meets them."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def set_another_programs_line(device):
    """A line that another program set up for itself: 38400 baud, canonical input with echo,
    hardware and XON/XOFF flow control. Returns it as the device then has it."""
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        line = termios.tcgetattr(fd)
        line[0] |= termios.IXON | termios.ICRNL
        line[2] |= termios.CRTSCTS
        line[3] |= termios.ICANON | termios.ECHO | termios.ISIG
        line[4] = line[5] = termios.B38400
        termios.tcsetattr(fd, termios.TCSANOW, line)
        return termios.tcgetattr(fd)
    finally:
        os.close(fd)


def armed_press(app, text):
    """A call that presses the app's button at once, its lookup done beforehand: the presses of
    two programs then come as close together as their bus allows."""
    button = next(acc for acc, _ in app._walk()
                  if app._role(acc) == "push button" and acc.name == text)
    action = button.queryAction()
    index = next(i for i in range(action.nActions) if action.getName(i) == "Press")
    return lambda: action.doAction(index)


def traced_calls(trace):
    """Every traced thread's calls: {thread id: [lines]}."""
    calls = {}
    for path in glob.glob(trace + ".*"):
        with open(path, encoding="utf-8", errors="replace") as f:
            calls[int(path.rsplit(".", 1)[1])] = f.read().splitlines()
    return calls


OPEN = re.compile(r'^open(at)?\((AT_FDCWD, )?"(?P<path>[^"]*)", (?P<flags>[^,)]*).*\) = '
                  r'(?P<fd>-?\d+)')


def device_opens(lines, paths):
    """The opens of a device among paths in one thread's calls: [(index, descriptor or None)],
    whatever their outcome. A look at the node (O_PATH) opens nothing; the open through
    /proc/self/fd of such a look opens the device it found."""
    looks = set()
    found = []
    for index, line in enumerate(lines):
        m = OPEN.match(line)
        closed = re.match(r"^close\((\d+)\)", line)
        if closed:
            looks.discard(closed[1])
        if not m:
            continue
        fd = m["fd"] if not m["fd"].startswith("-") else None
        if m["path"] in paths and "O_PATH" in m["flags"]:
            if fd is not None:
                looks.add(fd)
        elif m["path"] in paths or m["path"].removeprefix("/proc/self/fd/") in looks:
            found.append((index, fd))
    return found


def opens_of(trace, paths):
    """The program's opens of the device at one of the paths, whatever their outcome."""
    return [lines[index] for lines in traced_calls(trace).values()
            for index, _ in device_opens(lines, paths)]


def device_sessions(trace, path):
    """Each open of path that ended in a close on the same thread, in the order of the threads'
    ids: [(call, arguments after the descriptor)] from the open to the close."""
    found = []
    for _, lines in sorted(traced_calls(trace).items()):
        starts = {index: fd for index, fd in device_opens(lines, (path,)) if fd is not None}
        fd = None
        session = []
        for index, line in enumerate(lines):
            if index in starts:
                fd, session = starts[index], [("open", "")]
                continue
            if fd is None:
                continue
            call = re.match(r"^(ioctl|flock|close)\(" + fd + r"(?:, (.*))?\)\s+= ", line)
            if call:
                session.append((call[1], call[2] or ""))
                if call[1] == "close":
                    found.append(session)
                    fd = None
    return found


@harness.only(LINUX, "device nodes, unplugging and device numbers are the Linux build's")
class HotPlugTest(LinkCase):
    """Radio A on /dev/ttyUSB0 and radio B on /dev/ttyACM0 are COM1 and COM2. A's adapter is
    pulled while the program runs: its node goes (its link no longer leads anywhere), and a job on
    COM1 must not reach B, which the old numbering of every open would have made COM1."""

    def replug(self, name, pty):
        """The node of port_link(name) now leads to pty; None: the node is gone."""
        link = harness.port_link(name)
        if os.path.lexists(link):
            os.remove(link)
        if pty is not None:
            os.symlink(pty, link)

    def test_a_name_stays_with_its_device_when_adapters_come_and_go(self):
        radio_a = self.start_sim("--pattern", "mix", link="A")
        radio_b = self.start_sim("--pattern", "ramp", link="B")
        stranger = self.start_sim("--pattern", "ff", link="C")
        app = self.app = self.launch_app(devices={"ttyUSB0": "A", "ttyACM0": "B"})
        self.assertEqual(app.combo()["items"], ["COM1", "COM2"])
        self.assertEqual(app.port_tooltips(), ["/dev/ttyUSB0", "/dev/ttyACM0"])

        # (what becomes of A's node, what Write TRX on COM1 then gives)
        rows = [
            ("unplugged: the node is gone", None, "Can't open port!"),
            ("another adapter under the same name", stranger.pty, "Can't open port!"),
            ("the same adapter back", radio_a.pty, None),
        ]
        for what, pty, error in rows:
            with self.subTest(what):
                self.replug("A", pty)
                if error:
                    self.start_job("Write TRX", "COM1")
                    self.assertEqual(self.expect_error(error), " Can't open port: COM1")
                else:
                    self.assertEqual(self.run_job("Write TRX", "COM1"), "TRX writing!")
                for sim, image in ((radio_b, RAMP), (stranger, bytes([255]) * 1024)):
                    self.assertEqual(sim.dump(), image, "memory byte for byte unchanged")
                    self.assertEqual(sent_bytes(sim), b"", "nothing received")
        self.assertEqual(radio_a.commands(), write_commands(ZERO))
        self.assertEqual(radio_a.dump(), ZERO)
        self.assertEqual(app.port_tooltips(), ["/dev/ttyUSB0", "/dev/ttyACM0"])

    def test_an_adapter_replugged_while_its_old_node_was_held_gets_a_name(self):
        # The kernel named it ttyUSB1: ttyUSB0 was still held when it came back.
        radio = self.start_sim("--pattern", "mix", link="replugged")
        app = self.app = self.launch_app(devices={"ttyUSB1": "replugged"})
        self.assertEqual(app.combo()["items"], ["COM1"])
        self.assertEqual(app.port_tooltips(), ["/dev/ttyUSB1"])
        self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
        self.assertEqual(radio.commands(), read_commands())


@harness.only(LINUX, "Linux programs hold a port by conventions Windows does not have")
class HolderTest(LinkCase):
    """Another program of the same user holds the port by one convention each. A held port is
    never opened, at start or for a job (seen in the program's strace), so its modem lines and
    line settings stay the holder's; a stale lock file holds nothing."""

    # (convention, held: True for a live holder)
    HOLDERS = [("port-flock", True), ("port-fcntl", True), ("port-open", True),
               ("lock-file", True), ("stale lock-file", False)]

    def hold(self, how, sim):
        if how == "stale lock-file":
            gone = subprocess.Popen(["true"])
            gone.wait()
            with open(lock_file("ttyUSB0"), "w", encoding="ascii") as f:
                f.write(f"{gone.pid:10d}\n")
            return None
        path = lock_file("ttyUSB0") if how == "lock-file" else sim.pty
        return start_holder(how, path, same_user=True)

    def launch_traced(self):
        trace = harness.session().next_name("strace")
        app = self.app = self.launch_app(devices={"ttyUSB0": "held"}, trace=trace)
        return app, trace

    def test_a_port_held_at_start_is_neither_listed_nor_opened(self):
        for how, held in self.HOLDERS:
            with self.subTest(how), self.round_sim("--pattern", "mix", link="held") as sim:
                line = set_another_programs_line(sim.pty)
                holder = self.hold(how, sim)
                try:
                    app, trace = self.launch_traced()
                    self.assertEqual(app.combo()["items"], ["COM1"] if not held else [])
                    if held:
                        # With nothing to pick, a job has no port to open.
                        self.start_job("Read TRX")
                        self.assertEqual(self.expect_error("Can't open port!"),
                                         " Can't open port: ")
                        self.assertEqual(opens_of(trace, ("/dev/ttyUSB0", sim.pty)), [])
                    else:
                        self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
                        self.assertFalse(os.path.exists(lock_file("ttyUSB0")))
                    self.assertEqual(line_of(sim.pty), line, "the line as the holder set it")
                    app.kill()
                finally:
                    if holder:
                        holder.release()
                self.assertEqual(sim.commands(), read_commands() if not held else [])

    def test_a_port_held_after_start_is_not_opened_for_a_job(self):
        for how, held in self.HOLDERS:
            if not held:
                continue
            with self.subTest(how), self.round_sim("--pattern", "mix", link="held") as sim:
                app, trace = self.launch_traced()
                self.assertEqual(app.combo()["items"], ["COM1"])
                line = set_another_programs_line(sim.pty)
                opened_at_start = len(opens_of(trace, ("/dev/ttyUSB0", sim.pty)))
                holder = self.hold(how, sim)
                try:
                    self.start_job("Write TRX", "COM1")
                    self.assertEqual(self.expect_error("Can't open port!"),
                                     " Can't open port: COM1")
                    self.assertEqual(len(opens_of(trace, ("/dev/ttyUSB0", sim.pty))),
                                     opened_at_start, "opened for the job")
                    self.assertEqual(line_of(sim.pty), line, "the line as the holder set it")
                finally:
                    holder.release()
                self.assertEqual(sim.commands(), [])
                self.assertEqual(sim.dump(), MIX)
                app.kill()


@harness.only(LINUX, "the system calls are the Linux build's")
class LineOrderTest(LinkCase):
    """The calls on the port's descriptor during a job, in order. A real serial device raises RTS
    when a speed is set on a line left at B0, so RTS is cleared after the last change of the line
    settings; the driver is asked for low latency (FTDI adapters hold replies for 16 ms without
    it); and the line settings found at open go back before the close. A pty refuses the modem
    line and serial flag ioctls: the calls are made all the same, and their order is what counts
    here."""

    TCSETS = re.compile(r"^(SNDCTL_TMR_START or )?TCSETS[WF]?, ")

    def test_rts_off_after_the_last_line_change_and_the_line_back_before_close(self):
        with self.round_sim("--silent", link="ordered") as sim:
            found = set_another_programs_line(sim.pty)
            trace = harness.session().next_name("strace")
            self.app = self.launch_app(devices={"ttyUSB0": "ordered"}, trace=trace)
            self.start_job("Read TRX", "COM1")
            self.assertEqual(self.expect_error("TRX not responding!"), " TRX not responding!")
            self.assert_port_released(sim)
            sessions = device_sessions(trace, "/dev/ttyUSB0")
            # Discovery's, on the main thread, then the job's.
            self.assertEqual(len(sessions), 2, sessions)
            for what, calls in zip(("discovery", "job"), sessions):
                with self.subTest(what):
                    self.check_session(calls)
            self.assertEqual(line_of(sim.pty), found)

    def check_session(self, calls):
        def where(test):
            return [i for i, (call, args) in enumerate(calls) if call == "ioctl" and test(args)]

        names = [f"{call} {args.split(',')[0]}".strip() for call, args in calls]
        # For the messages: a run of the same call shown once.
        shown = [name for i, name in enumerate(names) if i == 0 or names[i - 1] != name]
        line_changes = where(self.TCSETS.match)
        rts_off = where(lambda args: args.startswith("TIOCMBIC, [TIOCM_RTS]"))
        serial_flags = where(lambda args: args.startswith("TIOCGSERIAL"))
        counts = where(lambda args: args.startswith("FIONREAD"))
        # The job's own line changes, and at the end the line as it was found.
        self.assertGreaterEqual(len(line_changes), 2, shown)
        *setup, restore = line_changes
        self.assertTrue(rts_off, shown)
        self.assertGreater(rts_off[0], setup[-1], f"RTS cleared before the line was set: {shown}")
        self.assertLess(rts_off[-1], restore, shown)
        self.assertTrue(serial_flags, f"low latency never asked for: {shown}")
        self.assertLess(serial_flags[0], setup[0], shown)
        if counts:
            self.assertGreater(counts[0], rts_off[-1], shown)
            self.assertGreater(restore, counts[-1], shown)
        saved = next(args for call, args in calls if args.startswith("TCGETS"))
        self.assertEqual(calls[restore][1].split(", ", 1)[1], saved.split(", ", 1)[1])
        self.assertIn("ioctl TIOCNXCL", names[restore + 1:])
        self.assertEqual(names[-1], "close")

@harness.only(LINUX, "the search for a port's holders through /proc is the Linux build's")
class HungMountTest(LinkCase):
    """Another program of the user holds a file on a mount that no longer answers (a hung NFS
    server, a stuck FUSE file system): every stat of that file waits for good, and cannot even be
    killed. The program's search for the holders of its ports, at start and at a job's open, must
    not wait with it: the window and its port list come as always, and the job runs."""

    LAUNCH_DEADLINE = 60.0

    def test_a_file_held_on_a_hung_mount_delays_neither_the_start_nor_a_job(self):
        # A normal user's program gets its /dev in a user namespace of its own, from where the
        # kernel shows it no other process's descriptors: it could not wait on the file anyway.
        if os.geteuid() != 0:
            self.skipTest("only root's program sees another process's descriptors here")
        self.start_sim("--pattern", "mix", link="radio")
        with HangingStatFs(lifetime=600) as fs:
            holder = start_holder("port-open", fs.path, same_user=True)
            probe = subprocess.Popen([sys.executable, "-c", "import os, sys; os.stat(sys.argv[1])",
                                      fs.path], stderr=subprocess.DEVNULL,
                                     preexec_fn=harness.die_with_parent)
            harness.session().helpers.append(probe)
            try:
                self.wait_until(lambda: probe.pid in fs.waiting(0.5), 30,
                                message="a stat of the held file to wait on the mount")
                # A launch that fails kills the program, which waits for good while it hangs in a
                # stat: the file system then ends a while after the deadline, and frees it. A
                # wait anywhere else ends when the block does.
                rescue = threading.Timer(self.LAUNCH_DEADLINE + 20, fs.end)
                rescue.start()
                try:
                    app = self.app = self.launch_app(self.LAUNCH_DEADLINE,
                                                     devices={"ttyUSB0": "radio"})
                finally:
                    rescue.cancel()
                self.assertTrue(fs.running(), "the mount stopped hanging before the start ended")
                self.assertEqual(app.combo()["items"], ["COM1"])
                self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
                self.assertTrue(fs.running())
                self.assertNotIn(app.pid, fs.waiting(), "the program stat'ed the held file")
                self.assertIsNone(probe.poll(), "the probe's stat still waits")
            finally:
                holder.release()
        self.assertNotEqual(probe.wait(30), 0, "the probe's stat failed once the mount was gone")

@harness.only(LINUX, "lock files in /run/lock are the Linux build's")
class RaceTest(LinkCase):
    """Two instances of the program list the same port, and Read TRX is pressed in both at the
    same moment, round after round: exactly one gets the port (its job runs against a silent
    radio, so it keeps the port while its error box is up), the other finds it taken and sends
    nothing, the lock file names the winner for as long as it holds the port, and the lock folder
    is empty once both are done."""

    ROUNDS = 20

    def test_two_programs_pressing_read_at_once_one_gets_the_port(self):
        sim = self.start_sim("--silent", link="radio")
        apps = []
        for _ in range(2):
            app = self.launch_app(devices={"ttyUSB0": "radio"})
            self.assertEqual(app.combo()["items"], ["COM1"])
            self.assertGreaterEqual(app.select_port("COM1"), 0)
            apps.append(app)
        lock_dir = harness.session().platform.lock_dir
        # A failed round leaves boxes up: the rounds after it would only repeat the failure.
        for round_ in range(self.ROUNDS):
            # Each gets to go first in turn.
            pair = apps if round_ % 2 == 0 else apps[::-1]
            for press in [armed_press(app, "Read TRX") for app in pair]:
                press()
            texts = {app.pid: app.wait_box(30, title="Error")["text"] for app in apps}
            what = f"round {round_ + 1}: {texts}"
            self.assertEqual(sorted(texts.values()),
                             ["Can't open port!", "TRX not responding!"], what)
            winner = next(app for app in apps if texts[app.pid] == "TRX not responding!")
            loser = next(app for app in apps if app is not winner)
            self.assertEqual([holds_device(app.pid, os.stat(sim.pty)) for app in (winner, loser)], [True, False],
                             what)
            self.assertEqual(sorted(os.listdir(lock_dir)), ["LCK..ttyUSB0"], what)
            self.assertEqual(lock_file_pid("ttyUSB0"), winner.pid, what)
            for app, entry in ((loser, " Can't open port: COM1"),
                               (winner, " TRX not responding!")):
                self.app = app
                self.assertEqual(self.expect_error(texts[app.pid]), entry, what)
            self.wait_until(lambda: not any(holds_device(app.pid, os.stat(sim.pty)) for app in apps),
                            message=f"{what}: the port closed")
            self.assertEqual(os.listdir(lock_dir), [], f"{what}: left in the lock folder")
            self.assertEqual(sim.commands(), ["XL1000;"] * (round_ + 1),
                             f"{what}: one job's command a round")

if __name__ == "__main__":
    harness.main()
