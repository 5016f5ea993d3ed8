// standard_io.h on Windows: WriteFile on the standard handles, bytes as
// they are (no "\r\n"); a console takes UTF-16 through WriteConsoleW
// instead, so that UTF-8 text shows as text whatever the console's code
// page, and the status line's control sequences need the console's
// virtual terminal mode (Windows 10 and later; without it no status line
// is drawn).
#include "standard_io.h"

#include <algorithm>
#include <mutex>

#include "system_windows.h"

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

// Bytes at the end of text that start a UTF-8 sequence the text does not
// finish: a console write keeps them for the next one.
std::size_t UnfinishedTail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// Writes bytes to one standard handle; 0 or the system's error code.
// pending holds the unfinished UTF-8 sequence of the last console write.
DWORD WriteTo(DWORD which, std::string_view bytes, std::string& pending) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  if (IsConsole(handle)) {
    std::string text = pending;
    text += bytes;
    const std::size_t tail = UnfinishedTail(text);
    pending = text.substr(text.size() - tail);
    text.resize(text.size() - tail);
    const std::wstring wide = Wide(text);
    for (std::size_t done = 0; done < wide.size();) {
      DWORD written = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      if (!WriteConsoleW(handle, wide.data() + done, want, &written, nullptr) || written == 0) return GetLastError();
      done += written;
    }
    return 0;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
    if (!WriteFile(handle, bytes.data(), want, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
  }
  return 0;
}

std::mutex g_outputLock;
std::string g_outputPending;
std::mutex g_errorLock;
std::string g_errorPending;

}  // namespace

bool WriteStandardOutput(std::string_view bytes, std::string& error) {
  const std::lock_guard guard(g_outputLock);
  const DWORD failure = WriteTo(STD_OUTPUT_HANDLE, bytes, g_outputPending);
  if (failure != 0) error = ErrorText(failure);
  return failure == 0;
}

void WriteStandardError(std::string_view bytes) {
  const std::lock_guard guard(g_errorLock);
  WriteTo(STD_ERROR_HANDLE, bytes, g_errorPending);
}

bool StderrIsTerminal() {
  static const bool terminal = [] {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }();
  return terminal;
}

std::size_t TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) && info.srWindow.Right > info.srWindow.Left) {
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
  return 80;
}
