// safe_input.h on Windows: CreateFileW on long (\\?\) paths, symbolic
// links and junctions never followed below a folder, ReadFile at explicit
// offsets, folders listed with GetFileInformationByHandleEx.
//
// Where POSIX opens each folder relative to its parent, Windows opens it by
// its full path and holds it open without FILE_SHARE_DELETE: while pak
// holds a folder nobody can rename or remove it, so the full paths built
// below it keep naming the folders that were checked.
#include "safe_input.h"

#include <algorithm>
#include <utility>

#include "system_windows.h"

namespace {

// Builds the message for a refused input, e.g. Refusal("a folder") gives "is a folder; only
// regular files are read".
std::string Refusal(const char* what) { return std::string("is ") + what + "; only regular files are read"; }

// The order of the checks decides the kind: a pipe or device is Other even if it is also a link,
// and the link test comes before the folder attribute, so a linked folder or junction counts as
// Link and not Folder.
FileKind KindOfFacts(const PathFacts& facts) {
  if (!facts.exists) return FileKind::Missing;
  if (facts.type != FILE_TYPE_DISK) return FileKind::Other;
  if (facts.link) return FileKind::Link;
  return (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::Folder : FileKind::Regular;
}

// Follows the same order as KindOfFacts but gives a phrase; it does not test exists, and StatPath
// calls it only for a path that exists.
const char* WhatOfFacts(const PathFacts& facts) {
  // A pipe is Windows' FIFO (and what Wine shows a POSIX FIFO as).
  if (facts.type == FILE_TYPE_PIPE) return "a FIFO";
  if (facts.type == FILE_TYPE_CHAR) return "a device";
  if (facts.type != FILE_TYPE_DISK) return "not a regular file";
  if (facts.link) return "a symbolic link";
  return (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a folder" : "a regular file";
}

// One name listed in a folder.
struct Listed {
  std::string name;  // UTF-8
  DWORD attributes = 0;
  // Reparse tag, or 0 when the entry is not a reparse point.
  DWORD tag = 0;
  std::uint64_t size = 0;
  // The entry's file ID; Walk pairs it with the folder's volume serial number to form an identity.
  std::uint64_t file = 0;
};

// Appends every entry except "." and ".." to names, one 64 KiB batch per call. The end of the
// listing shows up as ERROR_NO_MORE_FILES, which counts as success; any other failure returns
// false with error set. names is not cleared first.
bool ListFolder(HANDLE folder, std::vector<Listed>& names, DWORD& error) {
  // Aligned because FILE_ID_BOTH_DIR_INFO records, with their LARGE_INTEGER fields, are read in
  // place from this buffer.
  alignas(LONGLONG) unsigned char buffer[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder, query, buffer, sizeof buffer)) {
      error = GetLastError();
      return error == ERROR_NO_MORE_FILES;
    }
    // Only the first call restarts the listing; a restart on every call would return the first
    // batch again and again.
    query = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      // FileNameLength counts bytes, and the name has no terminator: 10 bytes give 5 characters.
      const std::wstring_view name(item->FileName, item->FileNameLength / sizeof(wchar_t));
      // Skipped so the walk never descends into the folder itself or its parent.
      if (name != L"." && name != L"..") {
        Listed listed;
        listed.name = Utf8(name);
        listed.attributes = item->FileAttributes;
        // For a reparse point the EA size field holds its tag.
        listed.tag = (item->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? item->EaSize : 0;
        listed.size = static_cast<std::uint64_t>(item->EndOfFile.QuadPart);
        listed.file = static_cast<std::uint64_t>(item->FileId.QuadPart);
        names.push_back(std::move(listed));
      }
      // Zero marks the last record of the batch; otherwise the offset is the byte distance from
      // this record to the next one.
      if (item->NextEntryOffset == 0) break;
      at += item->NextEntryOffset;
    }
  }
}

// Walks depth-first in name order and appends one TreeItem for each entry that is not a real
// folder. prefix works as a stack shared across the recursion: each name is pushed before its
// entry and popped after it, so it always holds the components from root. The walk stops at the
// first error, and items appended before it stay.
bool Walk(HANDLE folder, const std::wstring& path, std::vector<std::string>& prefix, std::vector<TreeItem>& items,
          std::string& error) {
  BY_HANDLE_FILE_INFORMATION info{};
  // Gives the volume serial number that every entry listed here shares.
  GetFileInformationByHandle(folder, &info);
  std::vector<Listed> names;
  DWORD code = 0;
  if (!ListFolder(folder, names, code)) {
    error = ErrorText(code);
    return false;
  }
  // Compares UTF-8 bytes, so the order does not depend on how the file system lists names, and it
  // is case-sensitive: "B" sorts before "a".
  std::sort(names.begin(), names.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  for (const Listed& listed : names) {
    prefix.push_back(listed.name);
    // Name-surrogate tags cover symbolic links and junctions; a reparse point with any other tag
    // is treated as a plain file or folder.
    const bool link =
        (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(listed.tag);
    // Only real folders are descended; a linked folder becomes a Link item instead, so the walk
    // never leaves the tree through a link.
    if ((listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
      const std::wstring childPath = path + L'\\' + Wide(listed.name);
      // The child handle stays open until its whole subtree has been walked and closes when child
      // leaves scope.
      const ScopedHandle child(HoldFolder(childPath, false));
      if (child.get() == INVALID_HANDLE_VALUE) {
        error = listed.name + ": " + ErrorText(GetLastError());
        return false;
      }
      if (!Walk(child.get(), childPath, prefix, items, error)) return false;
    } else {
      TreeItem found;
      found.components = prefix;
      // Every entry here that is not a name surrogate is reported as Regular; the listing gives
      // only attributes, not the device type that StatPath checks.
      found.kind = link ? FileKind::Link : FileKind::Regular;
      if (link) found.what = "a symbolic link";
      found.size = listed.size;
      // The same (volume serial, file number) form that Adopt records, so entries can be matched
      // against opened files.
      found.identity = {info.dwVolumeSerialNumber, listed.file};
      items.push_back(std::move(found));
    }
    prefix.pop_back();
  }
  return true;
}

}  // namespace

// Classifies the path through FactsOf, following a final link only when followLink is set. When
// the path does not exist, only error is set, from the code that FactsOf recorded.
PathStatus StatPath(const std::string& path, bool followLink) {
  PathStatus status;
  const PathFacts facts = FactsOf(LongPath(path), followLink);
  if (!facts.exists) {
    status.error = ErrorText(facts.error);
    return status;
  }
  status.kind = KindOfFacts(facts);
  status.what = WhatOfFacts(facts);
  status.size = facts.size;
  status.identity = {facts.device, facts.file};
  return status;
}

// The moved-from Folder is left with handle -1 and an empty held, so destroying it does not close
// what this one now owns. held is cleared explicitly because the state of a moved-from vector is
// unspecified.
Folder::Folder(Folder&& other) noexcept
    : handle(std::exchange(other.handle, -1)), held(std::move(other.held)), path(std::move(other.path)) {
  other.held.clear();
}

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this check, a self-move would close the folder and then take the closed handle.
  if (this != &other) {
    CloseFolder(*this);
    handle = std::exchange(other.handle, -1);
    held = std::move(other.held);
    other.held.clear();
    path = std::move(other.path);
  }
  return *this;
}

Folder::~Folder() { CloseFolder(*this); }

// On failure, returns a Folder whose handle was never set. The stored path is the long form, which
// Walk extends with backslashes and names; ERROR_DIRECTORY, reported when the path names a file,
// becomes "not a folder".
Folder OpenFolder(const std::string& path, std::string& error) {
  Folder folder;
  const std::wstring full = LongPath(path);
  const HANDLE handle = HoldFolder(full, true);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError() == ERROR_DIRECTORY ? "not a folder" : ErrorText(GetLastError());
    return folder;
  }
  folder.handle = AsValue(handle);
  folder.path = Utf8(full);
  return folder;
}

InputFile::~InputFile() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
}

// ScopedHandle owns the handle from the start, so every refusal closes it; only after all checks
// pass is it released into handle_. Only disk files that are not folders are kept.
bool InputFile::Adopt(std::intptr_t handle, std::string& error) {
  ScopedHandle owned(AsHandle(handle));
  const DWORD type = GetFileType(owned.get());
  if (type != FILE_TYPE_DISK) {
    error = Refusal(type == FILE_TYPE_PIPE ? "a FIFO" : type == FILE_TYPE_CHAR ? "a device" : "not a regular file");
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(owned.get(), &info)) {
    error = ErrorText(GetLastError());
    return false;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = Refusal("a folder");
    return false;
  }
  handle_ = AsValue(owned.release());
  // Joins the two halves: high 1 and low 5 give 4294967301. ReadAll relies on this size and then
  // checks it.
  size_ = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  mtime_ = SecondsOfFileTime(info.ftLastWriteTime);
  identity_ = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return true;
}

bool InputFile::Open(const std::string& path, bool followLink, std::string& error) {
  const std::wstring full = LongPath(path);
  // Others may go on writing and deleting, as on POSIX systems; a file cut
  // short while it is read gives a short read, not a crash.
  const HANDLE handle = followLink ? CreateFileW(full.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr)
                                   : OpenNoLink(full, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // With links not followed, this code is taken to mean that a link stands at the path.
    if (code == ERROR_CANT_RESOLVE_FILENAME && !followLink) {
      error = Refusal("a symbolic link");
    } else if (code == ERROR_ACCESS_DENIED && (FactsOf(full, followLink).attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = Refusal("a folder");  // what POSIX systems say of a folder opened as a file
    } else {
      error = ErrorText(code);
    }
    return false;
  }
  return Adopt(AsValue(handle), error);
}

// Standard input that is a disk file is read in place. Anything else (a pipe, a console) is copied
// first into a temporary file that is deleted on close, so that ReadAt's offsets work for every
// kind of input.
bool InputFile::OpenStandardInput(std::string& error) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE copy = INVALID_HANDLE_VALUE;
  // A file is read in place. (Wine answers no GetFileInformationByHandle
  // on a standard handle made from a POSIX file; such a file is copied
  // like a pipe.)
  BY_HANDLE_FILE_INFORMATION info{};
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetFileType(input) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(input, &info) &&
      DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Adopt(AsValue(copy), error);
  }
  // A temporary file that the system deletes when the last handle closes.
  wchar_t folder[MAX_PATH + 1];
  // Returns the length without the terminator, or the size it needs when that is larger than the
  // buffer, so a value above MAX_PATH means the path did not fit.
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    error = "cannot make a temporary copy of standard input: no temporary folder";
    return false;
  }
  // Names come from the process ID plus the tick count and the attempt number. A clash
  // (ERROR_FILE_EXISTS) moves on to the next attempt, up to 100 attempts; any other error stops at
  // once.
  for (unsigned attempt = 0; attempt < 100 && copy == INVALID_HANDLE_VALUE; ++attempt) {
    const std::wstring name = std::wstring(folder, length) + L"pak-stdin-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64() + attempt);
    // The file is written and then read through this same handle. Because it is deleted on close,
    // it also disappears on every failure path below.
    copy = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (copy == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (copy == INVALID_HANDLE_VALUE) {
    // The last error still comes from the failed CreateFileW.
    error = "cannot make a temporary copy of standard input: " + ErrorText(GetLastError());
    return false;
  }
  ScopedHandle owned(copy);
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      const DWORD code = GetLastError();
      // A pipe whose writer has closed reports ERROR_BROKEN_PIPE; this is treated as the normal
      // end of input.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;  // the writer is done
      error = "standard input: " + ErrorText(code);
      return false;
    }
    if (got == 0) break;
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      // WriteFile may write less than it was asked to, so the loop goes on until all got bytes are
      // written. A zero count counts as a failure, which keeps the loop from spinning forever.
      if (!WriteFile(owned.get(), buffer.data() + done, got - done, &put, nullptr) || put == 0) {
        error = "cannot copy standard input to a temporary file: " + ErrorText(GetLastError());
        return false;
      }
      done += put;
    }
  }
  // The file position is now at the end, but that does not matter, because ReadAt always reads at
  // explicit offsets.
  return Adopt(AsValue(owned.release()), error);
}

// components must hold at least the file name: every component but the last is opened as a folder
// from root, and the last is opened without following a link.
bool InputFile::OpenBelow(const Folder& root, const std::vector<std::string>& components, std::string& error) {
  Folder parent;
  DWORD code = 0;
  if (!OpenChain(root, components, components.size() - 1, false, parent, code)) {
    error = code == ERROR_DIRECTORY || code == ERROR_CANT_RESOLVE_FILENAME
                ? "a folder on the way is a file or a symbolic link"
                : ErrorText(code);
    return false;
  }
  const HANDLE handle =
      OpenNoLink(Below(parent, components.back()), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    error = failure == ERROR_CANT_RESOLVE_FILENAME ? Refusal("a symbolic link") : ErrorText(failure);
    return false;
  }
  return Adopt(AsValue(handle), error);
}

// Refuses a file larger than limit before allocating. A file that changed after Adopt shows up as
// a short read without a system error, or as a byte past size_. For example, a file with size_ 100
// that grew to 120 reads 100 bytes, then the probe returns 1.
bool InputFile::ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit, std::string& error) {
  if (size_ > limit) {
    error = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size_));
  // ReadAt stops quietly when ReadFile returns 0 bytes; clearing the error first lets a short read
  // tell end-of-file apart from a failure.
  SetLastError(ERROR_SUCCESS);
  const std::size_t done = ReadAt(0, bytes);
  if (done != bytes.size() && GetLastError() != ERROR_SUCCESS && GetLastError() != ERROR_HANDLE_EOF) {
    error = ErrorText(GetLastError());
    return false;
  }
  std::uint8_t extra;
  if (done != bytes.size() || ReadAt(done, std::span(&extra, 1)) != 0) {
    error = "changed size while being read";
    return false;
  }
  return true;
}

// Returns the number of bytes read, stopping at the first failure or end of file; the caller reads
// GetLastError to learn the cause. Each request is capped at 2^30 bytes to fit a DWORD, so a 3 GiB
// span takes at least three reads.
std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    // An explicit offset on every read: no shared file position, so that
    // several threads may read one handle at once, as pread allows.
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    // Splits the 64-bit offset: position 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size() - done, DWORD{1} << 30));
    DWORD got = 0;
    if (!ReadFile(AsHandle(handle_), into.data() + done, want, &got, &at) || got == 0) break;
    done += got;
  }
  return done;
}

// prefix starts empty, so each item's components are relative to root; items are appended, not
// replaced.
bool ListTree(const Folder& root, std::vector<TreeItem>& items, std::string& error) {
  std::vector<std::string> prefix;
  return Walk(AsHandle(root.handle), Wide(root.path), prefix, items, error);
}

FileKind KindBelow(const Folder& root, const std::vector<std::string>& components) {
  Folder parent;
  DWORD code = 0;
  // Any failure on the way, including a folder on the way that is a file or link, reports Missing.
  if (!OpenChain(root, components, components.size() - 1, false, parent, code)) return FileKind::Missing;
  return KindOfFacts(FactsOf(Below(parent, components.back()), false));
}

// Canonicalises both paths, requires the target to start with the folder, ignoring case, and then
// splits the rest at backslashes, dropping empty parts. For example, if both canonicalise to
// C:\out and C:\OUT\x\y.bin, the result is {"x", "y.bin"}.
std::optional<std::vector<std::string>> ComponentsBelow(const std::string& folder, const std::string& path) {
  std::wstring base = CanonicalPath(folder);
  const std::wstring target = CanonicalPath(path);
  // The trailing backslash keeps C:\out from matching C:\outer\x.
  if (base.empty() || base.back() != L'\\') base += L'\\';
  // Names compare as the file system compares them: ignoring case.
  if (target.size() <= base.size() ||
      CompareStringOrdinal(target.data(), static_cast<int>(base.size()), base.data(), static_cast<int>(base.size()),
                           TRUE) != CSTR_EQUAL) {
    return std::nullopt;
  }
  std::vector<std::string> components;
  std::wstring part;
  // i runs up to target.size() inclusive so that the last part is pushed too.
  for (std::size_t i = base.size(); i <= target.size(); ++i) {
    if (i == target.size() || target[i] == L'\\') {
      if (!part.empty()) components.push_back(Utf8(part));
      part.clear();
    } else {
      part += target[i];
    }
  }
  // A target that adds only separators to the base has no components.
  if (components.empty()) return std::nullopt;
  return components;
}
