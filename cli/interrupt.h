// Ctrl-C for long work: the first sets the stop flag, which the work polls
// between steps and then winds down, removing whatever it had under way
// (exit status 130); a second one ends the process at once (status 130
// too). POSIX systems: SIGINT and SIGTERM. Windows: the console's Ctrl-C
// and Ctrl-Break events; closing the console window also sets the flag and
// leaves the work the moments Windows grants before it ends the process.
//
// One header, two implementations: interrupt_posix.cpp and
// interrupt_windows.cpp.
#pragma once

#include <atomic>

void CatchInterrupts();

// Set by an interrupt, or by the work itself to stop its other threads
// (--fail-fast).
std::atomic<bool>& StopFlag();
