// safe_output.h on POSIX systems: openat and mkdirat below the folder,
// O_EXCL | O_NOFOLLOW for the temporary file, renameat to replace and
// linkat never to replace.
#include "safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "standard_io.h"

namespace {

// Handles are stored as intptr_t; on POSIX they are narrowed back to int descriptors.
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Closes a descriptor at scope end unless it is the caller's root.
class ScopedDescriptor {
 public:
  ScopedDescriptor(int descriptor, bool owned) : descriptor_(descriptor), owned_(owned) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() { Reset(-1, false); }
  // Closes the current descriptor only if it is owned, then takes the new one; the destructor uses
  // Reset(-1, false) to close the last one.
  void Reset(int descriptor, bool owned) {
    if (owned_ && descriptor_ >= 0) close(descriptor_);
    descriptor_ = descriptor;
    owned_ = owned;
  }
  int get() const { return descriptor_; }

 private:
  int descriptor_;
  bool owned_;
};

// Opens the folder holding the last component, creating folders on the
// way; never follows a link. -1 with errno set on failure.
int OpenParent(int root, const std::vector<std::string>& components, bool create) {
  // root starts out unowned, so the walk never closes the caller's root.
  ScopedDescriptor current(root, false);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    // EEXIST is accepted because the folder may already exist; if a file or link stands there
    // instead, the openat below fails.
    if (create && mkdirat(current.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST) return -1;
    // O_NOFOLLOW fails on a link at this name, and O_DIRECTORY fails on a file.
    const int next = openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.Reset(next, true);
  }
  // dup gives the caller a descriptor it owns even when no folder was opened: components {"a.txt"}
  // return dup(root).
  return dup(current.get());  // the caller owns the result, root stays open
}

// Builds ".pak-", then 12 base-36 characters, then ".tmp"; the leading dot hides the name from
// plain listings. Each thread seeds its own generator once.
std::string TemporaryName() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".pak-";
  for (int i = 0; i < 12; ++i) name += kDigits[random() % 36];
  return name + ".tmp";
}

}  // namespace

Folder OpenOutputFolder(const std::string& folder, std::string& error) {
  Folder opened;
  std::string prefix;
  // Creates each prefix that ends before a '/', then the whole path: "out/a/b" makes "out",
  // "out/a" and "out/a/b". i > 0 skips the root of an absolute path; EEXIST is accepted.
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || (folder[i] == '/' && i > 0)) {
      prefix = folder.substr(0, i);
      if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return opened;
      }
    }
  }
  opened.handle = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.handle < 0) error = std::strerror(errno);
  // path is set even when open failed.
  opened.path = folder;
  return opened;
}

// Returns false both when nothing stands there and when a folder on the way cannot be opened.
bool PathExists(const Folder& root, const std::vector<std::string>& components) {
  const int parent = OpenParent(Fd(root.handle), components, false);
  if (parent < 0) return false;
  struct stat info;
  const bool exists = fstatat(parent, components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  close(parent);
  return exists;
}

std::optional<std::uint64_t> FreeBytes(const Folder& folder) {
  struct statvfs info;
  if (!folder.IsOpen() || fstatvfs(Fd(folder.handle), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged writers; 1000 blocks times f_frsize 4096 give
  // 4096000 bytes.
  return std::uint64_t{info.f_bavail} * info.f_frsize;
}

FileBelow::~FileBelow() {
  if (file_ >= 0) close(Fd(file_));
  // temporary_ is still set unless Commit renamed the file, so an unfinished or linked-only write
  // leaves no temporary behind.
  if (!temporary_.empty()) unlinkat(Fd(parent_.handle), temporary_.c_str(), 0);
}

WriteOutcome FileBelow::Begin(const Folder& root, const std::vector<std::string>& components, Existing existing,
                              std::string& error) {
  existing_ = existing;
  name_ = components.back();
  parent_.handle = OpenParent(Fd(root.handle), components, true);
  if (!parent_.IsOpen()) {
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  const int parent = Fd(parent_.handle);
  struct stat info;
  // A link at the target gives IsSymlink; an existing entry gives Exists for both Refuse and Keep.
  // If fstatat fails, the file is treated as absent.
  if (fstatat(parent, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return WriteOutcome::IsSymlink;
    if (existing != Existing::Replace) return WriteOutcome::Exists;
  }
  // Only a name clash (EEXIST) leads to a retry with a fresh name, up to 100 attempts.
  for (int attempt = 0; attempt < 100 && file_ < 0; ++attempt) {
    const std::string temporary = TemporaryName();
    file_ = openat(parent, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file_ >= 0) temporary_ = temporary;
    if (file_ < 0 && errno != EEXIST) break;
  }
  if (file_ < 0) {
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  return WriteOutcome::Written;
}

bool FileBelow::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t written = write(Fd(file_), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that returns zero counts as an error, so the loop cannot spin forever.
    if (written <= 0) {
      error = written < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

WriteOutcome FileBelow::Commit(std::optional<std::int64_t> mtime, std::string& error) {
  if (mtime) {
    // The access time is left as it is (UTIME_OMIT); the modification time gets whole seconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
    futimens(Fd(file_), times);
  }
  const int file = Fd(file_);
  file_ = -1;
  // file_ is reset before close, so the destructor never closes it a second time; close can report
  // write errors that were delayed.
  if (close(file) != 0) {
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  // rename replaces a file (never follows a link at the target); link
  // refuses an existing name, so the check and the placement are one step.
  const bool replace = existing_ == Existing::Replace;
  struct stat info;
  const int parent = Fd(parent_.handle);
  // Checked again just before the rename, because renameat would replace a link standing at the
  // name.
  if (replace && fstatat(parent, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    return WriteOutcome::IsSymlink;
  }
  if (replace ? renameat(parent, temporary_.c_str(), parent, name_.c_str()) != 0
              : linkat(parent, temporary_.c_str(), parent, name_.c_str(), 0) != 0) {
    if (errno == EEXIST) return WriteOutcome::Exists;
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  // After linkat, the temporary name remains a second link to the file; the destructor unlinks it,
  // leaving only name_.
  if (replace) temporary_.clear();  // renamed: nothing left to remove
  return WriteOutcome::Written;
}

NewFile::~NewFile() {
  if (file_ >= 0) close(Fd(file_));
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool NewFile::Create(const std::string& path, bool replace, std::string& error) {
  path_ = path;
  replace_ = replace;
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) {
      error = "a symbolic link stands there; it is never followed or replaced";
      return false;
    }
    if (!replace) {
      error = "exists (use --force to replace it)";
      return false;
    }
  }
  // mkostemp fills in the XXXXXX and creates the file exclusively. Because the file lies beside
  // path, the later rename or link stays on one file system.
  std::string temporary = path + ".XXXXXX";
  file_ = mkostemp(temporary.data(), O_CLOEXEC);
  if (file_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  temporary_ = temporary;
  // mkostemp creates the file with mode 0600; fchmod widens it to 0644.
  fchmod(Fd(file_), 0644);
  return true;
}

bool NewFile::CreateUnnamed(std::string& error) {
  const char* folder = std::getenv("TMPDIR");
  const std::string base = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  // O_TMPFILE makes a file with no name in base. Where that fails, a named file is made and
  // unlinked at once, so only the descriptor refers to it.
  file_ = open(base.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (file_ < 0) {
    std::string name = base + "/pak-XXXXXX";
    file_ = mkostemp(name.data(), O_CLOEXEC);
    if (file_ >= 0) unlink(name.c_str());
  }
  if (file_ < 0) error = "cannot make a temporary file: " + std::string(std::strerror(errno));
  return file_ >= 0;
}

bool NewFile::CopyToStandardOutput(std::string& error) {
  std::vector<char> buffer(std::size_t{1} << 20);
  // Reads with pread from offset 0, independent of the file position, until a read returns 0.
  for (off_t at = 0;;) {
    const ssize_t got = pread(Fd(file_), buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    if (!WriteStandardOutput(std::string_view(buffer.data(), static_cast<std::size_t>(got)), error)) return false;
    at += got;
  }
}

bool NewFile::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  if (!WriteAt(end_, bytes, error)) return false;
  // end_ advances only after every byte has been written.
  end_ += bytes.size();
  return true;
}

bool NewFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t written = pwrite(Fd(file_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool NewFile::Commit(std::string& error) {
  const int descriptor = Fd(file_);
  file_ = -1;
  if (close(descriptor) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // link() refuses an existing name: the check and the creation are one step.
  const bool placed =
      replace_ ? rename(temporary_.c_str(), path_.c_str()) == 0 : link(temporary_.c_str(), path_.c_str()) == 0;
  if (!placed) {
    error = errno == EEXIST ? "exists (use --force to replace it)" : std::strerror(errno);
    return false;
  }
  // After link, the file stands under path as well, so the temporary name is removed. Clearing
  // temporary_ keeps the destructor from unlinking anything.
  if (!replace_) unlink(temporary_.c_str());
  temporary_.clear();
  return true;
}

FileIdentity NewFile::Identity() const {
  struct stat info;
  // Returns an empty identity after Commit (file_ is -1) or when fstat fails; otherwise the
  // identity is the device and inode numbers.
  if (file_ < 0 || fstat(Fd(file_), &info) != 0) return {};
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}
