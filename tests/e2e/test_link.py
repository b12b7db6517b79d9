"""The transceiver link end to end: port discovery, Read TRX and Write TRX against the simulated
radio, every way out of a job, a line that misbehaves, and the controls while a job runs."""

import contextlib
import os
import stat
import subprocess
import time

import harness
from harness import LINUX, NOT_A_PORT

TRANSFER_CONTROLS = ("PortCombo", "ReadButton", "WriteButton", "LoadButton", "SaveButton")
MIX = bytes((a * 7 + 3) % 256 for a in range(1024))
FF = bytes([255]) * 1024
ZERO = bytes(1024)

# A job against the unpaced sim takes a few seconds, a paced one about 15 s.
JOB_TIMEOUT = 120.0


def read_commands(count=1024):
    return [f"XL{1000 + a};" for a in range(count)]


def write_commands(image):
    return [f"XS{1000 + a} {v};" for a, v in enumerate(image)]


def sent_bytes(sim):
    """Every byte the program put on the sim's line, in order."""
    return b"".join(bytes.fromhex(rest) for _, kind, rest in sim.record() if kind == "RX")


def _of_this_session(pid, marker):
    """Whether pid was started for this session (the program, Wine's server): pty numbers are
    reused machine-wide, so another run's process may hold a pty of the same name."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return marker in f.read().split(b"\0")
    except OSError:
        return False


def holds_device(pid, device):
    """Whether the process has the device (an os.stat result) open. A pty's number names it only
    within one devpts instance: another session's container may have a pty of the same number.
    A descriptor is told by the device it leads to: the text of its link depends on the mount
    namespace and root of the process that holds it."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            opened = os.stat(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if stat.S_ISCHR(opened.st_mode) and \
                (opened.st_rdev, opened.st_dev) == (device.st_rdev, device.st_dev):
            return True
    return False


def port_holders(sim):
    """This session's processes other than the sim that hold its pty open, also once the line
    has dropped."""
    marker = f"DISPLAY={harness.session().display}".encode()
    device = os.stat(sim.pty)
    return [int(pid) for pid in filter(str.isdigit, os.listdir("/proc"))
            if int(pid) != sim.pid and _of_this_session(pid, marker) and holds_device(pid, device)]


class LinkCase(harness.QuellmarkTestCase):
    """What the transfer scenarios share: the log without stamps, boxes, the idle state."""

    app = None
    # The pty behind each link: of the rounds' sims, and as the app found them at its start.
    round_devices = None
    app_devices = None

    @contextlib.contextmanager
    def round_sim(self, *args, link="COM1"):
        """A sim for one round of a loop, stopped when the round ends, so the next can link."""
        sim = self.start_sim(*args, link=link)
        self.round_devices = {**(self.round_devices or {}), link: sim.pty_device}
        try:
            yield sim
        finally:
            sim.stop()

    def app_once(self):
        """The app, launched on first use: after the first sim, so that discovery lists it.
        The Linux program keeps a name bound to the device it found at its start. A round's sim
        mostly gets the pty number of the round before, which is the same device; when another
        test took that number meanwhile, the sim is another device, and the app starts again."""
        moved = self.app_devices is not None and any(
            self.round_devices.get(link) != device for link, device in self.app_devices.items())
        if self.app is None or moved:
            if self.app is not None:
                self.app.kill()
            self.app = self.launch_app()
            self.app_devices = dict(self.round_devices or {})
        return self.app

    def transfer_controls_enabled(self):
        enabled = {c["name"]: c["enabled"] for c in self.app.controls()}
        return [enabled[name] for name in TRANSFER_CONTROLS]

    def start_job(self, button, port=None):
        if port is not None:
            self.assertGreaterEqual(self.app.select_port(port), 0, f"{port} is not listed")
        self.assertTrue(self.app.click(button), f"{button} was disabled")

    def await_end(self, before, what, timeout=JOB_TIMEOUT):
        """Waits for the job's log entry and returns it; an error box fails it at once."""
        boxes = []

        def ended():
            boxes[:] = self.app.boxes()
            return boxes or len(self.app.log()) > before

        self.wait_until(ended, timeout, message=f"the end of {what}")
        self.assertEqual([box["text"] for box in boxes], [], f"{what} failed")
        [message] = self.new_messages(before)
        self.assert_idle()
        return message

    def run_job(self, button, port, timeout=JOB_TIMEOUT):
        """A job that must complete; returns its log message."""
        before = len(self.messages())
        self.start_job(button, port)
        return self.await_end(before, f"the {button} job", timeout)

    def expect_error(self, text, timeout=30.0):
        """The job's error box: shown before the entry, while the controls stay locked; closes it
        and returns the entry that follows."""
        before = len(self.messages())
        box = self.app.wait_box(timeout, title="Error")
        self.assertEqual((box["text"], box["icon"]), (text, "error"))
        self.assertEqual([b["text"] for b in box["buttons"]], ["OK"])
        self.assertEqual(len(self.messages()), before, "logged before the box was closed")
        self.assertEqual(self.transfer_controls_enabled(), [False] * 5)
        self.assertTrue(self.app.answer_box("OK", box))
        [message] = self.new_messages(before)
        self.assert_idle()
        return message

    def assert_idle(self):
        self.wait_until(lambda: self.transfer_controls_enabled() == [True] * 5,
                        message="the transfer controls enabled again")
        self.wait_until(lambda: self.app.progress()["value"] == 0, message="progress back at 0")
        self.assertTrue(self.app.enabled("LogList"))

    def settled_commands(self, sim):
        """The commands the sim has parsed once whatever is on its line has gone through: a marker
        written to the line behind it is parsed last, as garbage."""
        def markers(record):
            return [i for i, (_, kind, rest) in enumerate(record)
                    if kind == "BAD" and rest.endswith("23")]

        before = len(markers(sim.record()))
        fd = os.open(sim.pty, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            os.write(fd, b"#")
        finally:
            os.close(fd)
        record = []

        def parsed():
            record[:] = sim.record()
            return len(markers(record)) > before

        self.wait_until(parsed, 30, message="the marker through the line")
        return [rest for _, kind, rest in record[:markers(record)[-1]] if kind == "CMD"]

    def assert_port_released(self, sim):
        self.wait_until(lambda: not port_holders(sim), 10,
                        message=f"the program to close {sim.pty} ({port_holders(sim)})")


class PortDiscoveryTest(LinkCase):
    """Sims on COM2, COM10 and COM100 at start-up: only the first two are listed. COM100 exists,
    but is no candidate name."""

    LINKED_PORTS = ("COM2", "COM10", "COM100")

    def test_lists_com2_then_com10_selects_none_and_sends_nothing(self):
        sims = [self.start_sim(link=name) for name in ("COM2", "COM10", "COM100")]
        self.app = self.launch_app()
        combo = self.app.combo()
        self.assertEqual(combo["items"], ["COM2", "COM10"])
        self.assertEqual((combo["selection"], combo["text"]), (-1, ""))
        self.assertEqual(self.messages(), [" Start program"])
        for sim in sims:
            self.assertEqual([kind for _, kind, _ in sim.record()], [], "nothing on the line")
            self.assert_port_released(sim)


class TransferTest(LinkCase):
    """Each test starts its sims first: discovery lists only what is there at start-up."""

    LINKED_PORTS = ("COM1", "COM2")

    def test_write_right_after_start_up_sends_zero_to_every_address(self):
        sim = self.start_sim("--pattern", "ff", link="COM1")
        self.app = self.launch_app()
        self.assertEqual(self.run_job("Write TRX", "COM1"), "TRX writing!")
        commands = write_commands(ZERO)
        self.assertEqual((commands[0], commands[-1]), ("XS1000 0;", "XS2023 0;"))
        self.assertEqual(sim.commands(), commands)
        self.assertEqual(sent_bytes(sim), "".join(commands).encode("ascii"))
        self.assertEqual(sim.dump(), ZERO)
        self.assert_port_released(sim)

    def test_read_from_one_radio_then_write_into_another(self):
        source = self.start_sim("--pattern", "mix", link="COM1")
        target = self.start_sim("--pattern", "ff", link="COM2")
        self.app = self.launch_app()
        self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
        self.assertEqual(sent_bytes(source), "".join(read_commands()).encode("ascii"))
        self.assert_port_released(source)
        # The second job opens a port afresh.
        self.assertEqual(self.run_job("Write TRX", "COM2"), "TRX writing!")
        self.assertEqual(target.commands(), write_commands(MIX))
        self.assertEqual(target.dump(), MIX)
        self.assertEqual(source.commands(), read_commands(), "the source got nothing more")
        self.assert_port_released(target)

    def test_no_port_or_a_vanished_one_cannot_be_opened(self):
        sim = self.start_sim(link="COM1")
        self.app = self.launch_app()
        for button in ("Read TRX", "Write TRX"):
            with self.subTest(button=button, port="none selected"):
                self.start_job(button)
                self.assertEqual(self.expect_error("Can't open port!"), " Can't open port: ")
        # Listed at start-up, gone since: the entry names it.
        sim.stop()
        self.start_job("Read TRX", "COM1")
        self.assertEqual(self.expect_error("Can't open port!"), " Can't open port: COM1")

    def test_silent_radio_times_out_and_the_port_is_closed_after_the_entry(self):
        sim = self.start_sim("--silent", link="COM1")
        self.app = self.launch_app()
        for button, command in (("Read TRX", "XL1000;"), ("Write TRX", "XS1000 0;")):
            with self.subTest(button=button):
                self.start_job(button, "COM1")
                box = self.app.wait_box(30, title="Error")
                self.assertTrue(port_holders(sim), "the port stays open while the box is up")
                self.assertEqual(box["text"], "TRX not responding!")
                self.assertEqual(self.expect_error("TRX not responding!"), " TRX not responding!")
                self.assert_port_released(sim)
                self.assertEqual(sim.commands()[-1], command)
        self.assertEqual(len(sim.commands()), 2)

    def test_read_stopped_at_600_keeps_the_old_values_from_there_on(self):
        full = self.start_sim("--pattern", "mix", link="COM1")
        partial = self.start_sim("--pattern", "ff", "--stop-at", "600", link="COM2")
        self.app = self.launch_app()
        self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
        self.start_job("Read TRX", "COM2")
        self.app.wait_box(JOB_TIMEOUT, title="Error")
        self.assertEqual(self.app.progress()["value"], 59, "progress when the box showed")
        if harness.PLATFORM == "wine":
            # The bar is repainted a step at a time; what shows must be what a whole repaint
            # shows.
            paint = self.app.progress_paint()
            self.assertEqual(paint["differing"], 0, "bar at 59 against a fresh paint")
            shown = paint["filled_to"] / paint["width"]
        else:
            shown = self.app.progress_shown()
        self.assertAlmostEqual(shown, 0.59, delta=0.03, msg="the bar on the screen")
        self.assertEqual(self.expect_error("TRX not responding!"), " TRX not responding!")
        self.wait_until(lambda: self.app.progress()["value"] == 0, message="progress back at 0")
        if harness.PLATFORM == "wine":
            self.assertEqual(self.app.progress_paint()["differing"], 0,
                             "empty bar against a fresh paint")
        else:
            self.assertEqual(self.app.progress_shown(), 0, "an empty bar on the screen")
        self.assertEqual(partial.commands(), read_commands(601))
        # The image now holds 600 values of the second radio and the first one's tail.
        self.assertEqual(self.run_job("Write TRX", "COM1"), "TRX writing!")
        image = FF[:600] + MIX[600:]
        self.assertEqual(full.commands()[1024:], write_commands(image))
        self.assertEqual(full.dump(), image)

    def test_stray_bytes_before_a_read_are_drained(self):
        for count in (17, 40, 4000):
            with self.subTest(stray=count), \
                    self.round_sim("--pattern", "mix", "--stray", str(count)) as sim:
                self.app_once()
                sim.stray()
                self.wait_until(lambda: sum(len(rest) // 2 for _, kind, rest in sim.record()
                                            if kind == "TX") == count,
                                message=f"{count} stray bytes on the line")
                self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
                # Writing the image back shows what was read.
                self.assertEqual(self.run_job("Write TRX", "COM1"), "TRX writing!")
                self.assertEqual(sim.commands(), read_commands() + write_commands(MIX))

    def test_value_fields_are_read_by_the_number_rule(self):
        rows = [("313233", 123), ("303037", 7), ("202037", 7), ("372020", 7), ("342032", 4),
                ("323535", 255), ("323536", 0), ("393939", 231), ("2D3031", 255),
                ("2B3132", 12), ("244646", 255), ("253131", 3), ("414243", 0), ("310035", 15),
                ("31B233", 1), ("B13233", 0), ("000000", 0), ("FFFFFF", 0)]
        fields = [arg for a, (hex_field, _) in enumerate(rows)
                  for arg in ("--field", f"{a}={hex_field}")]
        sim = self.start_sim("--pattern", "mix", *fields, link="COM1")
        self.app = self.launch_app()
        self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
        self.assertEqual(self.run_job("Write TRX", "COM1"), "TRX writing!")
        image = bytes(stored for _, stored in rows) + MIX[len(rows):]
        written = sim.commands()[1024:]
        for a, (hex_field, stored) in enumerate(rows):
            self.assertEqual(written[a], f"XS{1000 + a} {stored};", f"field {hex_field}")
        self.assertEqual(written, write_commands(image))

    def test_replies_of_the_wrong_length_time_out(self):
        cases = [
            # One byte more in the same write: the count never equals 6.
            (("--extra", "1"), {1}),
            # Garbage after the reply for address 5 lands with it or spoils the next wait.
            (("--flood-at", "5:100"), {6, 7}),
        ]
        for args, commands in cases:
            with self.subTest(args=args), self.round_sim("--pattern", "mix", *args) as sim:
                self.app_once()
                self.start_job("Read TRX", "COM1")
                self.assertEqual(self.expect_error("TRX not responding!"), " TRX not responding!")
                self.assertIn(len(sim.commands()), commands)
                self.assert_port_released(sim)

    def test_line_dropped_mid_read_times_out_and_the_port_no_longer_opens(self):
        sim = self.start_sim("--pattern", "mix", "--drop-at", "300", link="COM1")
        self.app = self.launch_app()
        self.start_job("Read TRX", "COM1")
        self.assertEqual(self.expect_error("TRX not responding!"), " TRX not responding!")
        self.assertEqual(sim.commands(), read_commands(301))
        self.start_job("Read TRX", "COM1")
        self.assertEqual(self.expect_error("Can't open port!"), " Can't open port: COM1")

    def test_closing_the_window_mid_transfer_ends_the_program_at_once(self):
        for button in ("Read TRX", "Write TRX"):
            with self.subTest(button=button), self.round_sim("--paced", "--pattern", "mix") as sim:
                app = self.app = self.launch_app()
                self.start_job(button, "COM1")
                self.wait_until(lambda: app.progress()["value"] >= 5, JOB_TIMEOUT,
                                message="the job under way")
                self.assertEqual(len(app.log()), 1)
                asked = time.monotonic()
                app.close()
                self.assertEqual(app.wait_exit(30), 0)
                self.assertLess(time.monotonic() - asked, 10, "the program did not wait")
                self.assert_port_released(sim)
                sent = self.settled_commands(sim)
                self.assertLess(len(sent), 1024)
                if button == "Write TRX":
                    reached = len(sent)
                    self.assertEqual(sim.dump(), ZERO[:reached] + MIX[reached:])
                self.assertEqual(self.settled_commands(sim), sent, "a command came after the end")

    def test_controls_are_locked_during_a_job_and_real_clicks_do_nothing(self):
        sim = self.start_sim("--paced", "--pattern", "mix", link="COM1")
        self.app = self.launch_app()
        before = len(self.messages())
        self.start_job("Read TRX", "COM1")
        self.wait_until(lambda: self.app.progress()["value"] >= 1, JOB_TIMEOUT,
                        message="the job under way")
        self.assertEqual(self.transfer_controls_enabled(), [False] * 5)
        self.assertTrue(self.app.enabled("LogList"))
        for name in ("WriteButton", "LoadButton", "SaveButton", "ReadButton", "PortCombo"):
            self.app.real_click_control(name)
        self.assertTrue(self.app.no_box_within(1.5), self.app.boxes())
        # Tab skips the five disabled controls: it stays on the log, below whose only entry the
        # click lands.
        self.app.real_click(300, 300)
        self.wait_until(lambda: self.app.focus() == "LogList", 10, message="focus on the log")
        self.app.key("Tab")
        with self.assertRaises(AssertionError, msg="Tab left the log during a job"):
            self.wait_until(lambda: self.app.focus() != "LogList", 1.0, message="focus moved")
        self.assertGreater(self.app.progress()["value"], 0, "the job was still running")
        self.assertEqual(self.await_end(before, "the job"), "TRX reading!")
        self.assertEqual(sim.commands(), read_commands())

    def test_bursts_of_clicks_start_one_job_each(self):
        sim = self.start_sim("--pattern", "mix", link="COM1")
        self.app = self.launch_app()
        self.assertGreaterEqual(self.app.select_port("COM1"), 0)
        # Real clicks queued at once: the ones after the first can reach the dispatcher before the
        # worker has run, so the click itself must lock the controls. The gap is narrow, so it
        # takes a few bursts of five; a double click is the burst a user makes.
        bursts = [(5, 0)] * 5 + [(2, 80)] * 2
        for n, (clicks, gap) in enumerate(bursts):
            before = len(self.messages())
            self.app.click_burst("ReadButton", clicks, gap)
            self.assertEqual(self.await_end(before, f"burst {n}"), "TRX reading!")
        self.assertTrue(self.app.no_box_within(2.0), self.app.boxes())
        self.assertEqual(self.messages()[1:], ["TRX reading!"] * len(bursts))
        self.assertEqual(sim.commands(), read_commands() * len(bursts))


@harness.only(LINUX, "the COM rule maps names to Linux device nodes")
class PortNumberingTest(LinkCase):
    """The COM numbers as the rule gives them: /dev/ttyS<i>, then /dev/ttyUSB<i>, then
    /dev/ttyACM<i>, each series from 0 up to its first missing index, then the nodes beyond such a
    gap. Each node leads to a sim of its own (or is no serial port: taken for a number, not
    listed); tooltips show the node."""

    # nodes (name -> sim or NOT_A_PORT), the list read at start-up, the node each item shows
    CASES = [
        ("no ttyS0: the USB adapters are COM1 and COM2",
         {"ttyUSB0": "usb0", "ttyUSB1": "usb1"}, ["COM1", "COM2"],
         ["/dev/ttyUSB0", "/dev/ttyUSB1"]),
        ("each series after the one before, numbers taken by nodes that are no port",
         {"ttyS0": "s0", "ttyS1": NOT_A_PORT, "ttyUSB0": "usb0", "ttyACM0": NOT_A_PORT,
          "ttyACM1": "acm1"}, ["COM1", "COM3", "COM5"],
         ["/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyACM1"]),
        ("a gap ends Wine's series: ttyS2 behind the missing ttyS1 comes after the others",
         {"ttyS0": "s0", "ttyS2": "s2", "ttyUSB0": "usb0"}, ["COM1", "COM2", "COM3"],
         ["/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyS2"]),
    ]

    def test_the_list_follows_the_nodes_found(self):
        for case, (what, nodes, listed, shown) in enumerate(self.CASES):
            with self.subTest(what):
                # Each case's sims link under names of their own.
                devices = {name: target if target == NOT_A_PORT else f"case{case}-{target}"
                           for name, target in nodes.items()}
                sims = {name: self.start_sim(link=target)
                        for name, target in devices.items() if target != NOT_A_PORT}
                app = self.app = self.launch_app(devices=devices)
                combo = app.combo()
                self.assertEqual(combo["items"], listed)
                self.assertEqual((combo["selection"], combo["text"]), (-1, ""))
                tips = app.port_tooltips()
                self.assertEqual(len(tips), len(shown), tips)
                for tip, node in zip(tips, shown):
                    # The device path first; a USB product name may follow in parentheses.
                    self.assertTrue(tip == node or tip.startswith(node + " ("), (tip, node))
                for sim in sims.values():
                    self.assertEqual([kind for _, kind, _ in sim.record()], [],
                                     "nothing on the line")
                    self.assert_port_released(sim)
                app.kill()
                for sim in sims.values():
                    sim.stop()


@harness.only(LINUX, "Wine does not enforce an exclusive open of a serial device")
class PortHeldTest(LinkCase):
    """Another program holding the port, by each convention Linux programs use: TIOCEXCL on the
    device, an exclusive flock on it, or a UUCP lock file in /run/lock naming a live process."""

    LINKED_PORTS = ("COM1", "COM2")
    HOLDS = ("port-excl", "port-flock", "lock-file")

    def hold(self, how, sim):
        from linux_driver import lock_file, start_holder

        return start_holder(how, lock_file("ttyS0") if how == "lock-file" else sim.pty)

    def test_a_port_held_at_start_up_is_not_listed_even_once_freed(self):
        for how in self.HOLDS:
            with self.subTest(how), self.round_sim(link="COM1") as held, \
                    self.round_sim(link="COM2") as free:
                holder = self.hold(how, held)
                app = self.app = self.launch_app()
                self.assertEqual(app.combo()["items"], ["COM2"])
                holder.release()
                self.assertEqual(app.combo()["items"], ["COM2"], "the list is never rebuilt")
                for sim in (held, free):
                    self.assertEqual(sim.record(), [], "nothing on the line")
                app.kill()

    def test_a_stale_lock_file_does_not_block(self):
        from linux_driver import lock_file

        with self.round_sim("--pattern", "mix", link="COM1") as sim:
            gone = subprocess.Popen(["true"])
            gone.wait()
            with open(lock_file("ttyS0"), "w", encoding="ascii") as f:
                f.write(f"{gone.pid:10d}\n")
            self.app = self.launch_app()
            self.assertEqual(self.app.combo()["items"], ["COM1"])
            self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")
            self.assertEqual(sim.commands(), read_commands())
            self.assertFalse(os.path.exists(lock_file("ttyS0")), "the lock file is gone")

    def test_a_port_held_after_start_up_cannot_be_opened(self):
        with self.round_sim("--pattern", "mix", link="COM1") as sim:
            self.app = self.launch_app()
            for how in self.HOLDS:
                with self.subTest(how):
                    holder = self.hold(how, sim)
                    try:
                        self.start_job("Read TRX", "COM1")
                        self.assertEqual(self.expect_error("Can't open port!"),
                                         " Can't open port: COM1")
                    finally:
                        holder.release()
                    self.assertEqual(sim.commands(), [], "nothing was sent")
            # Free again, the port opens.
            self.assertEqual(self.run_job("Read TRX", "COM1"), "TRX reading!")

    def test_others_find_the_port_held_during_a_job_and_free_after_it(self):
        from linux_driver import lock_file, lock_file_pid, port_state

        with self.round_sim("--silent", link="COM1") as sim:
            self.app = self.launch_app()
            self.start_job("Read TRX", "COM1")
            # The port stays open while the job's error box is up.
            self.app.wait_box(30, title="Error")
            self.assertEqual(port_state(sim.pty), {"excl": True, "flock": True})
            self.assertEqual(lock_file_pid("ttyS0"), self.app.pid)
            for how in self.HOLDS[1:]:
                with self.subTest(how), self.assertRaises(harness.HarnessError):
                    self.hold(how, sim).release()
            self.assertEqual(self.expect_error("TRX not responding!"), " TRX not responding!")
            self.assert_port_released(sim)
            self.assertEqual(port_state(sim.pty), {"excl": False, "flock": False})
            self.assertFalse(os.path.exists(lock_file("ttyS0")), "the lock file is gone")


if __name__ == "__main__":
    harness.main()
