// pak extract, step two: planned entries decoded into their files by a few
// workers at once. Each entry is decoded in pieces straight into a new
// temporary file beside its target, which is renamed into place only when
// the whole entry decoded; so memory does not grow with an entry's size,
// and a broken, interrupted or failed entry leaves nothing behind.
//
// Before a job starts it must fit two budgets: memory (what its decoding
// holds: the packed bytes and the decoder's window, shared by all jobs, so
// that peak memory does not grow with -j), and disk (the bytes it announces
// must fit the free space left after what the running jobs announced).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "archive.h"
#include "console.h"
#include "extract_plan.h"
#include "memory_budget.h"
#include "safe_input.h"
#include "wbm.h"

struct ExtractRun {
  const Archive* archive = nullptr;
  const ExtractOptions* options = nullptr;
  Console* console = nullptr;
  MemoryBudget* memory = nullptr;
  const Folder* root = nullptr;
  std::vector<EntryPlan>* plans = nullptr;
  std::vector<std::uint64_t>* hashes = nullptr;  // per plan, with --manifest
  std::vector<std::uint64_t>* imageHashes = nullptr;  // per plan, with a manifest: the PNG's hash (0: none written)
  bool haveColors = false;
  RGBQUAD colors[kPaletteEntries]{};
  std::atomic<std::size_t> next{0};              // the next plan to take
  std::atomic<std::uint64_t> announced{0};       // bytes the running jobs will write
  std::atomic<bool> warnings{false};
  std::atomic<bool> failures{false};
};

// Takes plans in order until none is left or the stop flag is set.
void ExtractWorker(ExtractRun& run, unsigned worker);
