#include "app/program.h"

#include "app/activity_log.h"
#include "app/main_window.h"
#include "link/port_discovery.h"
#include "link/serial_port.h"

void RunProgram() {
  if (!BuildMainWindow()) EndProcess();
  DiscoverPorts();
  AppendLogEntry(L" Start program");
  RunEventLoop();
  // Worker threads were let go when they started; one still running simply ends with the process,
  // and from here on finds no port and no window to touch.
  ClosePortForGood();
  DestroyMainWindow();
  EndProcess();
}
