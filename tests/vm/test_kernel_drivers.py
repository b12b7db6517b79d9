"""The Linux program on the kernel's own serial drivers, in the guest that rig.py boots: ftdi_sio on
QEMU's FTDI adapters, 8250 on its 16550A and cdc_acm on a gadget made here. Each line's far end is
a simulated radio, joined to it by a relay. Adapters are pulled and plugged over QMP (FTDI) or by
removing and loading the gadget (CDC-ACM), while the program runs.

The program gets a private /dev as in every Linux test, whose nodes lead to the guest's own
(mounted again at /run/vm/dev), so that what it opens is the driver's device."""

import glob
import json
import os
import select
import subprocess
import sys
import threading
import time

import harness
from harness import HarnessError
from test_hardware import line_of, set_another_programs_line
from test_link import FF, MIX, ZERO, LinkCase, read_commands, sent_bytes, write_commands

DEV = "/run/vm/dev"
BUSYBOX = "/run/vm/busybox"
G_SERIAL = "/run/vm/g_serial.ko"
NODES = ("ttyS0", "ttyS1", "ttyS2", "ttyS3", "ttyUSB0", "ttyACM0")
# The names the COM rule gives the nodes above, in that order.
COM = {"ttyS0": "COM1", "ttyS1": "COM2", "ttyS2": "COM3", "ttyS3": "COM4", "ttyUSB0": "COM5",
       "ttyACM0": "COM6"}
LATENCY = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"
# Hot-plugging under TCG on a loaded machine takes seconds; these only catch a hang.
PLUG_TIMEOUT = 120.0
BOX_TIMEOUT = 60.0

# Copies bytes both ways between two files (a tty is made raw first) until SIGTERM or until one
# end goes away. Bytes waiting on the far end from an earlier radio are dropped first.
_RELAY = r"""
import os, select, signal, sys, termios, tty
fds = []
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
    except termios.error:
        pass
    fds.append(fd)
while select.select([fds[0]], [], [], 0.2)[0]:
    os.read(fds[0], 4096)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
print("UP", flush=True)
peer = {fds[0]: fds[1], fds[1]: fds[0]}
try:
    while True:
        for fd in select.select(fds, [], [])[0]:
            data = os.read(fd, 4096)
            if data:
                os.write(peer[fd], data)
except OSError:
    pass  # one end went away: the radio stopped or its adapter was pulled
"""


def virtio_port(name):
    for folder in glob.glob("/sys/class/virtio-ports/*"):
        with open(os.path.join(folder, "name"), encoding="ascii") as f:
            if f.read().strip() == name:
                return os.path.join(DEV, os.path.basename(folder))
    raise HarnessError(f"no virtio port {name}")


def adapter(node):
    """(product, serial number) of the USB device behind a tty node, None when it is gone."""
    # The USB device is a few levels above the tty's device: ftdi_sio's port sits below the
    # interface, cdc_acm's tty at the interface.
    usb = os.path.realpath(f"/sys/class/tty/{node}/device")
    while usb.startswith("/sys/devices/") and not os.path.exists(os.path.join(usb, "idVendor")):
        usb = os.path.dirname(usb)
    try:
        with open(os.path.join(usb, "product"), encoding="utf-8") as f:
            product = f.read().strip()
        with open(os.path.join(usb, "serial"), encoding="utf-8") as f:
            return product, f.read().strip()
    except OSError:
        return None


def wait_adapter(node, serial):
    """Waits until the node is the adapter with that serial number (None: until it is gone)."""
    def there():
        found = adapter(node) if os.path.exists(os.path.join(DEV, node)) else None
        return (found and found[1] == serial) if serial else not os.path.exists(
            os.path.join(DEV, node))

    harness.wait_until(there, PLUG_TIMEOUT, message=f"{node} as adapter {serial}")


class Qmp:
    """QEMU's control channel, which the rig leads into the guest as a virtio port."""

    def __init__(self):
        self.fd = os.open(virtio_port("qmp"), os.O_RDWR | os.O_NOCTTY)
        self.pending = b""
        self.events = []
        self.execute("qmp_capabilities")

    def _message(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise HarnessError("QMP: no answer")
            self.pending += os.read(self.fd, 65536)
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        os.write(self.fd, json.dumps({"execute": command, "arguments": arguments}).encode())
        while True:
            message = self._message(PLUG_TIMEOUT)
            if "event" in message:
                self.events.append(message)
            elif "error" in message:
                raise HarnessError(f"QMP {command}: {message['error']}")
            elif "return" in message:
                return message["return"]

    def wait_deleted(self, device):
        def deleted(message):
            return message.get("event") == "DEVICE_DELETED" and \
                message.get("data", {}).get("device") == device

        deadline = time.monotonic() + PLUG_TIMEOUT
        while not any(deleted(m) for m in self.events):
            message = self._message(max(0.1, deadline - time.monotonic()))
            self.events.append(message)


class Line:
    """The far end of one serial line with a simulated radio on it."""

    def __init__(self, far_end):
        self.far_end = far_end
        self.sim = None
        self.relay = None

    def start(self, *args):
        self.stop()
        self.sim = harness.start_sim(*args)
        self.relay = subprocess.Popen([sys.executable, "-c", _RELAY, self.far_end, self.sim.pty],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      preexec_fn=harness.die_with_parent)
        harness.session().helpers.append(self.relay)
        if harness.LineReader(self.relay.stdout).next(30) != "UP":
            raise HarnessError(f"the relay to {self.far_end} did not start")
        return self.sim

    def stop(self):
        """Relay first: the gadget can only go once nothing holds its end."""
        if self.relay is not None:
            harness.stop_process(self.relay)
            self.relay = None
        if self.sim is not None:
            self.sim.stop()


class Ftdi:
    """QEMU's FTDI adapters: each serial number has its own far end, ready at boot."""

    node = "ttyUSB0"

    def __init__(self, qmp):
        self.qmp = qmp
        self.lines = {}

    def line(self, serial):
        if serial not in self.lines:
            self.lines[serial] = Line(virtio_port(serial))
        return self.lines[serial]

    def plug(self, serial):
        self.qmp.execute("device_add", driver="usb-serial", id=f"usb-{serial}", bus="xhci.0",
                         chardev=serial, serial=serial)
        wait_adapter(self.node, serial)
        return self.line(serial)

    def unplug(self, serial):
        self.qmp.execute("device_del", id=f"usb-{serial}")
        self.qmp.wait_deleted(f"usb-{serial}")
        wait_adapter(self.node, None)


class Gadget:
    """A CDC-ACM device made in the guest: its radio sits on the gadget's end, /dev/ttyGS0."""

    node = "ttyACM0"

    def __init__(self):
        self.the_line = None

    def line(self, _serial):
        return self.the_line

    def plug(self, serial):
        subprocess.run([BUSYBOX, "insmod", G_SERIAL, "use_acm=1", f"iSerialNumber={serial}"],
                       check=True, timeout=PLUG_TIMEOUT)
        wait_adapter(self.node, serial)
        harness.wait_until(lambda: os.path.exists(os.path.join(DEV, "ttyGS0")), PLUG_TIMEOUT,
                           message="ttyGS0")
        self.the_line = Line(os.path.join(DEV, "ttyGS0"))
        return self.the_line

    def unplug(self, _serial):
        # Removing the module waits for every descriptor on ttyGS0 to be closed.
        self.the_line.stop()
        subprocess.run([BUSYBOX, "rmmod", "g_serial"], check=True, timeout=PLUG_TIMEOUT)
        wait_adapter(self.node, None)


def dev(node):
    return os.path.join(DEV, node)


class KernelDriverTest(LinkCase):
    """One program for the whole class, started once every device is there (discovery binds each
    COM name at the start); the tests run in the order of their names and build on each other's
    plugging."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.qmp = Qmp()
        cls.ftdi = Ftdi(cls.qmp)
        cls.gadget = Gadget()
        cls.gadget.plug("G7")
        wait_adapter("ttyUSB0", "A1")
        cls.uart = Line(virtio_port("uart"))
        os.makedirs(os.path.dirname(harness.port_link("x")), exist_ok=True)
        for node in NODES:
            os.symlink(dev(node), harness.port_link(node))
        cls.console_line = line_of(dev("ttyS0"))
        cls.app = cls.launch_app_for_class(devices={node: node for node in NODES})
        # The program's settings, as its last completed read left them.
        cls.memory = ZERO

    def wait_until(self, predicate, timeout=10.0, message="condition"):
        # Each look at the window costs the guest many D-Bus round trips under TCG, and the
        # program runs on the same few emulated processors: look less often than on the host.
        return harness.wait_until(predicate, timeout, interval=0.5, message=message)

    def timed_job(self, button, port, what):
        started = time.monotonic()
        message = self.run_job(button, port)
        harness.session().note_time(what, started)
        return message

    def test_1_the_port_list(self):
        for node in ("ttyS2", "ttyS3"):
            with open(f"/sys/class/tty/{node}/type", encoding="ascii") as f:
                self.assertEqual(f.read().strip(), "0", f"{node} has a UART behind it")
        items = self.app.combo()["items"]
        # The console is the next test's.
        self.assertEqual([name for name in items if name != "COM1"], ["COM2", "COM5", "COM6"])
        tips = dict(zip(items, self.app.port_tooltips()))
        self.assertEqual(tips["COM2"], "/dev/ttyS1")
        for node in ("ttyUSB0", "ttyACM0"):
            product, serial = adapter(node)
            tip = tips[COM[node]]
            self.assertTrue(tip.startswith(f"/dev/{node}"), tip)
            self.assertIn(product, tip)
            self.assertIn(serial, tip, "the adapter's serial number")

    def test_2_the_console_is_not_listed_nor_opened(self):
        with open("/proc/consoles", encoding="ascii") as f:
            consoles = [line.split()[0] for line in f]
        self.assertEqual(consoles, ["ttyS0"])
        self.assertNotIn("COM1", self.app.combo()["items"])
        self.assertEqual(line_of(dev("ttyS0")), self.console_line)

    def test_3_read_and_write_on_each_driver(self):
        # (driver, node, its radio's line)
        rows = [("8250", "ttyS1", self.uart), ("ftdi_sio", "ttyUSB0", self.ftdi.line("A1")),
                ("cdc_acm", "ttyACM0", self.gadget.line("G7"))]
        for driver, node, line in rows:
            with self.subTest(driver):
                found = set_another_programs_line(dev(node))
                latency = []
                if driver == "ftdi_sio":
                    with open(LATENCY, encoding="ascii") as f:
                        before = f.read().strip()
                    done = threading.Event()
                    watcher = threading.Thread(target=self.watch_latency, args=(latency, done))
                    watcher.start()
                sim = line.start("--pattern", "mix")
                try:
                    self.assertEqual(self.timed_job("Read TRX", COM[node], f"read on {driver}"),
                                     "TRX reading!")
                finally:
                    if driver == "ftdi_sio":
                        done.set()
                        watcher.join()
                self.assertEqual(sim.commands(), read_commands())
                type(self).memory = MIX
                self.assertEqual(line_of(dev(node)), found, "the line as found")
                if driver == "ftdi_sio":
                    self.assertIn("1", latency, "the latency timer during the read")
                    with open(LATENCY, encoding="ascii") as f:
                        self.assertEqual(f.read().strip(), before, "the latency timer after")
                sim = line.start("--pattern", "zero")
                self.assertEqual(self.timed_job("Write TRX", COM[node], f"write on {driver}"),
                                 "TRX writing!")
                self.assertEqual(sim.commands(), write_commands(MIX))
                self.assertEqual(sim.dump(), MIX)
                self.assertEqual(line_of(dev(node)), found, "the line as found")
                line.stop()

    @staticmethod
    def watch_latency(seen, done):
        while not done.wait(0.1):
            try:
                with open(LATENCY, encoding="ascii") as f:
                    value = f.read().strip()
            except OSError:
                continue
            if not seen or seen[-1] != value:
                seen.append(value)

    def test_4_adapters_pulled_swapped_and_back(self):
        # (driver, the way its adapters come and go, adapter A, adapter B)
        rows = [("ftdi_sio", self.ftdi, "A1", "B2"), ("cdc_acm", self.gadget, "G7", "H8")]
        for driver, family, a, b in rows:
            with self.subTest(driver):
                port = COM[family.node]
                self.pull_during_a_write(family, a, port)
                self.assertEqual(self.timed_job("Read TRX", "COM2", "read after an unplug"),
                                 "TRX reading!", "the next job, on another port")
                self.uart.stop()

                other = family.plug(b).start("--pattern", "ff")
                # The log read before the job: the refusal's box comes at once, and the log is
                # hard to reach over AT-SPI while it opens in the slow guest.
                before = len(self.messages())
                self.start_job("Write TRX", port)
                box = self.app.wait_box(BOX_TIMEOUT, title="Error")
                self.assertEqual((box["text"], box["icon"]), ("Can't open port!", "error"))
                self.assertTrue(self.app.answer_box("OK", box))
                self.assertEqual(self.new_messages(before), [f" Can't open port: {port}"])
                self.assert_idle()
                family.line(b).stop()
                self.assertEqual(other.memory(), FF)
                self.assertEqual(sent_bytes(other), b"", "nothing sent to the other adapter")
                family.unplug(b)

                sim = family.plug(a).start("--pattern", "zero")
                self.assertEqual(self.timed_job("Write TRX", port, "write after a replug"),
                                 "TRX writing!")
                self.assertEqual(sim.dump(), MIX)

    def pull_during_a_write(self, family, serial, port):
        sim = family.line(serial).start("--pattern", "zero")
        self.uart.start("--pattern", "mix")
        self.start_job("Write TRX", port)
        harness.wait_until(lambda: len(sim.commands()) >= 100, BOX_TIMEOUT, interval=0.2,
                           message="a write under way")
        started = time.monotonic()
        family.unplug(serial)
        box = self.app.wait_box(BOX_TIMEOUT, title="Error")
        harness.session().note_time("error box after an unplug", started)
        self.assertIn(box["text"], ("TRX not responding!", "Can't open port!"))
        self.assertEqual(box["icon"], "error")
        self.assertTrue(self.app.answer_box("OK", box))
        self.assert_idle()
        self.assertEqual(self.app.no_box_within(2), True, "a second box")
        family.line(serial).stop()
        self.assertLess(len(sim.commands()), 1024, "the write had ended before the unplug")


if __name__ == "__main__":
    harness.main()
