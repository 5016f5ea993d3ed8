// Standard input, output and error as the tool uses them on every system:
// bytes written whole through the system's own calls, with the reason of a
// failure kept (an iostream keeps only that it failed), never translated
// ("\n" stays one byte on Windows too), and UTF-8 text shown as text on a
// Windows console. Standard input is read through InputFile
// (safe_input.h).
//
// One header, two implementations: standard_io_posix.cpp and
// standard_io_windows.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writes all of bytes to standard output; false with error set (the
// system's words, e.g. "No space left on device") when it cannot. Safe to
// call from one thread at a time.
bool WriteStandardOutput(std::string_view bytes, std::string& error);

// The same for standard error; a failure there has nowhere to be said.
void WriteStandardError(std::string_view bytes);

// True when standard error is a terminal that obeys the status line's
// control sequences ("\r", ESC [ K).
bool StderrIsTerminal();

// The width of that terminal in columns (80 when it does not say).
std::size_t TerminalColumns();
