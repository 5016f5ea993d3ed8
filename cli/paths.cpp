// The text operations of paths.h, over the system's separators.
#include "paths.h"

namespace {

// Returns the index just after the last separator, or 0 when there is none; "a/b" gives 2.
std::size_t LeafStart(const std::string& path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsPathSeparator(path[i - 1])) return i;
  }
  return 0;
}

}  // namespace

std::string LeafOfPath(const std::string& path) { return path.substr(LeafStart(path)); }

// Runs of separators before the leaf are skipped: "a//b" gives "a", "/x" gives "/", and "x" gives
// "".
std::string ParentOfPath(const std::string& path) {
  const std::size_t start = LeafStart(path);
  if (start == 0) return "";
  // "/x" lies in "/": keep a separator that is all there is.
  std::size_t end = start - 1;
  while (end > 0 && IsPathSeparator(path[end - 1])) --end;
  return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

std::string ExtensionOf(const std::string& path) {
  const std::string leaf = LeafOfPath(path);
  const std::size_t dot = leaf.rfind('.');
  // ".profile" and ".." have no extension, while "a.tar.gz" has ".gz".
  if (dot == std::string::npos || dot == 0 || leaf == "..") return "";
  return leaf.substr(dot);
}

std::string WithExtension(const std::string& path, const std::string& extension) {
  // Removes the old extension, if any, before appending: "a.txt" with ".png" gives "a.png", and
  // "a" gives "a.png".
  return path.substr(0, path.size() - ExtensionOf(path).size()) + extension;
}

std::string JoinPath(const std::string& folder, const std::string& leaf) {
  if (folder.empty()) return leaf;
  return EndsWithSeparator(folder) ? folder + leaf : folder + PreferredSeparator() + leaf;
}

bool EndsWithSeparator(std::string_view path) { return !path.empty() && IsPathSeparator(path.back()); }

std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> components;
  std::string part;
  // Running to i == size flushes the last part. A leading separator only gives an empty part, so
  // "/a/b" yields a and b.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsPathSeparator(path[i])) {
      part += path[i];
      continue;
    }
    if (!part.empty() && part != ".") components.push_back(part);
    part.clear();
  }
  return components;
}
