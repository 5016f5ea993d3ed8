// Which entries a command's patterns choose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive.h"

// True when pattern is the entry's raw name exactly, or matches (patterns.h)
// its decoded name or the path that extract writes it to (so the escaped
// names of the extracted files, such as %43ON.TXT, name entries too).
bool EntryMatches(const ArchiveEntry& entry, const std::string& pattern, bool ignoreCase);

// The indices of the entries that match any of the patterns, in archive
// order; all entries when there are none. A pattern that matches nothing is
// said on stderr ("no entry matches P") and sets missing. False with error
// set when the directory cannot be read.
bool SelectEntries(const Archive& archive, const std::vector<std::string>& patterns, bool ignoreCase,
                   std::vector<std::uint32_t>& chosen, bool& missing, std::string& error);

// Opens path as an archive (at offset, names in encoding) and chooses the
// entries as SelectEntries does: the exit status, kExitOk to go on, with a
// message printed otherwise.
int OpenAndSelect(const std::string& path, std::uint64_t offset, const std::string& encoding,
                  const std::vector<std::string>& patterns, bool ignoreCase, Archive& archive,
                  std::vector<std::uint32_t>& chosen, bool& missing);
