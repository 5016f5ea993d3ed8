#include "entry_paths.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "text.h"

namespace {

struct Claim {
  bool folder = false;
  Claimant owner;
};

// Claims of paths joined with '/'. A file claims its path and makes its
// folders claimed as folders.
class Claims {
 public:
  PathConflict Take(const std::vector<std::string>& components, const Claimant& owner, Claimant& other) {
    std::string prefix;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      prefix += (i == 0 ? "" : "/") + components[i];
      const auto found = claims_.find(prefix);
      if (found != claims_.end() && !found->second.folder) {
        other = found->second.owner;
        return PathConflict::FileOnTheWay;
      }
    }
    const std::string path = prefix + (prefix.empty() ? "" : "/") + components.back();
    if (const auto found = claims_.find(path); found != claims_.end()) {
      other = found->second.owner;
      return found->second.folder ? PathConflict::FolderInTheWay : PathConflict::SamePath;
    }
    prefix.clear();
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      prefix += (i == 0 ? "" : "/") + components[i];
      claims_.try_emplace(prefix, Claim{true, owner});
    }
    claims_.emplace(path, Claim{false, owner});
    return PathConflict::None;
  }

 private:
  std::unordered_map<std::string, Claim> claims_;
};

}  // namespace

bool EndsWithNoCase(const std::string& text, const std::string& lowerSuffix) {
  if (text.size() < lowerSuffix.size()) return false;
  return std::equal(lowerSuffix.begin(), lowerSuffix.end(), text.end() - static_cast<std::ptrdiff_t>(lowerSuffix.size()),
                    [](char wanted, char got) { return std::tolower(static_cast<unsigned char>(got)) == wanted; });
}

std::vector<EntryPath> PlanPaths(const Archive& archive, const std::vector<std::size_t>& chosen,
                                 const PathPlanOptions& options) {
  Claims claims;
  Claimant unused;
  if (options.reserved && !options.reserved->empty()) claims.Take(*options.reserved, {Claimant::Reserved, 0}, unused);
  std::vector<EntryPath> plan;
  plan.reserve(chosen.size());
  for (const std::size_t index : chosen) {
    EntryPath entry;
    entry.index = index;
    entry.path = MakeSafePath(archive.Entries()[index].name);
    entry.conflict = entry.path.refused != nullptr
                         ? PathConflict::Refused
                         : claims.Take(entry.path.components, {Claimant::Entry, index}, entry.other);
    plan.push_back(std::move(entry));
  }
  if (options.images) {
    for (EntryPath& entry : plan) {
      if (!entry.HasFile() || !EndsWithNoCase(entry.path.components.back(), ".wbm")) continue;
      entry.image = entry.path.components;
      std::string& leaf = entry.image.back();
      leaf = leaf.substr(0, leaf.size() - 4) + ".png";
      entry.imageConflict = claims.Take(entry.image, {Claimant::Image, entry.index}, entry.imageOther);
    }
  }
  return plan;
}

std::string ConflictText(const Archive& archive, PathConflict conflict, const Claimant& other,
                         const std::string& reservedName) {
  std::string who;
  switch (other.kind) {
    case Claimant::Entry:
      who = "the entry " + EscapeControls(archive.Entries()[other.index].name);
      break;
    case Claimant::Reserved:
      who = reservedName;
      break;
    case Claimant::Image:
      who = "the image generated for " + EscapeControls(archive.Entries()[other.index].name);
      break;
  }
  switch (conflict) {
    case PathConflict::SamePath: return who + " has the same path";
    case PathConflict::FileOnTheWay: return who + " is a file where a folder is needed";
    case PathConflict::FolderInTheWay: return who + " needs this path as a folder";
    case PathConflict::Refused:
    case PathConflict::None: break;
  }
  return "";
}
