#include "safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Closes a descriptor at scope end unless it is the caller's root.
class Descriptor {
 public:
  Descriptor(int descriptor, bool owned) : descriptor_(descriptor), owned_(owned) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(-1, false); }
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
  Descriptor current(root, false);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (create && mkdirat(current.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST) return -1;
    const int next = openat(current.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.Reset(next, true);
  }
  return dup(current.get());  // the caller owns the result, root stays open
}

std::string TemporaryName() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".pak-";
  for (int i = 0; i < 12; ++i) name += kDigits[random() % 36];
  return name + ".tmp";
}

}  // namespace

int OpenOutputFolder(const std::string& folder, std::string& error) {
  std::string prefix;
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    if (i == folder.size() || (folder[i] == '/' && i > 0)) {
      prefix = folder.substr(0, i);
      if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return -1;
      }
    }
  }
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) error = std::strerror(errno);
  return descriptor;
}

bool PathExists(int root, const std::vector<std::string>& components) {
  const int parent = OpenParent(root, components, false);
  if (parent < 0) return false;
  struct stat info;
  const bool exists = fstatat(parent, components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  close(parent);
  return exists;
}

FileBelow::~FileBelow() {
  if (file_ >= 0) close(file_);
  if (!temporary_.empty()) unlinkat(parent_, temporary_.c_str(), 0);
  if (parent_ >= 0) close(parent_);
}

WriteOutcome FileBelow::Begin(int root, const std::vector<std::string>& components, Existing existing,
                              std::string& error) {
  existing_ = existing;
  name_ = components.back();
  parent_ = OpenParent(root, components, true);
  if (parent_ < 0) {
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  struct stat info;
  if (fstatat(parent_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(info.st_mode)) return WriteOutcome::IsSymlink;
    if (existing != Existing::Replace) return WriteOutcome::Exists;
  }
  for (int attempt = 0; attempt < 100 && file_ < 0; ++attempt) {
    const std::string temporary = TemporaryName();
    file_ = openat(parent_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file_ >= 0) temporary_ = temporary;
    if (file_ < 0 && errno != EEXIST) break;
  }
  if (file_ < 0) {
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  return WriteOutcome::Written;
}

std::optional<std::uint64_t> FileBelow::FreeBytes() const {
  struct statvfs info;
  if (parent_ < 0 || fstatvfs(parent_, &info) != 0) return std::nullopt;
  return std::uint64_t{info.f_bavail} * info.f_frsize;
}

bool FileBelow::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t written = write(file_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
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
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
    futimens(file_, times);
  }
  const int file = file_;
  file_ = -1;
  if (close(file) != 0) {
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  // rename replaces a file (never follows a link at the target); link
  // refuses an existing name, so the check and the placement are one step.
  const bool replace = existing_ == Existing::Replace;
  struct stat info;
  if (replace && fstatat(parent_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
    return WriteOutcome::IsSymlink;
  }
  if (replace ? renameat(parent_, temporary_.c_str(), parent_, name_.c_str()) != 0
              : linkat(parent_, temporary_.c_str(), parent_, name_.c_str(), 0) != 0) {
    if (errno == EEXIST) return WriteOutcome::Exists;
    error = std::strerror(errno);
    return WriteOutcome::Failed;
  }
  if (replace) temporary_.clear();  // renamed: nothing left to remove
  return WriteOutcome::Written;
}

WriteOutcome WriteBelow(int root, const std::vector<std::string>& components, std::span<const std::uint8_t> bytes,
                        Existing existing, std::optional<std::int64_t> mtime, std::string& error) {
  FileBelow file;
  const WriteOutcome begun = file.Begin(root, components, existing, error);
  if (begun != WriteOutcome::Written) return begun;
  if (!file.Write(bytes, error)) return WriteOutcome::Failed;
  return file.Commit(mtime, error);
}

NewFile::~NewFile() {
  if (descriptor_ >= 0) close(descriptor_);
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
  std::string temporary = path + ".XXXXXX";
  descriptor_ = mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  temporary_ = temporary;
  fchmod(descriptor_, 0644);
  return true;
}

bool NewFile::CreateUnnamed(std::string& error) {
  const char* folder = std::getenv("TMPDIR");
  const std::string base = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  descriptor_ = open(base.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (descriptor_ < 0) {
    std::string name = base + "/pak-XXXXXX";
    descriptor_ = mkostemp(name.data(), O_CLOEXEC);
    if (descriptor_ >= 0) unlink(name.c_str());
  }
  if (descriptor_ < 0) error = "cannot make a temporary file: " + std::string(std::strerror(errno));
  return descriptor_ >= 0;
}

bool NewFile::CopyTo(int descriptor, std::string& error) {
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (off_t at = 0;;) {
    const ssize_t got = pread(descriptor_, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(descriptor, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = put < 0 ? std::strerror(errno) : "nothing written";
        return false;
      }
      done += put;
    }
    at += got;
  }
}

bool NewFile::Write(std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool NewFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t written = pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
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
  const int descriptor = descriptor_;
  descriptor_ = -1;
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
  if (!replace_) unlink(temporary_.c_str());
  temporary_.clear();
  return true;
}

std::pair<std::uint64_t, std::uint64_t> NewFile::Identity() const {
  struct stat info;
  if (descriptor_ < 0 || fstat(descriptor_, &info) != 0) return {0, 0};
  return {info.st_dev, info.st_ino};
}

bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, bool force, std::string& error) {
  NewFile file;
  return file.Create(path, force, error) && file.Write(bytes, error) && file.Commit(error);
}
