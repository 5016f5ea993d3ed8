// Memory shared by parallel jobs: a job is admitted when its cost fits
// beside the jobs already running, or when it runs alone; requests are
// served in the order they were made, so a large job is never passed over
// for ever by small ones. Peak memory is then about the budget (or one
// job's cost), whatever the number of jobs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : budget_(bytes) {}
  void Acquire(std::uint64_t cost);
  void Release(std::uint64_t cost);

 private:
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
  std::uint64_t running_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
};
