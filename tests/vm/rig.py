"""The real-kernel rig: boots Debian 12's own kernel in a QEMU guest (TCG) whose root is the host's,
shared read-only, and runs a scenario file there (the first argument, e.g. test_kernel_drivers.py)
with the existing harness, against the kernel's own serial drivers:

  ttyS0    the guest's console (a file here)              8250
  ttyS1    QEMU's 16550A, its far end a virtio port "uart" 8250
  ttyS2/3  Debian's phantom UARTs, no hardware behind them
  ttyUSB0  QEMU's FTDI adapter, serial A1 (far end: virtio port "A1"); a second adapter, serial
           B2, is ready to be plugged in (far end "B2")  ftdi_sio
  ttyACM0  a CDC-ACM gadget the test makes with dummy_hcd + g_serial  cdc_acm
  virtio port "qmp"  QEMU's own control channel (QMP), for plugging adapters in and out

Each far end is a pair of QEMU's own character devices joined by a socket in a private folder
under /tmp: the device's end connects to the virtio port's end when QEMU starts. So the guest holds
both ends of every line, and the simulated radios run in the guest like any other test's.

Environment (set by CMake):
  QM_APP, QM_TRX_SIM   the program and the simulator, run in the guest as they are on the host
  QM_VM_KERNEL_CACHE   where tools/install-deps.sh unpacked the kernel package
  QM_VM_WORK           this test's folder in the build tree: initramfs, console, logs, results
Exit status: the scenario file's in the guest; 1 when the guest could not run it.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import die_with_parent, kill_pids, descendants  # noqa: E402

# The modules the guest loads, with what they need (from the kernel's modules.dep).
MODULES = ("virtio_pci", "virtio_console", "9pnet_virtio", "9p", "xhci_pci", "ftdi_sio",
           "cdc_acm", "dummy_hcd", "usb_f_acm", "g_serial")
# A stuck guest ends here, whatever the test inside is doing: before ctest's own deadline (900 s),
# so that the rig still cleans up.
GUEST_DEADLINE = 840
BUSYBOX = "/bin/busybox"


def fail(message):
    print(f"[vm] FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def kernel_tree():
    cache = os.environ.get("QM_VM_KERNEL_CACHE", "/var/cache/quellmark-vm")
    try:
        with open(os.path.join(cache, "kernel"), encoding="ascii") as f:
            version = f.read().strip()
    except OSError:
        fail(f"no kernel in {cache}: run tools/install-deps.sh as root")
    root = os.path.join(cache, version)
    vmlinuz = os.path.join(root, "boot", f"vmlinuz-{version}")
    if not os.path.isfile(vmlinuz):
        fail(f"{vmlinuz} is missing: run tools/install-deps.sh as root")
    return version, root, vmlinuz


def trimmed_modules(modules_dir):
    """{module file: [its dependencies]} for MODULES and all they need."""
    deps = {}
    with open(os.path.join(modules_dir, "modules.dep"), encoding="ascii") as f:
        for line in f:
            path, _, needs = line.partition(":")
            deps[path] = needs.split()
    by_name = {re.sub(r"[-]", "_", os.path.basename(p)[:-3]): p for p in deps}
    todo = [by_name[m] for m in MODULES]
    chosen = {}
    while todo:
        path = todo.pop()
        if path not in chosen:
            chosen[path] = deps[path]
            todo.extend(deps[path])
    return chosen


def statically_linked(path):
    """Whether the ELF file asks for no program interpreter (no PT_INTERP header)."""
    with open(path, "rb") as f:
        elf = f.read()
    if elf[:5] != b"\x7fELF\x02":
        return False
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    size, count = struct.unpack_from("<HH", elf, 0x36)
    return all(struct.unpack_from("<I", elf, phoff + i * size)[0] != 3 for i in range(count))


def build_initramfs(work, version, root):
    if not os.path.isfile(BUSYBOX) or not statically_linked(BUSYBOX):
        fail(f"{BUSYBOX} must be busybox-static's: run tools/install-deps.sh as root")
    if not shutil.which("cpio"):
        fail("cpio is missing: run tools/install-deps.sh as root")
    stage = os.path.join(work, "initramfs")
    shutil.rmtree(stage, ignore_errors=True)
    modules_in = os.path.join(root, "lib", "modules", version)
    modules_out = os.path.join(stage, "lib", "modules", version)
    chosen = trimmed_modules(modules_in)
    for path in chosen:
        os.makedirs(os.path.dirname(os.path.join(modules_out, path)), exist_ok=True)
        shutil.copyfile(os.path.join(modules_in, path), os.path.join(modules_out, path))
    # busybox's modprobe reads this index only.
    with open(os.path.join(modules_out, "modules.dep"), "w", encoding="ascii") as f:
        for path, needs in sorted(chosen.items()):
            f.write(f"{path}: {' '.join(needs)}\n".replace(": \n", ":\n"))
    os.makedirs(os.path.join(stage, "bin"))
    shutil.copyfile(BUSYBOX, os.path.join(stage, "bin", "busybox"))
    os.chmod(os.path.join(stage, "bin", "busybox"), 0o755)
    os.makedirs(os.path.join(stage, "sbin"))
    # The kernel's own module requests run /sbin/modprobe in this root.
    os.symlink("../bin/busybox", os.path.join(stage, "sbin", "modprobe"))
    shutil.copyfile(os.path.join(HERE, "guest_init.sh"), os.path.join(stage, "init"))
    os.chmod(os.path.join(stage, "init"), 0o755)
    archive = os.path.join(work, "initramfs.cpio")
    files = subprocess.run(["find", "."], cwd=stage, check=True, capture_output=True).stdout
    with open(archive, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=stage, input=files,
                       stdout=out, check=True)
    return archive


def guest_script(results, scenario):
    """The commands the guest runs in the host's root: the scenario, then its logs copied back."""
    guest_work = "/tmp/qm-vm"
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "LANG": "C.UTF-8",
        "PYTHONPATH": os.path.join(HERE, "..", "e2e"),
        "QM_PLATFORM": "linux",
        "QM_APP": os.environ["QM_APP"],
        "QM_TRX_SIM": os.environ["QM_TRX_SIM"],
        "QM_E2E_WORK": guest_work,
    }
    exports = "".join(f"export {k}='{v}'\n" for k, v in env.items())
    # The guest's /tmp and /run are its own: what the test runs from there (a clone under /tmp,
    # say) is bound back in by the guest's init.
    trees = {os.path.realpath(os.path.join(HERE, "..", "..")),
             os.path.dirname(os.path.realpath(env["QM_APP"])),
             os.path.dirname(os.path.realpath(env["QM_TRX_SIM"]))}
    with open(os.path.join(results, "binds"), "w", encoding="utf-8") as f:
        f.writelines(f"{tree}\n" for tree in sorted(trees)
                     if tree.startswith(("/tmp/", "/run/")))
    with open(os.path.join(results, "run.sh"), "w", encoding="utf-8") as f:
        f.write(f"""cd /
{exports}
/usr/bin/python3 -B '{scenario}' >/run/vm/results/test.log 2>&1
echo $? >/run/vm/results/status
mkdir -p /run/vm/results/logs
find {guest_work} -maxdepth 1 -type f \\( -name '*.log' -o -name '*.err' -o -name '*.rec' \\
  -o -name '*.png' \\) -exec cp {{}} /run/vm/results/logs/ \\;
""")


def qemu_command(work, sockets, vmlinuz, initramfs, results):
    def joined(name):
        """A line whose far end is the virtio port `name`: (the device end's chardev id)."""
        path = os.path.join(sockets, name)
        return ["-chardev", f"socket,id={name}-far,path={path},server=on,wait=off",
                "-device", f"virtserialport,chardev={name}-far,name={name}",
                "-chardev", f"socket,id={name},path={path}"]

    return [
        "qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-smp", "2", "-m", "2048",
        "-nodefaults", "-display", "none", "-no-reboot",
        "-kernel", vmlinuz, "-initrd", initramfs,
        "-append", "console=ttyS0 loglevel=4 panic=-1 rdinit=/init no_timer_check",
        "-chardev", f"file,id=console,path={os.path.join(work, 'console.log')}",
        "-serial", "chardev:console",
        "-device", "virtio-serial-pci,id=vser",
        *joined("uart"), "-serial", "chardev:uart",
        *joined("qmp"), "-mon", "chardev=qmp,mode=control",
        "-device", "qemu-xhci,id=xhci",
        *joined("A1"), "-device", "usb-serial,id=usb-A1,bus=xhci.0,chardev=A1,serial=A1",
        *joined("B2"),
        "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap",
        "-virtfs", f"local,path={results},mount_tag=results,security_model=none",
    ]


def main():
    if len(sys.argv) != 2:
        fail("usage: rig.py SCENARIO.py")
    scenario = os.path.abspath(sys.argv[1])
    started = time.monotonic()
    # ctest's deadline and ^C: the cleanup below still runs.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda signum, _frame: sys.exit(128 + signum))
    work = os.environ.get("QM_VM_WORK") or tempfile.mkdtemp(prefix="qm-vm-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if not shutil.which("qemu-system-x86_64"):
        fail("qemu-system-x86_64 is missing: run tools/install-deps.sh as root")
    version, root, vmlinuz = kernel_tree()
    initramfs = build_initramfs(work, version, root)
    results = os.path.join(work, "results")
    os.makedirs(results)
    guest_script(results, scenario)
    # The sockets' paths are length-limited: a short private folder, removed at the end.
    sockets = tempfile.mkdtemp(prefix="qm-vm-", dir="/tmp")
    qemu = None
    try:
        with open(os.path.join(work, "qemu.log"), "wb") as log:
            qemu = subprocess.Popen(qemu_command(work, sockets, vmlinuz, initramfs, results),
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    preexec_fn=die_with_parent)
        # Its own watchdog: the guest never outlives its deadline, whatever runs inside.
        watchdog = threading.Timer(GUEST_DEADLINE, qemu.kill)
        watchdog.daemon = True
        watchdog.start()
        code = qemu.wait()
        watchdog.cancel()
    finally:
        if qemu is not None and qemu.poll() is None:
            qemu.kill()
            qemu.wait()
        kill_pids(descendants(os.getpid()))
        shutil.rmtree(sockets, ignore_errors=True)
    elapsed = time.monotonic() - started
    for name in ("test.log",):
        path = os.path.join(results, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                sys.stdout.write(f.read())
    print(f"[vm] guest ended (QEMU status {code}) after {elapsed:.0f} s; its console, QEMU's log "
          f"and the scenario's logs are in {work}", file=sys.stderr)
    try:
        with open(os.path.join(results, "status"), encoding="ascii") as f:
            status = int(f.read().strip())
    except (OSError, ValueError):
        with open(os.path.join(work, "console.log"), encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read()[-3000:])
        fail("the guest ended without running the scenario (the end of its console is above)")
    sys.exit(status)


if __name__ == "__main__":
    main()
