/*
 * Plans where chosen archive entries, and the PNG images made for their .wbm files, will land on
 * disk, finding clashes between their paths. PathClaims records claimed paths in an
 * open-addressing table keyed by two 64-bit hashes of the case-folded path, each slot marked as a
 * folder or a file. A claim checks its ancestors, then its own path, and records them only when
 * both checks pass. PlanPaths claims a reserved path first, then the entries in directory order,
 * then the images. ConflictText turns a conflict and its claimant into words.
 */
#include "entry_paths.h"

#include <algorithm>
#include <cctype>

#include "names.h"
#include "text.h"

namespace {

// Two unrelated 64-bit hashes of the same text, in one case: FNV-1a, and a
// multiply-rotate hash with other constants.
void HashPath(const std::string& path, std::uint64_t& first, std::uint64_t& second) {
  // Folding case makes "A/B" and "a/b" the same claim. No text is stored; two paths count as one
  // when both hashes agree.
  const std::string text = FoldCase(path);
  std::uint64_t a = 0xcbf29ce484222325ULL;
  std::uint64_t b = 0x9e3779b97f4a7c15ULL ^ text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    a = (a ^ byte) * 0x100000001b3ULL;
    b = (b ^ byte) * 0xff51afd7ed558ccdULL;
    b ^= b >> 29;
  }
  first = a | 1;  // never 0, the empty slot's mark
  second = b;
}

}  // namespace

// The table size is a power of two, so mask wraps the probe. The table is at most half full, so an
// empty slot always ends the loop.
PathClaims::Slot* PathClaims::Find(std::uint64_t first, std::uint64_t second) {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = static_cast<std::size_t>(second) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.first == 0) return nullptr;
    if (slot.first == first && slot.second == second) return &slot;
  }
}

void PathClaims::Insert(std::uint64_t first, std::uint64_t second, Claimant owner, bool folder) {
  // Open addressing at most half full: short probes, 48 bytes per claim.
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    used_ = 0;
    for (const Slot& slot : old) {
      if (slot.first != 0) Insert(slot.first, slot.second, {slot.kind, slot.owner}, slot.folder);
    }
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(second) & mask;
  while (slots_[i].first != 0) i = (i + 1) & mask;
  slots_[i] = {first, second, owner.index, owner.kind, folder};
  ++used_;
}

// Claiming "a/b" and then "a/b/c" gives FileOnTheWay. Claiming "a/b" and then "a" gives
// FolderInTheWay. components must not be empty, since back() is read.
PathConflict PathClaims::Claim(const std::vector<std::string>& components, Claimant owner, Claimant& other) {
  std::string prefix;
  std::uint64_t first = 0, second = 0;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + components[i];
    HashPath(prefix, first, second);
    if (const Slot* slot = Find(first, second); slot != nullptr && !slot->folder) {
      other = {slot->kind, slot->owner};
      return PathConflict::FileOnTheWay;
    }
  }
  const std::string path = prefix + (prefix.empty() ? "" : "/") + components.back();
  HashPath(path, first, second);
  if (const Slot* slot = Find(first, second); slot != nullptr) {
    other = {slot->kind, slot->owner};
    return slot->folder ? PathConflict::FolderInTheWay : PathConflict::SamePath;
  }
  // Recording starts only after every check has passed, so a conflicting claim leaves the table
  // unchanged. A folder that is already recorded keeps its first owner.
  prefix.clear();
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    prefix += (i == 0 ? "" : "/") + components[i];
    HashPath(prefix, first, second);
    if (Find(first, second) == nullptr) Insert(first, second, owner, true);
  }
  HashPath(path, first, second);
  Insert(first, second, owner, false);
  return PathConflict::None;
}

// Only text is lowered, so lowerSuffix must already be lower case.
bool EndsWithNoCase(const std::string& text, const std::string& lowerSuffix) {
  if (text.size() < lowerSuffix.size()) return false;
  return std::equal(lowerSuffix.begin(), lowerSuffix.end(), text.end() - static_cast<std::ptrdiff_t>(lowerSuffix.size()),
                    [](char wanted, char got) { return std::tolower(static_cast<unsigned char>(got)) == wanted; });
}

std::vector<std::string> ImagePathOf(const SafePath& path) {
  // "gfx/title.WBM" becomes "gfx/title.png": the last four characters are replaced.
  if (path.components.empty() || !EndsWithNoCase(path.components.back(), ".wbm")) return {};
  std::vector<std::string> image = path.components;
  std::string& leaf = image.back();
  leaf = leaf.substr(0, leaf.size() - 4) + ".png";
  return image;
}

bool PlanPaths(const Archive& archive, const std::vector<std::uint32_t>& chosen, const PathPlanOptions& options,
               std::vector<PathClaim>& plan, std::string& error) {
  PathClaims claims;
  Claimant unused;
  // The reserved path goes in first, so any entry on it conflicts with it.
  if (options.reserved && !options.reserved->empty()) claims.Claim(*options.reserved, {Claimant::Reserved, 0}, unused);
  // plan matches chosen one to one. chosen must follow directory order, because the cursor only
  // moves forward; unmet entries keep default claims.
  plan.assign(chosen.size(), PathClaim{});
  // The chosen entries in directory order; the second pass claims images.
  for (int pass = 0; pass < (options.images ? 2 : 1); ++pass) {
    DirectoryCursor cursor(archive);
    ArchiveEntry entry;
    std::size_t k = 0;
    while (k < chosen.size() && cursor.Next(entry, error)) {
      if (entry.index != chosen[k]) continue;
      PathClaim& claim = plan[k++];
      const SafePath path = MakeSafePath(entry.name);
      if (pass == 0) {
        claim.conflict = path.refused != nullptr ? PathConflict::Refused
                                                 : claims.Claim(path.components, {Claimant::Entry, entry.index},
                                                                claim.other);
      } else if (claim.HasFile()) {
        const std::vector<std::string> image = ImagePathOf(path);
        if (image.empty()) continue;
        claim.image = true;
        claim.imageConflict = claims.Claim(image, {Claimant::Image, entry.index}, claim.imageOther);
      }
    }
    // The cursor reports its failure through error, which ends the plan.
    if (!error.empty()) return false;
  }
  return true;
}

std::string ConflictText(const Archive& archive, PathConflict conflict, const Claimant& other,
                         const std::string& reservedName) {
  std::string who;
  ArchiveEntry entry;
  std::string error;
  // "?" stands in for a name that cannot be read; a Reserved claimant uses reservedName instead.
  const std::string name = archive.ReadEntry(other.index, entry, error) ? EscapeControls(entry.name) : "?";
  switch (other.kind) {
    case Claimant::Entry:
      who = "the entry " + name;
      break;
    case Claimant::Reserved:
      who = reservedName;
      break;
    case Claimant::Image:
      who = "the image generated for " + name;
      break;
  }
  switch (conflict) {
    case PathConflict::SamePath: return who + " has the same path";
    case PathConflict::FileOnTheWay: return who + " is a file where a folder is needed";
    case PathConflict::FolderInTheWay: return who + " needs this path as a folder";
    // Refused and None have no other claimant and give an empty text.
    case PathConflict::Refused:
    case PathConflict::None: break;
  }
  return "";
}
