// Paths as the user gives them on the command line. POSIX systems: '/'
// separates folders. Windows: '/' and '\' alike, and a path may start with
// a drive (C:) or \\server\share.
//
// One header; the system's part in paths_posix.cpp and paths_windows.cpp,
// the text operations over it in paths.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system's part.
bool IsPathSeparator(char c);
char PreferredSeparator();
// True when path does not name a place relative to the current folder:
// POSIX, a leading '/'; Windows, a leading separator or a drive letter and
// colon ("C:x" too: relative to that drive's folder, not the current one).
bool IsAbsolutePath(std::string_view path);
// A text that every path to one place shares, for telling outputs apart:
// absolute, links in its existing part resolved; on Windows in one case, as
// its file systems compare names.
std::string PathKey(const std::string& path);
// The first file in folder whose name matches *.act, in the folder's own
// order, as the image plug-in's search finds it; its path (folder, the
// preferred separator, the name), or none.
std::optional<std::string> FindColorTable(const std::string& folder);

// Text operations over the system's separators (paths.cpp).
std::string LeafOfPath(const std::string& path);    // after the last separator
std::string ParentOfPath(const std::string& path);  // before it; "" when there is none
// The leaf's extension with its dot ("" when none; a leading dot starts no
// extension), and the path with it replaced (or added).
std::string ExtensionOf(const std::string& path);
std::string WithExtension(const std::string& path, const std::string& extension);
// leaf in folder, with one separator between them.
std::string JoinPath(const std::string& folder, const std::string& leaf);
bool EndsWithSeparator(std::string_view path);
// The components of a relative path: separators split, "." and empty
// components dropped.
std::vector<std::string> PathComponents(std::string_view path);
