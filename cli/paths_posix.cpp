// paths.h on POSIX systems.
#include "paths.h"

#include <cstring>
#include <filesystem>

#include "wbm.h"

bool IsPathSeparator(char c) { return c == '/'; }

char PreferredSeparator() { return '/'; }

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

std::string PathKey(const std::string& path) {
  std::error_code error;
  // Both error codes are discarded, so a failing call hands on whatever path it returns instead of
  // reporting an error; weakly_canonical resolves the part of the path that exists and keeps the
  // rest as written.
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).string();
}

std::optional<std::string> FindColorTable(const std::string& folder) {
  // The image plug-in's own search, over the platform layer's FindFirstFileA.
  const std::string base = EndsWithSeparator(folder) ? folder : folder + "/";
  char path[MAX_PATH];
  // The folder is passed with a trailing '/' and its length; when nothing is found the result is
  // nullopt, otherwise path holds the table's path.
  if (!FindPaletteInFolder(base.c_str(), base.size(), path)) return std::nullopt;
  return std::string(path);
}
