#include "system_windows.h"

#include <vector>

#include "safe_input.h"

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call measures and the second fills. Without MB_ERR_INVALID_CHARS, invalid UTF-8 is
  // replaced rather than rejected.
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::wstring LongPath(const std::string& path) {
  std::wstring wide = Wide(path);
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
  for (wchar_t& c : wide) c = c == L'/' ? L'\\' : c;
  // After the slash turn, a path written as //?/x is recognised too.
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
  std::vector<wchar_t> full(wide.size() + MAX_PATH + 1);
  for (;;) {
    const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return wide;  // the call that takes it will say why
    if (length < full.size()) {
      const std::wstring absolute(full.data(), length);
      if (absolute.starts_with(L"\\\\.\\") || absolute.starts_with(L"\\\\?\\")) return absolute;
      if (absolute.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + absolute.substr(2);
      return L"\\\\?\\" + absolute;
    }
    // When the buffer is too small, the returned length is the size needed, terminator included,
    // so the next pass fits.
    full.resize(length);
  }
}

// Common codes get the words strerror gives on POSIX systems, so messages read alike on both.
// Other codes use the system message, trimmed of trailing line breaks, spaces and dots, or "system
// error N" when there is none.
std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_DIRECTORY:
      return "Not a directory";
    case ERROR_DIR_NOT_EMPTY:
      return "Directory not empty";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Cannot allocate memory";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return "Broken pipe";
    case ERROR_FILENAME_EXCED_RANGE:
      return "File name too long";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_NOT_SAME_DEVICE:
      return "Invalid cross-device link";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "Too many levels of symbolic links";
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
      return "Input/output error";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring words = length > 0 ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!words.empty() && (words.back() == L'\n' || words.back() == L'\r' || words.back() == L'.' ||
                            words.back() == L' ')) {
    words.pop_back();
  }
  return words.empty() ? "system error " + std::to_string(code) : Utf8(words);
}

FILETIME FileTimeOfSeconds(std::int64_t seconds) {
  // 1601-01-01 lies 11,644,473,600 seconds before 1970-01-01.
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + 11'644'473'600LL) * 10'000'000u;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

std::int64_t SecondsOfFileTime(const FILETIME& time) {
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  // The integer division drops any fraction of a second.
  return static_cast<std::int64_t>(ticks / 10'000'000u) - 11'644'473'600LL;
}

// Resolves the longest leading part that exists through GetFinalPathNameByHandleW, with links
// followed, and appends the rest as written. For \\?\C:\a\b\c where only \\?\C:\a exists, the
// result is a's final path plus \b\c. Any failure gives back the long path.
std::wstring CanonicalPath(const std::string& path) {
  const std::wstring full = LongPath(path);
  std::wstring head = full;
  std::wstring rest;
  for (;;) {
    const HANDLE handle = CreateFileW(head.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::vector<wchar_t> final(MAX_PATH);
      DWORD length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), 0);
      // A buffer that is too small yields the size needed, so one retry with that size suffices.
      if (length >= final.size()) {
        final.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, final.data(), static_cast<DWORD>(final.size()), 0);
      }
      CloseHandle(handle);
      if (length == 0 || length >= final.size()) return full;
      return std::wstring(final.data(), length) + rest;
    }
    const std::size_t cut = head.find_last_of(L'\\');
    // Never below the root (\\?\C:\ or \\?\UNC\server\share).
    if (cut == std::wstring::npos || cut <= 6) return full;
    rest = head.substr(cut) + rest;
    head.resize(cut);
  }
}

// True only for name-surrogate reparse points. Other reparse points, and a failed query, count as
// not a link.
bool IsLink(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
}

// Opens the reparse point itself, and a plain file or folder keeps that handle. A name surrogate
// fails with ERROR_CANT_RESOLVE_FILENAME. Any other reparse point is closed and opened again
// normally. If the disposition was CREATE_NEW, the first open already created the file, so the
// second open uses OPEN_EXISTING.
HANDLE OpenNoLink(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  const HANDLE handle =
      CreateFileW(path.c_str(), access, share, nullptr, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return handle;
  }
  CloseHandle(handle);
  if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
    SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path.c_str(), access, share, nullptr, disposition == CREATE_NEW ? OPEN_EXISTING : disposition,
                     flags, nullptr);
}

PathFacts FactsOf(const std::wstring& path, bool followLink) {
  PathFacts facts;
  const HANDLE handle =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  // Only error is set then; exists stays false.
  if (handle == INVALID_HANDLE_VALUE) {
    facts.error = GetLastError();
    return facts;
  }
  facts.exists = true;
  facts.type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle, &info)) {
    facts.attributes = info.dwFileAttributes;
    facts.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    facts.device = info.dwVolumeSerialNumber;
    facts.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  }
  facts.link = !followLink && IsLink(handle);
  CloseHandle(handle);
  return facts;
}

HANDLE HoldFolder(const std::wstring& path, bool followLink) {
  const DWORD access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  const HANDLE handle =
      followLink ? CreateFileW(path.c_str(), access, kShareHeld, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr)
                 : OpenNoLink(path, access, kShareHeld, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info{};
  // A failed query, or anything that is not a folder, is closed and reported as ERROR_DIRECTORY.
  if (!GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(handle);
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

void CloseFolder(Folder& folder) {
  if (folder.handle != -1) CloseHandle(AsHandle(folder.handle));
  for (const std::intptr_t held : folder.held) CloseHandle(AsHandle(held));
  folder.handle = -1;
  folder.held.clear();
}

// Holds components[0..count) below root in turn, each without following a link, and creates each
// one first when create is set. On success, chain.handle is the last folder and held keeps the
// earlier ones. With count 0, root's handle is duplicated, so closing chain leaves root open.
bool OpenChain(const Folder& root, const std::vector<std::string>& components, std::size_t count, bool create,
               Folder& chain, DWORD& error) {
  CloseFolder(chain);
  std::wstring path = Wide(root.path);
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (count == 0) {
    if (!DuplicateHandle(GetCurrentProcess(), AsHandle(root.handle), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      error = GetLastError();
      return false;
    }
    chain.handle = AsValue(copy);
  }
  for (std::size_t i = 0; i < count; ++i) {
    path += L'\\';
    path += Wide(components[i]);
    // An existing name is accepted here because HoldFolder then refuses a link or a non-folder.
    if (create && !CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = GetLastError();
      CloseFolder(chain);
      return false;
    }
    const HANDLE next = HoldFolder(path, false);
    if (next == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      CloseFolder(chain);
      return false;
    }
    // Earlier handles are kept, not closed, so every folder on the path stays held while chain
    // lives.
    if (chain.handle != -1) chain.held.push_back(chain.handle);
    chain.handle = AsValue(next);
  }
  chain.path = Utf8(path);
  return true;
}

std::wstring Below(const Folder& folder, const std::string& name) { return Wide(folder.path) + L'\\' + Wide(name); }

