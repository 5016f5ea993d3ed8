// pak extract, step one: which entries, and where each one goes. Every
// decision that could depend on the order in which jobs finish is taken
// here, in archive order, before any job starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"
#include "console.h"
#include "entry_paths.h"

struct ExtractOptions {
  std::string archive;
  std::vector<std::string> patterns;
  std::string folder = ".";
  std::string encoding = "CP932";
  std::string manifest;
  std::string images;
  std::string palette;
  std::uint64_t offset = 0;
  bool force = false;
  bool keep = false;
  bool noMtime = false;
  bool failFast = false;
  bool quiet = false;
  bool verbose = false;
  bool ignoreCase = false;
  unsigned jobs = 0;
};

enum class EntryState : std::uint8_t { NotAttempted, Done, Skipped, Failed };

// One chosen entry: 24 bytes, whatever its name.
struct EntryPlan {
  std::uint32_t index = 0;
  EntryState state = EntryState::NotAttempted;
  PathClaim claim;
};

struct ExtractPlan {
  std::vector<EntryPlan> entries;  // in archive order
  std::uint64_t bytes = 0;         // announced by the entries to be written
  bool warnings = false;           // a pattern matched nothing, a name was refused, escaped or in conflict
};

// Chooses the entries, claims their paths (the manifest's path first when
// it lies in the output folder), and says through console what will not be
// written as named. False with a message printed when the archive cannot
// be read.
bool PlanExtract(const Archive& archive, const ExtractOptions& options, Console& console, ExtractPlan& plan);
