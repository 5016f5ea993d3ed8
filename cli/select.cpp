/*
 * Chooses archive entries by command-line patterns. EntryMatches tries the raw name, then the
 * decoded name, then the escaped path from MakeSafePath. SelectEntries reads the directory once
 * and keeps each entry that any pattern matches, then reports every pattern that matched nothing.
 * OpenAndSelect opens the archive, then selects, and turns a directory read failure into
 * kExitData.
 */
#include "select.h"

#include <iostream>

#include "command.h"
#include "names.h"
#include "patterns.h"
#include "text.h"

bool EntryMatches(const ArchiveEntry& entry, const std::string& pattern, bool ignoreCase) {
  // The raw-name comparison is exact and ignores ignoreCase.
  if (entry.rawName == pattern || MatchPattern(pattern, entry.name, ignoreCase)) return true;
  const SafePath path = MakeSafePath(entry.name);
  return path.refused == nullptr && MatchPattern(pattern, path.Joined(), ignoreCase);
}

bool SelectEntries(const Archive& archive, const std::vector<std::string>& patterns, bool ignoreCase,
                   std::vector<std::uint32_t>& chosen, bool& missing, std::string& error) {
  chosen.clear();
  // With no patterns, every index is taken without reading the directory, and missing is left
  // untouched.
  if (patterns.empty()) {
    chosen.reserve(archive.EntryCount());
    for (std::uint32_t i = 0; i < archive.EntryCount(); ++i) chosen.push_back(i);
    return true;
  }
  std::vector<bool> used(patterns.size(), false);
  DirectoryCursor cursor(archive);
  ArchiveEntry entry;
  while (cursor.Next(entry, error)) {
    bool take = false;
    // Every pattern is tried, even after one matches, so each matching pattern is marked used.
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      if (EntryMatches(entry, patterns[p], ignoreCase)) {
        used[p] = true;
        take = true;
      }
    }
    if (take) chosen.push_back(entry.index);
  }
  // After a read error, unmatched patterns are not reported. missing is only ever set, never
  // cleared.
  if (!error.empty()) return false;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    if (!used[p]) {
      std::cerr << "pak: no entry matches " << EscapeControls(patterns[p]) << "\n";
      missing = true;
    }
  }
  return true;
}

int OpenAndSelect(const std::string& path, std::uint64_t offset, const std::string& encoding,
                  const std::vector<std::string>& patterns, bool ignoreCase, Archive& archive,
                  std::vector<std::uint32_t>& chosen, bool& missing) {
  if (const int status = archive.Open(path, offset, encoding); status != kExitOk) return status;
  std::string error;
  if (!SelectEntries(archive, patterns, ignoreCase, chosen, missing, error)) return Fail(path, error, kExitData);
  return kExitOk;
}
