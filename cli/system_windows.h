// What the Windows implementation files share: UTF-8 inside, UTF-16 at
// the system's edge, long paths, and error words. Included by *_windows.cpp
// only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 text as UTF-16 for the ...W calls; bytes that are no UTF-8 become
// U+FFFD.
std::wstring Wide(std::string_view utf8);

// UTF-16 from the system as UTF-8 (a lone surrogate becomes U+FFFD).
std::string Utf8(std::wstring_view wide);

// The path as the ...W file calls take it whatever its length: '/' and
// '\' alike, made absolute against the current folder (GetFullPathNameW,
// which also resolves "." and ".."), and prefixed with \\?\ (\\?\UNC\ for
// \\server\share), which lifts the limit of 260 characters. Device paths
// (\\.\, and NUL or CON given alone) stay as they are. Components added
// after this are taken literally, as the POSIX calls take them.
std::wstring LongPath(const std::string& path);

// Words for a system error code: the common ones in the words the POSIX
// build uses (strerror), so that messages read the same on both systems;
// others as Windows words them.
std::string ErrorText(DWORD code);

// A handle owned by a scope.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

inline HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
inline std::intptr_t AsValue(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Seconds since 1970 (UTC) as a FILETIME, and back.
FILETIME FileTimeOfSeconds(std::int64_t seconds);
std::int64_t SecondsOfFileTime(const FILETIME& time);

// The path with the links in its existing part resolved (the longest start
// of it that exists, through GetFinalPathNameByHandleW), the rest as given;
// \\?\ form.
std::wstring CanonicalPath(const std::string& path);

// What stands at a full path, not following a link at its last component.
struct PathFacts {
  bool exists = false;
  DWORD error = 0;  // why not, when it does not
  DWORD type = FILE_TYPE_UNKNOWN;  // FILE_TYPE_DISK for files and folders
  DWORD attributes = 0;
  bool link = false;  // a symbolic link or junction (a name-surrogate reparse point)
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t file = 0;
};
PathFacts FactsOf(const std::wstring& path, bool followLink);

// Opens a file or folder at a full path without following a link there:
// when what stands there is a symbolic link or junction, the handle is
// closed and INVALID_HANDLE_VALUE returned with the last error
// ERROR_CANT_RESOLVE_FILENAME. Other reparse points (cloud placeholders,
// deduplicated files) are files like any other and are opened through.
HANDLE OpenNoLink(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

// Whether the handle's file is a symbolic link or junction.
bool IsLink(HANDLE handle);

// Sharing for a file being read: others may go on writing, renaming and
// deleting, as on POSIX systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Sharing for a folder held: no FILE_SHARE_DELETE, so that nobody can
// rename or remove it while it is held.
constexpr DWORD kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;

struct Folder;

// Opens the folder at a full path and holds it: INVALID_HANDLE_VALUE with
// the last error set when it is missing, no folder (ERROR_DIRECTORY) or,
// unless followLink, a link (ERROR_CANT_RESOLVE_FILENAME).
HANDLE HoldFolder(const std::wstring& path, bool followLink);

// Closes a folder's handles.
void CloseFolder(Folder& folder);

// The folders components[0, count) below root, each opened without
// following a link and held, created first when create; chain then holds
// them (the deepest as its handle; root itself, duplicated, when count is
// 0). False with the system's error code in error when one cannot be.
bool OpenChain(const Folder& root, const std::vector<std::string>& components, std::size_t count, bool create,
               Folder& chain, DWORD& error);

// The full path of name in folder.
std::wstring Below(const Folder& folder, const std::string& name);
