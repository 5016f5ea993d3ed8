// standard_io.h on POSIX systems: write(2) on descriptors 1 and 2, and the
// terminal's size from TIOCGWINSZ.
#include "standard_io.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Returns 0 or an errno value. A write interrupted by a signal is retried. A write of zero bytes
// becomes EIO, so the loop cannot spin forever.
int WriteAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

bool WriteStandardOutput(std::string_view bytes, std::string& error) {
  const int failure = WriteAll(STDOUT_FILENO, bytes);
  if (failure != 0) error = std::strerror(failure);
  return failure == 0;
}

void WriteStandardError(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

std::size_t TerminalColumns() {
  winsize size{};
  // A terminal that reports zero columns, or a failed query, falls back to 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}
