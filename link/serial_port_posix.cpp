// The serial port's descriptor: held, set up, put back as found, and its input and output.
// POSIX termios, with Linux where POSIX has nothing for the effect: the TIOCEXCL, TIOCGEXCL,
// TIOCMBIC, TIOCGSERIAL/TIOCSSERIAL and FIONREAD ioctls, flock and CRTSCTS.
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "link/adapter_identity.h"
#include "link/com_devices.h"
#include "link/device_holders.h"
#include "link/port_lock_files.h"
#include "link/posix_support.h"
#include "link/serial_port.h"

namespace {

// How we found the device: its line settings and, where the driver has them, its serial flags.
// Put back when we let go of it, so the next program meets the device as it was.
struct FoundState {
  bool HasLine = false;
  termios Line{};
  bool HasSerial = false;
  serial_struct Serial{};
};

// One port as we hold it: the descriptor, whether we set TIOCEXCL on it, our lock file and the
// state to put back. Its release undoes all of it, so no way out of an open leaves anything
// behind.
class PortHold {
 public:
  PortHold() = default;
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  PortHold(PortHold&& other) noexcept
      : Fd(std::exchange(other.Fd, -1)),
        Exclusive(std::exchange(other.Exclusive, false)),
        LockFile(std::exchange(other.LockFile, {})),
        Found(std::exchange(other.Found, {})) {}
  PortHold& operator=(PortHold&& other) noexcept {
    if (this != &other) {
      Release();
      Fd = std::exchange(other.Fd, -1);
      Exclusive = std::exchange(other.Exclusive, false);
      LockFile = std::exchange(other.LockFile, {});
      Found = std::exchange(other.Found, {});
    }
    return *this;
  }
  ~PortHold() { Release(); }

  // Gives the device up (its state as found, TIOCEXCL, the lock file) but leaves the descriptor
  // open: the caller gets it. Everything here is done while the descriptor is surely still ours.
  int Disclaim() {
    if (Fd >= 0 && Found.HasLine) tcsetattr(Fd, TCSANOW, &Found.Line);
    if (Fd >= 0 && Found.HasSerial) ioctl(Fd, TIOCSSERIAL, &Found.Serial);
    // TIOCEXCL outlives our descriptor while anyone else has the device open.
    if (Fd >= 0 && Exclusive) ioctl(Fd, TIOCNXCL);
    ReleaseLockFile(LockFile);
    Exclusive = false;
    LockFile.clear();
    Found = {};
    return std::exchange(Fd, -1);
  }

  int Fd = -1;
  bool Exclusive = false;
  std::string LockFile;
  FoundState Found;

 private:
  void Release() {
    const int fd = Disclaim();
    if (fd >= 0) close(fd);
  }
};

// The lock guards HeldPort and the count of calls on its descriptor; reads and writes run outside
// it on the descriptor taken, so a close at shutdown never waits for a job's input or output. A
// descriptor that shutdown lets go of under a running call is closed when that call ends: until
// then its number cannot come back as another file's, into which the call would read or write.
std::mutex PortLock;
PortHold HeldPort;
bool PortClosedForGood;
int CallsOnPort;
int LeftOpenForCall = -1;

// The port's descriptor for the length of one input or output call; -1 when no port is open.
class PortCall {
 public:
  PortCall() {
    const std::lock_guard lock(PortLock);
    Fd = HeldPort.Fd;
    if (Fd >= 0) ++CallsOnPort;
  }
  PortCall(const PortCall&) = delete;
  PortCall& operator=(const PortCall&) = delete;
  ~PortCall() {
    if (Fd < 0) return;
    const std::lock_guard lock(PortLock);
    if (--CallsOnPort == 0 && LeftOpenForCall >= 0) close(std::exchange(LeftOpenForCall, -1));
  }

  int Fd = -1;
};

// Only the system's one line is set up here; any other is refused rather than half applied.
bool IsSystemLine(const SerialLineSettings& settings) {
  return settings.BaudRate == 9600 && settings.DataBits == 8 && settings.Parity == 0 &&
         settings.StopBits == 1.0f;
}

// Refused while another program holds the device by TIOCEXCL or flock; otherwise why not. Root
// opens a TIOCEXCL device all the same, so the flag is asked for after the open too.
std::string TakeDevice(PortHold& hold) {
  int exclusive = 0;
  if (ioctl(hold.Fd, TIOCGEXCL, &exclusive) != 0) return "it is no serial device";
  if (exclusive != 0) return "held by another program in exclusive mode";
  if (flock(hold.Fd, LOCK_EX | LOCK_NB) != 0) return "held by another program through a lock";
  if (ioctl(hold.Fd, TIOCEXCL) != 0) return "it is no serial device";
  hold.Exclusive = true;
  return {};
}

// FTDI adapters keep received bytes until their latency timer runs out, 16 ms unless the driver's
// low-latency mode sets it to 1 ms: each short reply would wait for it. The flag needs no
// privilege. A driver without serial flags (a pty) or one that refuses them still carries the
// bytes, only later: no reason to fail.
void AskForLowLatency(PortHold& hold) {
  serial_struct serial{};
  if (ioctl(hold.Fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) return;
  serial_struct lowLatency = serial;
  lowLatency.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(hold.Fd, TIOCSSERIAL, &lowLatency) != 0) return;
  hold.Found.Serial = serial;
  hold.Found.HasSerial = true;
}

// A device left at speed B0 raises DTR and RTS when its speed is set, so RTS goes off only after
// the last change of the line settings. A pseudo-terminal has no modem lines.
bool ClearRts(int fd) {
  int rts = TIOCM_RTS;
  return ioctl(fd, TIOCMBIC, &rts) == 0 || errno == ENOTTY || errno == EINVAL;
}

// Raw 9600 8N1, modem status ignored, no flow control; DTR and HUPCL stay as the driver has them.
bool SetLine(int fd, termios line) {
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF | IXANY);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= CS8 | CREAD | CLOCAL;
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, B9600) != 0 || cfsetospeed(&line, B9600) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &line) != 0) return false;
  // tcsetattr reports success when any part took; the speed and the frame must all have.
  termios taken{};
  if (tcgetattr(fd, &taken) != 0) return false;
  constexpr tcflag_t frame = CSIZE | PARENB | CSTOPB | CRTSCTS;
  return cfgetospeed(&taken) == B9600 &&
         (cfgetispeed(&taken) == B9600 || cfgetispeed(&taken) == B0) &&
         (taken.c_cflag & frame) == CS8;
}

// The port made ready: held by every convention, its state as found kept, the line set up with
// RTS off. Otherwise why not; nothing is left changed.
std::string SetUpPort(PortHold& port) {
  if (std::string why = TakeDevice(port); !why.empty()) return why;
  if (tcgetattr(port.Fd, &port.Found.Line) != 0) return "the line settings were refused";
  port.Found.HasLine = true;
  AskForLowLatency(port);
  if (!SetLine(port.Fd, port.Found.Line) || !ClearRts(port.Fd)) {
    return "the line settings were refused";
  }
  return {};
}

// A USB adapter plugged in where another one was gets its node and device number: only sysfs
// tells them apart.
std::string NotTheRecordedAdapter(const ComDevice& device) {
  const AdapterIdentity now = ReadAdapterIdentity(device.Device);
  if (SameAdapter(device.Adapter, now)) return {};
  if (now.PortPath.empty()) return "the adapter is gone";
  return "another adapter is there now" +
         (now.Serial.empty() ? std::string() : " (serial " + now.Serial + ")");
}

// Why the node at the recorded path is not the device recorded for the port, without opening
// the device; empty when it is. A path can come to name another device once an adapter is
// unplugged and another one plugged in.
std::string NotTheRecordedDevice(const struct stat& node, const ComDevice& device) {
  if (!S_ISCHR(node.st_mode) || node.st_rdev == 0) return "the device is gone";
  if (node.st_rdev != device.Device) return "another device is there now";
  return NotTheRecordedAdapter(device);
}

std::string HolderText(const DeviceHolder& holder) {
  if (holder.Through == DeviceHolder::Console) return "it is an active system console";
  const std::string who =
      holder.Pid > 0 ? "pid " + std::to_string(holder.Pid) : std::string("another program");
  return "held by " + who +
         (holder.Through == DeviceHolder::Lock ? " through a lock" : " through a descriptor");
}

std::string LockFileText(const LockFileOutcome& lock) {
  switch (lock.Result) {
    case LockFileOutcome::HeldByProgram:
      return "held by pid " + std::to_string(lock.Holder) + " through the lock file " + lock.Path;
    case LockFileOutcome::BeingWritten:
      return "the lock file " + lock.Path + " is being written by another program";
    case LockFileOutcome::NotALockFile:
      return "the lock file " + lock.Path + " is no regular file that we may read";
    case LockFileOutcome::Taken:
    case LockFileOutcome::NoLockFile:
      break;
  }
  return {};
}

// Why the open of the device itself failed.
std::string OpenFailureText(int error, const struct stat& node) {
  if (error == EACCES || error == EPERM) {
    std::string text = "permission denied; the device belongs to the group ";
    group entry{};
    group* found = nullptr;
    char names[4096];
    if (getgrgid_r(node.st_gid, &entry, names, sizeof names, &found) == 0 && found != nullptr) {
      return text + found->gr_name;
    }
    return text + std::to_string(node.st_gid);
  }
  if (error == EBUSY) return "held by another program in exclusive mode";
  if (error == ENOENT || error == ENODEV || error == ENXIO || error == EIO) {
    return "the device is gone";
  }
  return std::string("the open failed: ") + std::strerror(error);
}

// One line on standard error for each refused open, so a desktop start's journal tells why a port
// is not listed or a job says "Can't open port!". The window's texts do not say more.
void SayRefused(const std::wstring& name, const std::string& path, const std::string& why) {
  const std::string port = ToUtf8(name).value_or("?");
  std::fprintf(stderr, "quellmark: %s (%s) not opened: %s\n", port.c_str(), path.c_str(),
               why.c_str());
}

// The events that came, or 0 at the time-out. A hang-up, an error or a closed descriptor comes
// without the events asked for.
int WaitFor(int fd, short events, int timeoutMilliseconds) {
  pollfd entry{fd, events, 0};
  int ready = 0;
  do {
    ready = poll(&entry, 1, timeoutMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return 0;
  return ready > 0 ? entry.revents : POLLERR;
}

}  // namespace

intptr_t OpenPort(const std::wstring& name, const SerialLineSettings& settings) {
  {
    const std::lock_guard lock(PortLock);
    if (PortClosedForGood) return 0;
  }
  // Only the device that the survey found under this name, and only when nobody else holds it:
  // on a serial port the open alone raises DTR and RTS. A name with no device has nothing to say.
  const std::optional<ComDevice> device = RecordedComDevice(name);
  if (!device) return 0;
  const std::string& path = device->Path;
  if (!IsSystemLine(settings)) {
    SayRefused(name, path, "the line settings were refused");
    return 0;
  }
  // The node, held without opening the device: what is checked here is what is opened below.
  const OwnedFd node(open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat found {};
  if (!node || fstat(node.Get(), &found) != 0) {
    SayRefused(name, path, "the device is gone");
    return 0;
  }
  std::string why = NotTheRecordedDevice(found, *device);
  if (why.empty()) {
    if (const std::optional<DeviceHolder> holder = ComDeviceHolder(name, found)) {
      why = HolderText(*holder);
    }
  }
  PortHold port;
  if (why.empty()) {
    const LockFileOutcome lock = TakeLockFile(LockFileFolder, path.substr(path.rfind('/') + 1));
    if (lock.Result == LockFileOutcome::Taken) port.LockFile = lock.Path;
    why = LockFileText(lock);
  }
  if (why.empty()) {
    // Never our controlling terminal; never waiting for a carrier.
    const std::string sameInode = "/proc/self/fd/" + std::to_string(node.Get());
    port.Fd = open(sameInode.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    // The adapter may have been swapped between the look and the open: then it is looked at
    // again before anything reaches it.
    why = port.Fd < 0 ? OpenFailureText(error, found) : NotTheRecordedAdapter(*device);
    if (why.empty()) why = SetUpPort(port);
  }
  if (!why.empty()) {
    SayRefused(name, path, why);
    return 0;
  }

  // The new port is ready before an older one is let go; an older one on the same device refused
  // this open above. Shutdown may have begun meanwhile: then the new one is let go on the way out.
  const std::lock_guard lock(PortLock);
  if (PortClosedForGood) return 0;
  HeldPort = std::move(port);
  // The descriptor itself may be 0, which would read as a failure.
  return 1;
}

void ClosePort() {
  const std::lock_guard lock(PortLock);
  HeldPort = PortHold();
}

// The one close from another thread than the job's: the device is given up at once, and a call
// of the job still running keeps the descriptor until it ends (or the process does).
void ClosePortForGood() {
  const std::lock_guard lock(PortLock);
  PortClosedForGood = true;
  if (CallsOnPort > 0) {
    LeftOpenForCall = HeldPort.Disclaim();
  } else {
    HeldPort = PortHold();
  }
}

int32_t BytesWaiting() {
  const PortCall call;
  const int fd = call.Fd;
  int waiting = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
  return waiting;
}

int32_t ReadBytes(uint8_t* buffer, int32_t count) {
  const PortCall call;
  const int fd = call.Fd;
  if (fd < 0 || count <= 0) return 0;
  int32_t total = 0;
  while (total < count) {
    // No time-out: the callers only ask for bytes they have seen arrive. A hang-up (an adapter
    // pulled out) ends the wait.
    if ((WaitFor(fd, POLLIN, -1) & POLLIN) == 0) return 0;
    const ssize_t got = read(fd, buffer + total, static_cast<std::size_t>(count - total));
    if (got > 0) {
      total += static_cast<int32_t>(got);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      return 0;
    }
  }
  return total;
}

int32_t WriteBytes(const uint8_t* buffer, int32_t count) {
  const PortCall call;
  const int fd = call.Fd;
  if (fd < 0 || count <= 0) return 0;
  // A write of n bytes gets 100 * n + 10 ms; what the line has taken by then is the result.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(100LL * count + 10);
  int32_t total = 0;
  while (total < count) {
    const ssize_t put = write(fd, buffer + total, static_cast<std::size_t>(count - total));
    if (put > 0) {
      total += static_cast<int32_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || errno != EAGAIN) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int ready = WaitFor(fd, POLLOUT, static_cast<int>(left));
    if (ready == 0) break;
    if ((ready & POLLOUT) == 0) return 0;
  }
  return total;
}
