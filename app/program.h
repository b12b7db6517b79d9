// The program's life from a ready platform to its end, the same on every platform.
#pragma once

// Builds the window, finds the ports, serves the user until the window is closed, then shuts
// down; never returns.
[[noreturn]] void RunProgram();

// Ends the process with status 0 without running global destructors, so a worker still running
// never meets released state.
[[noreturn]] void EndProcess();
