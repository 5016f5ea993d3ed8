// interrupt.h on Windows: a console control handler. Windows runs it on a
// thread of its own; the work sees the flag between steps.
#include "interrupt.h"

#include <windows.h>

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

BOOL WINAPI OnControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The second one ends the process at once, with the status a POSIX
      // shell gives a process ended by SIGINT.
      if (g_stop.exchange(true)) TerminateProcess(GetCurrentProcess(), 130);
      return TRUE;
    default:
      // The console is closing (or the user logging off): the process ends
      // when this returns, so it waits here while the work winds down and
      // main returns, within the time Windows grants.
      g_stop.store(true);
      Sleep(INFINITE);
      return TRUE;
  }
}

}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(OnControl, TRUE); }

std::atomic<bool>& StopFlag() { return g_stop; }
