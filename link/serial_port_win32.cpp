// The serial port on Windows: the COM device, its DCB and time-outs, and its input and output.
#include <windows.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "link/serial_port.h"

namespace {

// Holds a freshly opened port until it is handed over, so every failed step closes it.
struct OwnedHandle {
  explicit OwnedHandle(HANDLE handle) : Value(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (Value != INVALID_HANDLE_VALUE) {
      CloseHandle(Value);
    }
  }
  HANDLE Release() { return std::exchange(Value, INVALID_HANDLE_VALUE); }

  HANDLE Value;
};

// The lock guards SerialPortHandle and the count of calls on it; reads and writes run outside it
// on the handle taken, so a close at shutdown never waits for a job's input or output. A handle
// that shutdown lets go of under a running call is closed when that call ends: until then its
// value cannot come back as another object's, which the call would then read or write.
SRWLOCK SerialPortLock = SRWLOCK_INIT;
HANDLE SerialPortHandle = nullptr;
bool SerialPortClosedForGood = false;
int CallsOnPort = 0;
HANDLE LeftOpenForCall = nullptr;

// The port's handle for the length of one input or output call; null when no port is open.
class PortCall {
 public:
  PortCall() {
    AcquireSRWLockExclusive(&SerialPortLock);
    Handle = SerialPortHandle;
    if (Handle != nullptr) {
      ++CallsOnPort;
    }
    ReleaseSRWLockExclusive(&SerialPortLock);
  }
  PortCall(const PortCall&) = delete;
  PortCall& operator=(const PortCall&) = delete;
  ~PortCall() {
    if (Handle == nullptr) {
      return;
    }
    AcquireSRWLockExclusive(&SerialPortLock);
    if (--CallsOnPort == 0 && LeftOpenForCall != nullptr) {
      CloseHandle(std::exchange(LeftOpenForCall, nullptr));
    }
    ReleaseSRWLockExclusive(&SerialPortLock);
  }

  HANDLE Handle = nullptr;
};

}  // namespace

intptr_t OpenPort(const std::wstring& name, const SerialLineSettings& settings) {
  OwnedHandle port(CreateFileW(DevicePathForPort(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                               nullptr, OPEN_EXISTING, 0, nullptr));
  if (port.Value == INVALID_HANDLE_VALUE) {
    return 0;
  }
  if (settings.InputQueue > 0 && settings.OutputQueue > 0) {
    SetupComm(port.Value, static_cast<DWORD>(settings.InputQueue),
              static_cast<DWORD>(settings.OutputQueue));
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port.Value, &dcb)) {
    return 0;
  }
  // Only these fields change; DTR, DSR, XON/XOFF and the special characters stay as the driver
  // has them.
  dcb.BaudRate = static_cast<DWORD>(settings.BaudRate);
  dcb.fParity = TRUE;
  dcb.ByteSize = settings.DataBits;
  dcb.Parity = settings.Parity;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  if (!SetCommState(port.Value, &dcb)) {
    return 0;
  }
  // No read time-out: a read returns once every byte asked for is there. A write of n bytes
  // gets 100 * n + 10 ms.
  COMMTIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutMultiplier = 100;
  timeouts.WriteTotalTimeoutConstant = 10;
  SetCommTimeouts(port.Value, &timeouts);

  // Shutdown may have begun meanwhile: then the new port is closed on the way out.
  AcquireSRWLockExclusive(&SerialPortLock);
  if (SerialPortClosedForGood) {
    ReleaseSRWLockExclusive(&SerialPortLock);
    return 0;
  }
  HANDLE opened = port.Release();
  HANDLE older = std::exchange(SerialPortHandle, opened);
  if (older != nullptr) {
    CloseHandle(older);
  }
  ReleaseSRWLockExclusive(&SerialPortLock);
  return reinterpret_cast<intptr_t>(opened);
}

// The one close from another thread than the job's: no port opens from now on, and a call of
// the job still running keeps the handle until it ends (or the process does).
void ClosePortForGood() {
  AcquireSRWLockExclusive(&SerialPortLock);
  SerialPortClosedForGood = true;
  HANDLE port = std::exchange(SerialPortHandle, nullptr);
  if (port != nullptr) {
    if (CallsOnPort > 0) {
      LeftOpenForCall = port;
    } else {
      CloseHandle(port);
    }
  }
  ReleaseSRWLockExclusive(&SerialPortLock);
}

void ClosePort() {
  AcquireSRWLockExclusive(&SerialPortLock);
  if (SerialPortHandle != nullptr) {
    CloseHandle(SerialPortHandle);
    SerialPortHandle = nullptr;
  }
  ReleaseSRWLockExclusive(&SerialPortLock);
}

int32_t BytesWaiting() {
  const PortCall call;
  HANDLE port = call.Handle;
  if (port == nullptr) {
    return 0;
  }
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(port, &errors, &status)) {
    return 0;
  }
  return static_cast<int32_t>(std::min<DWORD>(status.cbInQue, INT32_MAX));
}

int32_t ReadBytes(uint8_t* buffer, int32_t count) {
  const PortCall call;
  HANDLE port = call.Handle;
  if (port == nullptr || count <= 0) {
    return 0;
  }
  DWORD read = 0;
  if (!ReadFile(port, buffer, static_cast<DWORD>(count), &read, nullptr)) {
    return 0;
  }
  return static_cast<int32_t>(read);
}

int32_t WriteBytes(const uint8_t* buffer, int32_t count) {
  const PortCall call;
  HANDLE port = call.Handle;
  if (port == nullptr || count <= 0) {
    return 0;
  }
  DWORD written = 0;
  if (!WriteFile(port, buffer, static_cast<DWORD>(count), &written, nullptr)) {
    return 0;
  }
  return static_cast<int32_t>(written);
}
