"""A one-file FUSE file system whose file can be opened but never answers a stat: the file of a
hung network or FUSE mount, as another program may hold it open.

Its lookups, opens and closes are answered; a getattr of the file is read and never answered, so
every stat of it waits, unkillable, for as long as the file system runs, and the file system says
which process it left waiting. It runs in a process of its own, mounted with fusermount3 (as a
normal user and as root alike). Leaving the block kills it by its pid, which aborts the connection
(each waiting stat then fails at once), and unmounts it lazily. It also ends by itself after its
lifetime, so that a test whose program waits on it fails at a deadline instead of hanging.

As a script: hanging_stat_fs.py MOUNT_DIR FILE_NAME LIFETIME mounts, prints MOUNTED, then
"WAITING <pid>" for each stat it leaves waiting (pid: the process of the thread that asked).
"""

import array
import errno
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile

import harness
from failing_read_fs import (ATTR, DESTROY, FLUSH, FORGET, BATCH_FORGET, GETATTR, IN_HEADER, INIT,
                             LOOKUP, OPEN, OPENDIR, OUT_HEADER, READDIR, RELEASE, RELEASEDIR,
                             STATFS)

INTERRUPT = 36
# An interrupt answered with an error would tell the kernel to send none again.
NO_REPLY = {FORGET, BATCH_FORGET, INTERRUPT}
ROOT, FILE = 1, 2


def _attr(node):
    uid, gid = os.getuid(), os.getgid()
    if node == ROOT:
        mode, links = stat.S_IFDIR | 0o755, 2
    else:
        mode, links = stat.S_IFREG | 0o644, 1
    return ATTR.pack(node, 0, 0, 0, 0, 0, 0, 0, 0, mode, links, uid, gid, 0, 4096, 0)


def _answer(name, opcode, node, body):
    """(error, payload) for one request; None: it is never answered."""
    if opcode == INIT:
        return 0, struct.pack("<IIIIHHI", 7, 19, struct.unpack_from("<IIII", body)[2], 0, 16, 12,
                              65536)
    if opcode == LOOKUP:
        if body.rstrip(b"\0") != name:
            return errno.ENOENT, b""
        # Nothing cached: each stat asks again.
        return 0, struct.pack("<QQQQII", FILE, 0, 0, 0, 0, 0) + _attr(FILE)
    if opcode == GETATTR:
        return (0, struct.pack("<QII", 0, 0, 0) + _attr(ROOT)) if node == ROOT else None
    if opcode in (OPEN, OPENDIR):
        return 0, struct.pack("<QII", 0, 0, 0)
    if opcode == READDIR:
        return 0, b""
    if opcode == STATFS:
        return 0, struct.pack("<QQQQQIII", 0, 0, 0, 0, 0, 4096, 255, 4096) + b"\0" * 28
    if opcode in (FLUSH, RELEASE, RELEASEDIR, DESTROY):
        return 0, b""
    return errno.ENOSYS, b""


def _mount(mount_dir):
    """/dev/fuse's descriptor for a new mount on mount_dir, from fusermount3 over a socket."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with ours:
        subprocess.run(["fusermount3", "-o", "fsname=qm-hanging-stat", mount_dir],
                       env=dict(os.environ, _FUSE_COMMFD=str(theirs.fileno())),
                       pass_fds=(theirs.fileno(),), check=True, timeout=30)
        theirs.close()
        fds = array.array("i")
        _, ancillary, _, _ = ours.recvmsg(1, socket.CMSG_LEN(fds.itemsize))
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                fds.frombytes(data[:fds.itemsize])
    if not fds:
        raise OSError("fusermount3 passed no descriptor")
    return fds[0]


def _process_of(thread):
    try:
        with open(f"/proc/{thread}/status", encoding="ascii", errors="replace") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Tgid:"))
    except (OSError, StopIteration, ValueError):
        return thread


def serve(mount_dir, name, lifetime):
    # SIGALRM's default action ends the process, and with it the connection.
    signal.alarm(lifetime)
    fd = _mount(mount_dir)
    print("MOUNTED", flush=True)
    name = name.encode()
    while True:
        try:
            request = os.read(fd, 1 << 17)
        except OSError as error:
            if error.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                continue
            return  # ENODEV once unmounted
        length, opcode, unique, node, _, _, thread, _ = IN_HEADER.unpack_from(request)
        if opcode in NO_REPLY:
            continue
        answer = _answer(name, opcode, node, request[IN_HEADER.size:length])
        if answer is None:
            print("WAITING", _process_of(thread), flush=True)
            continue
        error, payload = answer
        try:
            os.write(fd, OUT_HEADER.pack(OUT_HEADER.size + len(payload), -error, unique) + payload)
        except OSError:
            return


def _mount_number(mount_dir):
    """The mount's device "major:minor" from this process's mount table, read without a stat of
    the mount; None when it is not mounted."""
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as f:
        for line in f:
            fields = line.split()
            if fields[4] == mount_dir:
                return fields[2]
    return None


class HangingStatFs:
    """The mounted file system for the block's duration; .path is its file."""

    def __init__(self, lifetime, name="held"):
        self.lifetime = lifetime
        self.name = name
        self.folder = None
        self.mount_dir = None
        self.path = None
        self.proc = None
        self._out = None
        self._waiting = []

    def __enter__(self):
        # Short and private, outside the run's work folder: a mount left by a killed run never
        # stands in the way of the next run's clean start.
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="qm-fuse-"))
        self.mount_dir = os.path.join(self.folder, "mnt")
        os.mkdir(self.mount_dir)
        self.path = os.path.join(self.mount_dir, self.name)
        self.proc = subprocess.Popen(
            [sys.executable, "-B", os.path.abspath(__file__), self.mount_dir, self.name,
             str(int(self.lifetime))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=harness.die_with_parent)
        harness.session().helpers.append(self.proc)
        self._out = harness.LineReader(self.proc.stdout)
        said = self._out.next(30)
        if said != "MOUNTED":
            self.__exit__()
            raise harness.HarnessError(f"hanging_stat_fs said {said!r}")
        return self

    def running(self):
        return self.proc.poll() is None

    def end(self):
        """Ends the file system by its pid now (from any thread): every waiting stat fails."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)

    def waiting(self, timeout=0.0):
        """The processes whose stat the file system has left waiting so far; with a timeout,
        once at least one more has come within it."""
        while True:
            try:
                line = self._out.next(timeout)
            except harness.HarnessError:
                return self._waiting
            if line is None:
                return self._waiting
            self._waiting.append(int(line.split()[1]))
            timeout = 0.0

    def __exit__(self, *exc):
        number = _mount_number(self.mount_dir)
        if number is not None:
            abort = f"/sys/fs/fuse/connections/{number.split(':')[1]}/abort"
            if os.path.exists(abort):
                try:
                    with open(abort, "w", encoding="ascii") as f:
                        f.write("1")
                except OSError:
                    pass
        # Its end aborts the connection: whatever still waits on the file fails now.
        self.end()
        self.proc.wait()
        self.proc.stdout.close()
        if number is not None:
            subprocess.run(["fusermount3", "-u", "-z", self.mount_dir], timeout=30,
                           stderr=subprocess.DEVNULL, check=False)
        if _mount_number(self.mount_dir) is not None and os.geteuid() == 0:
            subprocess.run(["umount", "-l", self.mount_dir], timeout=30, check=False)
        try:
            os.rmdir(self.mount_dir)
            os.rmdir(self.folder)
        except OSError:
            pass


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2], int(sys.argv[3]))
