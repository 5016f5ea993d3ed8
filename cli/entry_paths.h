// Where each entry of an archive lives in an extracted folder: the one name
// mapping that extract writes by and repack reads by.
//
// Every entry's decoded name goes through MakeSafePath. Then, in archive
// order and before anything is written (so that the result is the same for
// any number of jobs), each path is claimed: a path already claimed by an
// earlier entry, a path below an earlier entry's file, or a path that an
// earlier entry needs as a folder leaves the later entry without a file of
// its own. Paths are compared ignoring case (FoldCase, names.h), as Windows
// compares file names, so that every system writes the same tree. A reserved path (the manifest, when it is written inside the
// folder) is claimed before every entry. With images, every entry whose
// path ends in ".wbm" (any case) then claims NAME.png beside it, after all
// entries: a generated file never takes an entry's path, nor another
// generated file's.
//
// Memory: a plan keeps 16 bytes per entry and its claims about 48 bytes per
// path (and per folder); paths themselves are not kept but worked out again
// from the entry when needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "names.h"

enum class PathConflict : std::uint8_t {
  None,
  Refused,         // the name cannot be a path (SafePath::refused says why)
  SamePath,        // an earlier claim has the same path
  FileOnTheWay,    // an earlier claim is a file where this path needs a folder
  FolderInTheWay,  // an earlier claim needs this path as a folder
};

// Who holds a claim: an entry (its index), the reserved path, or the image
// generated for an entry.
struct Claimant {
  enum Kind : std::uint8_t { Entry, Reserved, Image } kind = Entry;
  std::uint32_t index = 0;
};

// How planning went for one entry.
struct PathClaim {
  PathConflict conflict = PathConflict::None;
  PathConflict imageConflict = PathConflict::None;
  bool image = false;  // an image NAME.png was planned beside the entry
  Claimant other;       // the earlier claim, for SamePath, FileOnTheWay, FolderInTheWay
  Claimant imageOther;  // likewise for the image
  bool HasFile() const { return conflict == PathConflict::None; }
  bool HasImage() const { return HasFile() && image && imageConflict == PathConflict::None; }
};

// The claims made so far. Paths are kept as two 64-bit hashes of their
// text (a wrong match between different paths would take two independent
// 64-bit hashes agreeing at once).
class PathClaims {
 public:
  // components: below the folder. None when taken, else the conflict and
  // the earlier claim in other.
  PathConflict Claim(const std::vector<std::string>& components, Claimant owner, Claimant& other);

 private:
  struct Slot {
    std::uint64_t first = 0;  // 0: empty
    std::uint64_t second = 0;
    std::uint32_t owner = 0;
    Claimant::Kind kind = Claimant::Entry;
    bool folder = false;
  };
  Slot* Find(std::uint64_t first, std::uint64_t second);
  void Insert(std::uint64_t first, std::uint64_t second, Claimant owner, bool folder);
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

struct PathPlanOptions {
  std::optional<std::vector<std::string>> reserved;  // components below the folder
  bool images = false;
};

// The claims of the chosen entries (indices in ascending order), one each,
// made while walking the directory (twice with images). False with error
// set when the directory cannot be read.
bool PlanPaths(const Archive& archive, const std::vector<std::uint32_t>& chosen, const PathPlanOptions& options,
               std::vector<PathClaim>& plan, std::string& error);

// NAME.png beside a path whose file name ends in ".wbm" (any case); empty
// for other paths.
std::vector<std::string> ImagePathOf(const SafePath& path);

// Why an entry or its image has no file of its own, for a message:
// "the entry X has the same path", ...
std::string ConflictText(const Archive& archive, PathConflict conflict, const Claimant& other,
                         const std::string& reservedName);

bool EndsWithNoCase(const std::string& text, const std::string& lowerSuffix);
