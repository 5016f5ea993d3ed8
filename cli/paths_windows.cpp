// paths.h on Windows.
#include "paths.h"

#include "system_windows.h"

bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

char PreferredSeparator() { return '\\'; }

bool IsAbsolutePath(std::string_view path) {
  // A leading separator counts as rooted, so "\\server\share" and "/x" are both absolute here.
  if (!path.empty() && IsPathSeparator(path[0])) return true;
  // A drive letter counts only when followed by ':'; only these two characters are checked, e.g.
  // "C:" and "c:\x" both qualify.
  return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

std::string PathKey(const std::string& path) {
  const std::wstring path16 = CanonicalPath(path);
  // The key buffer has the same length as the canonical path, and LCMapStringEx writes its
  // uppercase form there.
  std::wstring key(path16.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, path16.data(),
                                   static_cast<int>(path16.size()), key.data(), static_cast<int>(key.size()), nullptr,
                                   nullptr, 0);
  // Uppercasing with the invariant locale gives paths that differ only in letter case the same
  // key; a length of 0 means the mapping failed, and the canonical path is used as it is.
  return Utf8(length > 0 ? std::wstring_view(key.data(), static_cast<std::size_t>(length)) : path16);
}

std::optional<std::string> FindColorTable(const std::string& folder) {
  // The search the image plug-in makes (FindFirstFileA over "*.act"), with
  // the wide call so that any folder name works.
  WIN32_FIND_DATAW found;
  // Only the first match is used, and found.cFileName holds its name.
  const HANDLE search = FindFirstFileExW((LongPath(folder) + L"\\*.act").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  // The search handle is closed at once, since no further matches are read.
  FindClose(search);
  return JoinPath(folder, Utf8(found.cFileName));
}
