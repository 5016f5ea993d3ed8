/*
 * Reports the progress of a long command on stderr from several threads. Start launches a thread
 * that calls Draw every 100 ms while drawing is on. Workers report through Partial and EntryDone
 * into atomics that Draw sums without the lock. Say, Warn and Draw all write stderr under lock_,
 * and each clears the drawn line first through ClearLocked. Finish stops and joins the thread,
 * then prints per-kind overflow counts.
 */
#include "console.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "standard_io.h"
#include "text.h"

namespace {

// With 25 warnings of one kind, 20 are printed and Finish adds "5 more not shown".
constexpr std::uint64_t kShownPerKind = 20;

// Binary mebibytes with one decimal, e.g. 1572864 bytes gives "1.5 MiB".
std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return text;
}

}  // namespace

// workers_ is at least 1, so every partial_[worker % workers_] has a slot and the modulo never
// divides by zero.
Console::Console(bool showStatus, unsigned workers)
    : drawing_(showStatus && StderrIsTerminal()),
      workers_(std::max(workers, 1u)),
      partial_(std::make_unique<std::atomic<std::uint64_t>[]>(workers_)) {}

void Console::Start(std::uint64_t entryTotal, std::uint64_t byteTotal) {
  entryTotal_ = entryTotal;
  byteTotal_ = byteTotal;
  start_ = std::chrono::steady_clock::now();
  // The joinable check keeps a second Start from launching a second thread; it only resets the
  // totals and the clock.
  if (drawing_ && !thread_.joinable()) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // stop_ is checked again after the sleep, so no line is drawn once Finish has asked the
        // thread to stop.
        if (!stop_.load()) Draw();
      }
    });
  }
}

Console::~Console() { Finish(); }

// The caller holds lock_. It emits nothing unless a status line is on screen.
void Console::ClearLocked() {
  if (lineDrawn_) {
    std::cerr << "\r\x1b[K";
    lineDrawn_ = false;
  }
}

void Console::Say(const std::string& line) {
  const std::lock_guard guard(lock_);
  ClearLocked();
  std::cerr << line << "\n" << std::flush;
}

void Console::Warn(const std::string& kind, const std::string& line) {
  const std::lock_guard guard(lock_);
  if (++counts_[kind] > kShownPerKind) return;
  ClearLocked();
  std::cerr << line << "\n" << std::flush;
}

void Console::Current(const std::string& name) {
  if (!drawing_) return;
  const std::lock_guard guard(lock_);
  current_ = name;
}

void Console::Partial(unsigned worker, std::uint64_t bytes) { partial_[worker % workers_].store(bytes); }

void Console::EntryDone(unsigned worker, std::uint64_t bytes) {
  // The whole entry is counted before its partial count goes: the sum never
  // dips (and Draw never shows less than it showed before).
  bytesDone_ += bytes;
  entriesDone_ += 1;
  partial_[worker % workers_].store(0);
}

void Console::Draw() {
  std::uint64_t bytes = bytesDone_.load();
  // Each atomic is read on its own, so the sum may mix moments; shown_ below keeps the line from
  // going back.
  for (unsigned w = 0; w < workers_; ++w) bytes += partial_[w].load();
  const std::lock_guard guard(lock_);
  // The count is capped at the total and never drops: with a total of 100, a sum of 120 shows 100.
  shown_ = std::max(shown_, std::min(bytes, byteTotal_));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string line = std::to_string(entriesDone_.load()) + "/" + std::to_string(entryTotal_) + " entries, " +
                           Megabytes(shown_) + " of " + Megabytes(byteTotal_) + ", " +
                           Megabytes(seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(shown_) / seconds) : 0) +
                           "/s  " + EscapeControls(current_);
  // One column short of the width: a full line would make some terminals
  // wrap, and the next redraw would start a line too low.
  std::cerr << "\r\x1b[K" << FitToWidth(line, TerminalColumns() - 1) << std::flush;
  lineDrawn_ = true;
}

void Console::Finish() {
  // The destructor calls Finish again; this guard makes that call do nothing.
  if (finished_) return;
  finished_ = true;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  const std::lock_guard guard(lock_);
  ClearLocked();
  for (const auto& [kind, count] : counts_) {
    if (count > kShownPerKind) std::cerr << "pak: " << count - kShownPerKind << " more not shown: " << kind << "\n";
  }
  std::cerr << std::flush;
}
