// safe_input.h on POSIX systems: descriptors, openat with O_NOFOLLOW, and
// pread.
#include "safe_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace {

// Descriptors are kept in intptr_t fields shared with the Windows build; this narrows them back
// for the system calls.
int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Words for messages and PathStatus::what; any mode not listed falls back to not a regular file.
const char* KindText(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Never gives Missing: that comes only from a failed stat in the callers.
FileKind KindOf(mode_t mode) {
  return S_ISREG(mode) ? FileKind::Regular
         : S_ISDIR(mode) ? FileKind::Folder
         : S_ISLNK(mode) ? FileKind::Link
                         : FileKind::Other;
}

// Device and inode: two paths to one file, hard links included, give equal identities, which is
// how planning spots ORIGINAL and NEW inside DIR.
FileIdentity IdentityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::string Refusal(mode_t mode) { return std::string("is ") + KindText(mode) + "; only regular files are read"; }

// Opens the folder holding the last component, no link followed; -1 with
// errno set on failure.
int OpenParentBelow(int root, const std::vector<std::string>& components) {
  // A duplicate, so closing each folder on the way never closes root; with a single component this
  // duplicate is returned as it is.
  int current = dup(root);
  for (std::size_t i = 0; current >= 0 && i + 1 < components.size(); ++i) {
    const int next = openat(current, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    close(current);
    errno = saved;
    current = next;
  }
  return current;
}

// Depth first: items gets each regular file and each non-folder in sorted order, with a folder's
// contents placed where its name sorts. folder stays owned by the caller, and on failure items
// keeps what was found before the error.
bool Walk(int folder, std::vector<std::string>& prefix, std::vector<TreeItem>& items, std::string& error) {
  // fdopendir takes over and closedir closes the descriptor it is given, so a duplicate keeps
  // folder open for the fstatat and openat calls below.
  const int copy = dup(folder);
  DIR* stream = copy < 0 ? nullptr : fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) close(copy);
    error = std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only a changed errno tells them apart.
  errno = 0;
  while (const dirent* item = readdir(stream)) {
    const std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool readFailed = errno != 0;
  closedir(stream);
  if (readFailed) {
    error = std::strerror(errno);
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat info;
    prefix.push_back(name);
    // AT_SYMLINK_NOFOLLOW: a link is listed as a link, never as what it points to.
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = name + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW: a name swapped for a link after fstatat fails to open instead of being walked
      // through.
      const int child = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        error = name + ": " + std::strerror(errno);
        return false;
      }
      const bool walked = Walk(child, prefix, items, error);
      close(child);
      if (!walked) return false;
    } else {
      TreeItem found;
      found.components = prefix;
      found.kind = KindOf(info.st_mode);
      if (found.kind != FileKind::Regular) found.what = KindText(info.st_mode);
      found.size = static_cast<std::uint64_t>(info.st_size);
      found.identity = IdentityOf(info);
      items.push_back(std::move(found));
    }
    prefix.pop_back();
  }
  return true;
}

}  // namespace

// Any stat failure, not only a missing path, leaves kind Missing with the system's words in error.
PathStatus StatPath(const std::string& path, bool followLink) {
  PathStatus status;
  struct stat info;
  // lstat reports a link at the last component as kind Link; stat reports its target.
  if ((followLink ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
    status.error = std::strerror(errno);
    return status;
  }
  status.kind = KindOf(info.st_mode);
  status.what = KindText(info.st_mode);
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.identity = IdentityOf(info);
  return status;
}

// The moved-from Folder is left at -1, so only one destructor closes the descriptor.
Folder::Folder(Folder&& other) noexcept
    : handle(std::exchange(other.handle, -1)), held(std::move(other.held)), path(std::move(other.path)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other's is taken, so none leaks.
    if (handle >= 0) close(Fd(handle));
    handle = std::exchange(other.handle, -1);
    path = std::move(other.path);
  }
  return *this;
}

Folder::~Folder() {
  if (handle >= 0) close(Fd(handle));
}

// A Folder is always returned with path set; on failure handle is negative, IsOpen is false and
// error says why.
Folder OpenFolder(const std::string& path, std::string& error) {
  Folder folder;
  folder.handle = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.handle < 0) error = errno == ENOTDIR ? "not a folder" : std::strerror(errno);
  folder.path = path;
  return folder;
}

InputFile::~InputFile() {
  if (handle_ >= 0) close(Fd(handle_));
}

bool InputFile::Adopt(std::intptr_t handle, std::string& error) {
  struct stat info;
  if (fstat(Fd(handle), &info) != 0) {
    error = std::strerror(errno);
    close(Fd(handle));
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = Refusal(info.st_mode);
    close(Fd(handle));
    return false;
  }
  handle_ = handle;
  size_ = static_cast<std::uint64_t>(info.st_size);
  mtime_ = info.st_mtime;
  identity_ = IdentityOf(info);
  return true;
}

bool InputFile::Open(const std::string& path, bool followLink, std::string& error) {
  // O_NONBLOCK: opening a FIFO or a terminal never waits; regular files
  // ignore the flag.
  const int descriptor =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
  if (descriptor < 0) {
    error = errno == ELOOP && !followLink ? Refusal(S_IFLNK) : std::strerror(errno);
    return false;
  }
  return Adopt(descriptor, error);
}

bool InputFile::OpenStandardInput(std::string& error) {
  struct stat info;
  // A regular standard input is read in place; F_DUPFD_CLOEXEC gives a separate descriptor, so
  // closing the InputFile leaves standard input open.
  if (fstat(STDIN_FILENO, &info) == 0 && S_ISREG(info.st_mode)) {
    const int descriptor = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
      error = std::strerror(errno);
      return false;
    }
    return Adopt(descriptor, error);
  }
  const char* folder = std::getenv("TMPDIR");
  // TMPDIR when it is set and not empty, else /tmp.
  const std::string base = folder != nullptr && *folder != '\0' ? folder : "/tmp";
  // O_TMPFILE makes a file with no name; where that fails, mkostemp makes a named one that is
  // unlinked at once, so nothing is left behind once the descriptor closes.
  int copy = open(base.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (copy < 0) {
    std::string name = base + "/pak-stdin-XXXXXX";
    copy = mkostemp(name.data(), O_CLOEXEC);
    if (copy >= 0) unlink(name.c_str());
  }
  if (copy < 0) {
    error = "cannot make a temporary copy of standard input: " + std::string(std::strerror(errno));
    return false;
  }
  // Copied in 1 MiB pieces; the inner loop finishes short writes, and a write of 0 counts as a
  // failure so it cannot loop forever.
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "standard input: " + std::string(std::strerror(errno));
      close(copy);
      return false;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = write(copy, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = "cannot copy standard input to a temporary file: " + std::string(std::strerror(errno));
        close(copy);
        return false;
      }
      done += put;
    }
  }
  // Adopt's fstat gives the size copied, and later reads use pread at explicit offsets, so the
  // write position left at the end does not matter.
  return Adopt(copy, error);
}

bool InputFile::OpenBelow(const Folder& root, const std::vector<std::string>& components, std::string& error) {
  // ENOTDIR or ELOOP from OpenParentBelow mean a name on the way is a file or a link rather than a
  // folder.
  const int parent = OpenParentBelow(Fd(root.handle), components);
  if (parent < 0) {
    error = errno == ENOTDIR || errno == ELOOP ? "a folder on the way is a file or a symbolic link"
                                               : std::strerror(errno);
    return false;
  }
  const int descriptor =
      openat(parent, components.back().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  // Saved before close, which may change errno.
  const int saved = errno;
  close(parent);
  if (descriptor < 0) {
    error = saved == ELOOP ? Refusal(S_IFLNK) : std::strerror(saved);
    return false;
  }
  return Adopt(descriptor, error);
}

// Reads up to size_ from offset 0, then probes one byte past it: a 100-byte file that grew gives a
// probe of 1, and one that shrank to 80 leaves done at 80; both are refused.
bool InputFile::ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit, std::string& error) {
  if (size_ > limit) {
    error = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size_));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        pread(Fd(handle_), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  std::uint8_t extra;
  ssize_t more;
  do {
    more = pread(Fd(handle_), &extra, 1, static_cast<off_t>(done));
  } while (more < 0 && errno == EINTR);
  if (done != bytes.size() || more != 0) {
    error = "changed size while being read";
    return false;
  }
  return true;
}

// Stops at the first end of file or at any error other than EINTR; the count alone cannot tell the
// two apart.
std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got =
        pread(Fd(handle_), into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool ListTree(const Folder& root, std::vector<TreeItem>& items, std::string& error) {
  std::vector<std::string> prefix;
  return Walk(Fd(root.handle), prefix, items, error);
}

// Missing also when any folder on the way cannot be opened, including when a link or a file stands
// in its place.
FileKind KindBelow(const Folder& root, const std::vector<std::string>& components) {
  const int parent = OpenParentBelow(Fd(root.handle), components);
  if (parent < 0) return FileKind::Missing;
  struct stat info;
  const bool found = fstatat(parent, components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  close(parent);
  if (!found) return FileKind::Missing;
  return KindOf(info.st_mode);
}

// Folder /a/b and path /a/b/c//d give base /a/b/ and components c and d; a path equal to the
// folder, or one outside it such as /a/bc, gives none.
std::optional<std::vector<std::string>> ComponentsBelow(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::string base = fs::weakly_canonical(fs::absolute(folder, error), error).string();
  if (error) return std::nullopt;
  const std::string target = fs::weakly_canonical(fs::absolute(path, error), error).string();
  if (error) return std::nullopt;
  // The trailing slash makes the prefix test match whole names only, so /a/bc is not taken as
  // lying below /a/b.
  if (base.empty() || base.back() != '/') base += '/';
  if (target.size() <= base.size() || target.compare(0, base.size(), base) != 0) return std::nullopt;
  std::vector<std::string> components(1);
  for (std::size_t i = base.size(); i < target.size(); ++i) {
    if (target[i] == '/') {
      // Repeated slashes start no empty component, and a trailing one is dropped after the loop.
      if (!components.back().empty()) components.emplace_back();
    } else {
      components.back() += target[i];
    }
  }
  if (components.back().empty()) components.pop_back();
  if (components.empty()) return std::nullopt;
  return components;
}
