// Where each entry of an archive lives in an extracted folder: the one name
// mapping that extract writes by and repack reads by.
//
// Every entry's decoded name goes through MakeSafePath. Then, in archive
// order and before anything is written (so that the result is the same for
// any number of jobs), each path is claimed: a path already claimed by an
// earlier entry, a path below an earlier entry's file, or a path that an
// earlier entry needs as a folder leaves the later entry without a file of
// its own. A reserved path (the manifest, when it is written inside the
// folder) is claimed before every entry. With images, every entry whose
// path ends in ".wbm" (any case) then claims NAME.png beside it, after all
// entries: a generated file never takes an entry's path, nor another
// generated file's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "names.h"

enum class PathConflict {
  None,
  Refused,         // the name cannot be a path (SafePath::refused says why)
  SamePath,        // an earlier claim has the same path
  FileOnTheWay,    // an earlier claim is a file where this path needs a folder
  FolderInTheWay,  // an earlier claim needs this path as a folder
};

// Who holds a claim: an entry (its index), the reserved path, or the image
// generated for an entry.
struct Claimant {
  enum Kind { Entry, Reserved, Image } kind = Entry;
  std::size_t index = 0;
};

struct EntryPath {
  std::size_t index = 0;  // in the archive
  SafePath path;          // usable only when conflict is None
  PathConflict conflict = PathConflict::None;
  Claimant other;  // the earlier claim, for SamePath, FileOnTheWay, FolderInTheWay
  // With images, for a ".wbm" entry whose own path is usable:
  std::vector<std::string> image;  // NAME.png beside it
  PathConflict imageConflict = PathConflict::None;
  Claimant imageOther;
  bool HasFile() const { return conflict == PathConflict::None; }
  bool HasImage() const { return HasFile() && !image.empty() && imageConflict == PathConflict::None; }
};

struct PathPlanOptions {
  std::optional<std::vector<std::string>> reserved;  // components below the folder
  bool images = false;
};

// The paths of the entries chosen (indices in archive order), one each.
std::vector<EntryPath> PlanPaths(const Archive& archive, const std::vector<std::size_t>& chosen,
                                 const PathPlanOptions& options);

// Why an entry or its image has no file of its own, for a message:
// "an earlier entry (X) has the same path", ...
std::string ConflictText(const Archive& archive, PathConflict conflict, const Claimant& other,
                         const std::string& reservedName);

bool EndsWithNoCase(const std::string& text, const std::string& lowerSuffix);
