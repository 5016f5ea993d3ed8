// What long commands (extract, test, create, repack) say on stderr while
// they work, from any thread.
//
// The status line (entries and bytes done of the total, the rate, the
// current name) is drawn only when stderr is a terminal and the user did
// not ask for quiet, at most 10 times a second; it never goes backwards and
// is cut to the terminal's width, so that it never wraps. A message clears
// the line first when it is drawn; otherwise no terminal control is ever
// written. Warnings of one kind past the first 20 are counted, not printed,
// and summed up in one line by Finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Console {
 public:
  // showStatus: the user did not ask for quiet (the line is drawn only on a
  // terminal even then). Nothing is drawn before Start.
  Console(bool showStatus, unsigned workers);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  ~Console();

  // Always printed, as it stands (the caller starts it with "pak: ").
  void Say(const std::string& line);
  // Printed for the first 20 of its kind; kind also names them in the
  // summary ("names escaped", "files skipped").
  void Warn(const std::string& kind, const std::string& line);

  // Starts drawing the status line, for work of entryTotal entries and
  // byteTotal bytes.
  void Start(std::uint64_t entryTotal, std::uint64_t byteTotal);

  // Progress from worker (below the workers given): the name it works on,
  // bytes of that entry done so far, and a finished entry of bytes.
  void Current(const std::string& name);
  void Partial(unsigned worker, std::uint64_t bytes);
  void EntryDone(unsigned worker, std::uint64_t bytes);

  // Stops the line, clears it and prints the summaries. Called by the
  // destructor too; only the first call acts.
  void Finish();

 private:
  void Draw();
  void ClearLocked();
  bool drawing_ = false;
  std::uint64_t entryTotal_ = 0, byteTotal_ = 0;
  unsigned workers_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> partial_;
  std::atomic<std::uint64_t> entriesDone_{0};
  std::atomic<std::uint64_t> bytesDone_{0};
  std::uint64_t shown_ = 0;  // the largest byte count drawn
  std::chrono::steady_clock::time_point start_;
  std::mutex lock_;  // guards stderr, current_, counts_, lineDrawn_
  std::string current_;
  bool lineDrawn_ = false;
  std::map<std::string, std::uint64_t> counts_;
  std::atomic<bool> stop_{false};
  bool finished_ = false;
  std::thread thread_;
};
