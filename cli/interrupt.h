// Ctrl-C and SIGTERM for long work: the first sets the stop flag, which the
// work polls between steps and then winds down, removing whatever it had
// under way; a second one ends the process at once.
#pragma once

#include <atomic>

void CatchInterrupts();

// Set by an interrupt, or by the work itself to stop its other threads
// (--fail-fast).
std::atomic<bool>& StopFlag();
