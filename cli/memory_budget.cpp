/*
 * Acquire takes a ticket, waits until that ticket is served and its cost fits the free room (or
 * nothing runs), then passes the turn on; Release returns the cost and wakes the waiters.
 */
#include "memory_budget.h"

void MemoryBudget::Acquire(std::uint64_t cost) {
  std::unique_lock guard(lock_);
  const std::uint64_t ticket = nextTicket_++;
  // The min keeps the free room at zero rather than wrapping when a job admitted alone used more
  // than the budget.
  changed_.wait(guard, [&] { return serving_ == ticket && (running_ == 0 || cost <= budget_ - std::min(used_, budget_)); });
  used_ += cost;
  ++running_;
  ++serving_;
  changed_.notify_all();
}

void MemoryBudget::Release(std::uint64_t cost) {
  {
    const std::lock_guard guard(lock_);
    used_ -= cost;
    --running_;
  }
  changed_.notify_all();
}
