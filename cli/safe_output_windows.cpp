// safe_output.h on Windows: folders below the output folder opened and
// held without following a link (system_windows.h), the temporary file
// created with CREATE_NEW without following a reparse point, and
// MoveFileExW to place it: with MOVEFILE_REPLACE_EXISTING to replace,
// without it never to replace (it fails on an existing name, so the check
// and the placement are one step). Long (\\?\) paths throughout.
#include "safe_output.h"

#include <algorithm>
#include <random>
#include <vector>

#include "standard_io.h"
#include "system_windows.h"

namespace {

// Builds start, then digits characters each drawn from the 36 lowercase letters and digits, then
// end. For example, (".pak-", 12, ".tmp") gives ".pak-", twelve such characters and ".tmp". Each
// thread has its own generator, seeded once from std::random_device.
std::string TemporaryName(const char* start, int digits, const char* end) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = start;
  for (int i = 0; i < digits; ++i) name += kDigits[random() % 36];
  return name + end;
}

// Creates a new file at path (never an existing one, never through a link):
// the handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE CreateNew(const std::wstring& path, DWORD access, DWORD flags) {
  // CREATE_NEW makes the call fail with an existing-name error when anything stands at path.
  // FILE_FLAG_OPEN_REPARSE_POINT keeps it from acting through a reparse point. While the file is
  // open, other handles may read or delete it but not write it.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

// Each call carries its own OVERLAPPED position, so the handle's file pointer plays no part. A run
// of calls starting at offset writes every byte, and the function stops with error set at the
// first failed or empty write.
bool WriteAllAt(HANDLE file, std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // One call takes at most 2^30 bytes so the count fits a DWORD. A 3 GiB span therefore takes
    // three calls, with offset moving on by each written count.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), want, &written, &at) || written == 0) {
      // A call that succeeds but writes nothing leaves no system error, so it gets its own words
      // instead of the text for code 0.
      error = written == 0 && GetLastError() == ERROR_SUCCESS ? "nothing written" : ErrorText(GetLastError());
      return false;
    }
    bytes = bytes.subspan(written);
    offset += written;
  }
  return true;
}

// Either code means the name is taken. Both CreateUnique and the Commit methods use this test, so
// a clash reads the same whether it comes at creation or at placement.
bool Exists(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// Creates a new file at the first free one of the paths that name() makes
// (100 tries, a fresh random name each): the handle and its path, or
// INVALID_HANDLE_VALUE with the last error set.
template <class Name>
HANDLE CreateUnique(Name name, DWORD access, DWORD flags, std::wstring& created) {
  // Only a name clash leads to another try with a fresh name. Success or any other failure returns
  // at once, so a missing folder fails after one try, not 100.
  for (int attempt = 0; attempt < 100; ++attempt) {
    created = name();
    const HANDLE file = CreateNew(created, access, flags);
    if (file != INVALID_HANDLE_VALUE || !Exists(GetLastError())) return file;
  }
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// Creates each missing folder from the root down, then holds the folder itself open. On failure it
// returns a default Folder with error set.
Folder OpenOutputFolder(const std::string& folder, std::string& error) {
  Folder opened;
  const std::wstring full = LongPath(folder);
  // Each folder on the way, from the first one below the root (\\?\C:\ or
  // \\?\UNC\server\share\) down to the folder itself.
  std::size_t start = 4;
  // For \\?\UNC\server\share\out, the find from 8 hits the backslash after server and the next
  // find hits the one after share, so creation starts at out. For \\?\C:\out, the find from 4 hits
  // the backslash at index 6, after C:.
  if (full.starts_with(L"\\\\?\\UNC\\")) {
    start = full.find(L'\\', full.find(L'\\', 8) + 1);
  } else {
    start = full.find(L'\\', 4);
  }
  for (std::size_t at = start; at != std::wstring::npos && at < full.size();) {
    const std::size_t next = full.find(L'\\', at + 1);
    const std::wstring prefix = full.substr(0, next);
    // A folder that already exists, or that the process is refused leave to create, is passed
    // over. Whether the path is really usable is settled by HoldFolder below.
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
        GetLastError() != ERROR_ACCESS_DENIED) {
      error = ErrorText(GetLastError());
      return opened;
    }
    at = next;
  }
  // The output folder itself is held following links. The folders below it are held by OpenChain,
  // which does not follow links. Anything that is not a folder here fails with HoldFolder's
  // ERROR_DIRECTORY.
  const HANDLE handle = HoldFolder(full, true);
  if (handle == INVALID_HANDLE_VALUE) {
    error = ErrorText(GetLastError());
    return opened;
  }
  opened.handle = AsValue(handle);
  opened.path = Utf8(full);
  return opened;
}

// Holds the folders named by all components but the last, creating none of them, then looks at the
// last one without following a link. The result is false when a folder on the way cannot be held;
// a link at the end counts as existing.
bool PathExists(const Folder& root, const std::vector<std::string>& components) {
  Folder parent;
  DWORD error = 0;
  if (!OpenChain(root, components, components.size() - 1, false, parent, error)) return false;
  return FactsOf(Below(parent, components.back()), false).exists;
}

std::optional<std::uint64_t> FreeBytes(const Folder& folder) {
  ULARGE_INTEGER available{};
  // GetDiskFreeSpaceExW is given the folder path with a trailing backslash. The figure kept is the
  // space available to this caller, which quotas can make smaller than the volume's free space.
  if (!folder.IsOpen() || !GetDiskFreeSpaceExW((Wide(folder.path) + L'\\').c_str(), &available, nullptr, nullptr)) {
    return std::nullopt;
  }
  return available.QuadPart;
}

// Closes a still-open handle and deletes a temporary that still has a name. So a FileBelow dropped
// after Begin, or after a failed Commit, leaves no .pak- file behind.
FileBelow::~FileBelow() {
  if (file_ != -1) CloseHandle(AsHandle(file_));
  if (!temporary_.empty()) DeleteFileW(Wide(temporary_).c_str());
}

// Begin comes before Write and Commit. It holds the folders of all components but the last in
// parent_, creating them as needed. It refuses a link, or an unwanted existing file, at the
// target. It then opens a fresh temporary beside the target. Written here means ready to write.
WriteOutcome FileBelow::Begin(const Folder& root, const std::vector<std::string>& components, Existing existing,
                              std::string& error) {
  existing_ = existing;
  DWORD code = 0;
  if (!OpenChain(root, components, components.size() - 1, true, parent_, code)) {
    error = ErrorText(code);
    return WriteOutcome::Failed;
  }
  const std::wstring target = Below(parent_, components.back());
  name_ = Utf8(target);
  const PathFacts facts = FactsOf(target, false);
  // This check only spares a needless temporary; the target can still appear before Commit, which
  // settles the matter again at the move.
  if (facts.exists) {
    if (facts.link) return WriteOutcome::IsSymlink;
    if (existing != Existing::Replace) return WriteOutcome::Exists;
  }
  std::wstring temporary;
  const HANDLE file =
      CreateUnique([this] { return Below(parent_, TemporaryName(".pak-", 12, ".tmp")); }, GENERIC_WRITE, 0, temporary);
  if (file == INVALID_HANDLE_VALUE) {
    error = ErrorText(GetLastError());
    return WriteOutcome::Failed;
  }
  file_ = AsValue(file);
  temporary_ = Utf8(temporary);
  return WriteOutcome::Written;
}

bool FileBelow::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
    DWORD written = 0;
    // No position is given, so each write lands at the handle's file pointer, and successive calls
    // append in order.
    if (!WriteFile(AsHandle(file_), bytes.data(), want, &written, nullptr) || written == 0) {
      error = ErrorText(GetLastError());
      return false;
    }
    bytes = bytes.subspan(written);
  }
  return true;
}

WriteOutcome FileBelow::Commit(std::optional<std::int64_t> mtime, std::string& error) {
  if (mtime) {
    const FILETIME time = FileTimeOfSeconds(*mtime);
    // Only the last-write time is set; the creation and access times are left as they are.
    SetFileTime(AsHandle(file_), nullptr, nullptr, &time);
  }
  const HANDLE file = AsHandle(file_);
  // file_ is cleared before CloseHandle so the destructor never closes the handle twice, even when
  // the close fails. temporary_ stays set, so the destructor still deletes the file.
  file_ = -1;
  if (!CloseHandle(file)) {
    error = ErrorText(GetLastError());
    return WriteOutcome::Failed;
  }
  const bool replace = existing_ == Existing::Replace;
  const std::wstring target = Wide(name_);
  // With replace, the target is looked at again right before the move. A link found now is
  // reported and left in place.
  if (replace) {
    const PathFacts facts = FactsOf(target, false);
    if (facts.exists && facts.link) return WriteOutcome::IsSymlink;
    if (facts.exists && (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = "Is a directory";  // as rename(2) says it; MoveFileExW says only "access denied"
      return WriteOutcome::Failed;
    }
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails on any existing name, which is reported as
  // Exists. On every failure temporary_ stays set for the destructor to delete.
  if (!MoveFileExW(Wide(temporary_).c_str(), target.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    if (Exists(GetLastError())) return WriteOutcome::Exists;
    error = ErrorText(GetLastError());
    return WriteOutcome::Failed;
  }
  temporary_.clear();  // moved: nothing left to remove
  return WriteOutcome::Written;
}

// The same cleanup as FileBelow. After CreateUnnamed, temporary_ is empty, so nothing is deleted
// by name here.
NewFile::~NewFile() {
  if (file_ != -1) CloseHandle(AsHandle(file_));
  if (!temporary_.empty()) DeleteFileW(Wide(temporary_).c_str());
}

// Refuses a link at path, and refuses an existing file unless replace is set. It then opens a
// temporary named path plus "." and six random characters in the same folder. Commit moves that
// temporary onto path.
bool NewFile::Create(const std::string& path, bool replace, std::string& error) {
  path_ = path;
  replace_ = replace;
  const std::wstring full = LongPath(path);
  const PathFacts facts = FactsOf(full, false);
  if (facts.exists) {
    if (facts.link) {
      error = "a symbolic link stands there; it is never followed or replaced";
      return false;
    }
    if (!replace) {
      error = "exists (use --force to replace it)";
      return false;
    }
  }
  // PATH.XXXXXX beside it, as mkostemp names it on POSIX systems.
  std::wstring temporary;
  // The file is opened for reading too, so CopyToStandardOutput can read it back. For out.pak, the
  // temporary is out.pak, then ".", then six characters.
  const HANDLE file =
      CreateUnique([&full] { return full + Wide(TemporaryName(".", 6, "")); }, GENERIC_READ | GENERIC_WRITE, 0, temporary);
  if (file == INVALID_HANDLE_VALUE) {
    error = ErrorText(GetLastError());
    return false;
  }
  file_ = AsValue(file);
  temporary_ = Utf8(temporary);
  return true;
}

bool NewFile::CreateUnnamed(std::string& error) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  // A result above MAX_PATH is the size the folder name would need, so it did not fit the buffer.
  if (length == 0 || length > MAX_PATH) {
    error = "cannot make a temporary file: no temporary folder";
    return false;
  }
  // Deleted by the system when its handle closes: never seen by name.
  std::wstring temporary;
  // The folder from GetTempPathW ends in a backslash, so the name is appended directly. temporary_
  // stays empty because the system removes this file itself.
  const HANDLE file = CreateUnique(
      [&] { return std::wstring(folder, length) + Wide(TemporaryName("pak-", 12, ".tmp")); },
      GENERIC_READ | GENERIC_WRITE | DELETE, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, temporary);
  if (file == INVALID_HANDLE_VALUE) {
    error = "cannot make a temporary file: " + ErrorText(GetLastError());
    return false;
  }
  file_ = AsValue(file);
  return true;
}

// Reads from offset 0 in 1 MiB chunks through explicit positions, whatever has been written since.
// It stops when a read returns nothing or reports end of file, and passes each chunk to standard
// output in order.
bool NewFile::CopyToStandardOutput(std::string& error) {
  std::vector<char> buffer(std::size_t{1} << 20);
  for (std::uint64_t at = 0;;) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!ReadFile(AsHandle(file_), buffer.data(), static_cast<DWORD>(buffer.size()), &got, &position)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return true;
      error = ErrorText(GetLastError());
      return false;
    }
    if (got == 0) return true;
    if (!WriteStandardOutput(std::string_view(buffer.data(), got), error)) return false;
    at += got;
  }
}

// end_ counts only what Write has appended; WriteAt at other offsets neither reads nor moves it.
bool NewFile::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  if (!WriteAt(end_, bytes, error)) return false;
  end_ += bytes.size();
  return true;
}

bool NewFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error) {
  return WriteAllAt(AsHandle(file_), offset, bytes, error);
}

// The same close-then-move as FileBelow::Commit, but without the second look for a link or a
// folder at the target.
bool NewFile::Commit(std::string& error) {
  const HANDLE file = AsHandle(file_);
  file_ = -1;
  if (!CloseHandle(file)) {
    error = ErrorText(GetLastError());
    return false;
  }
  if (!MoveFileExW(Wide(temporary_).c_str(), LongPath(path_).c_str(), replace_ ? MOVEFILE_REPLACE_EXISTING : 0)) {
    error = Exists(GetLastError()) ? "exists (use --force to replace it)" : ErrorText(GetLastError());
    return false;
  }
  temporary_.clear();
  return true;
}

// The volume serial number plus the 64-bit file index identify the open file. A default
// FileIdentity is returned when no file is open or the query fails.
FileIdentity NewFile::Identity() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (file_ == -1 || !GetFileInformationByHandle(AsHandle(file_), &info)) return {};
  return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}
