/*
 * Reads regular files below a folder descriptor on POSIX systems without following links.
 * OpenParentBelow opens each folder on the way with openat and O_NOFOLLOW, InputFile opens the
 * last name the same way, and Adopt keeps the descriptor only when fstat finds a regular file.
 * ReadAll and ReadAt then read with pread, so an InputFile must be opened first. Walk lists a tree
 * depth first in sorted order for ListTree, KindBelow reports what a name is without following it,
 * and ComponentsBelow splits a path into names relative to a folder.
 */
#include "safe_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

std::string Refusal(unsigned mode) {
  return std::string("is ") + FileKindText(mode) + "; only regular files are read";
}

// Opens the folder holding the last component, no link followed; -1 with
// errno set on failure.
int OpenParentBelow(int root, const std::vector<std::string>& components) {
  // A duplicate, so closing each folder on the way never closes root itself; with one component
  // the loop does not run and the duplicate is the result. errno is restored after close so the
  // caller reads openat's error.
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

bool Walk(int folder, std::vector<std::string>& prefix, std::vector<TreeItem>& items, std::string& error) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and folder stays open for fstatat and openat below.
  const int copy = dup(folder);
  DIR* stream = copy < 0 ? nullptr : fdopendir(copy);
  if (stream == nullptr) {
    if (copy >= 0) close(copy);
    error = std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only a changed errno tells the two
  // apart.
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
  // Sorted by bytes, so the order of items does not depend on the order in which the folder
  // returns names.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat info;
    prefix.push_back(name);
    // AT_SYMLINK_NOFOLLOW: a link is reported as a link, never as what it points to.
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      error = name + ": " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      // O_NOFOLLOW: if the name became a link after fstatat, the open fails instead of leaving the
      // tree.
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
      found.kind = S_ISREG(info.st_mode) ? FileKind::Regular : S_ISLNK(info.st_mode) ? FileKind::Link : FileKind::Other;
      if (found.kind != FileKind::Regular) found.what = FileKindText(info.st_mode);
      found.size = static_cast<std::uint64_t>(info.st_size);
      found.device = info.st_dev;
      found.inode = info.st_ino;
      items.push_back(std::move(found));
    }
    prefix.pop_back();
  }
  return true;
}

}  // namespace

const char* FileKindText(unsigned mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

UniqueDescriptor::~UniqueDescriptor() {
  if (descriptor_ >= 0) close(descriptor_);
}

InputFile::~InputFile() {
  if (descriptor_ >= 0) close(descriptor_);
}

// Owns descriptor from the call on: it is closed here on any failure, so the caller must not close
// it again.
bool InputFile::Adopt(int descriptor, std::string& error) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) {
    error = std::strerror(errno);
    close(descriptor);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    error = Refusal(info.st_mode);
    close(descriptor);
    return false;
  }
  descriptor_ = descriptor;
  size_ = static_cast<std::uint64_t>(info.st_size);
  mtime_ = info.st_mtime;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return true;
}

bool InputFile::Open(const std::string& path, bool followLink, std::string& error) {
  // O_NONBLOCK: opening a FIFO or a terminal never waits; regular files
  // ignore the flag.
  const int descriptor =
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW));
  if (descriptor < 0) {
    // With O_NOFOLLOW, ELOOP means the last component is a link, which is reported in the same
    // words as any other refused kind.
    error = errno == ELOOP && !followLink ? Refusal(S_IFLNK) : std::strerror(errno);
    return false;
  }
  return Adopt(descriptor, error);
}

bool InputFile::OpenBelow(int root, const std::vector<std::string>& components, std::string& error) {
  const int parent = OpenParentBelow(root, components);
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

// size_ comes from fstat at open. Reading stops at the first end of file, then a one-byte probe at
// that offset must find nothing: a 100-byte file that grew to 120 gives a probe of 1, and one that
// shrank to 80 leaves done at 80. Both are errors.
bool InputFile::ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit, std::string& error) {
  if (size_ > limit) {
    error = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size_));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = pread(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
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
    more = pread(descriptor_, &extra, 1, static_cast<off_t>(done));
  } while (more < 0 && errno == EINTR);
  if (done != bytes.size() || more != 0) {
    error = "changed size while being read";
    return false;
  }
  return true;
}

// Only the count is returned, so an end of file and a read error both stop early and look the same
// to the caller.
std::size_t InputFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = pread(descriptor_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

int OpenFolder(const std::string& path, std::string& error) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Links are followed here, since the user named the folder.
  if (descriptor < 0) error = errno == ENOTDIR ? "not a folder" : std::strerror(errno);
  return descriptor;
}

bool ListTree(int root, std::vector<TreeItem>& items, std::string& error) {
  std::vector<std::string> prefix;
  return Walk(root, prefix, items, error);
}

FileKind KindBelow(int root, const std::vector<std::string>& components) {
  const int parent = OpenParentBelow(root, components);
  if (parent < 0) return FileKind::Missing;
  struct stat info;
  const bool found = fstatat(parent, components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  close(parent);
  if (!found) return FileKind::Missing;
  return S_ISREG(info.st_mode) ? FileKind::Regular
         : S_ISDIR(info.st_mode) ? FileKind::Folder
         : S_ISLNK(info.st_mode) ? FileKind::Link
                                 : FileKind::Other;
}

// Folder /a/b and path /a/b/c/d give base /a/b/ and components c and d; /a/bc fails the prefix
// test because base ends in a slash, and /a/b itself is too short.
std::optional<std::vector<std::string>> ComponentsBelow(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  std::string base = fs::weakly_canonical(fs::absolute(folder, error), error).string();
  if (error) return std::nullopt;
  const std::string target = fs::weakly_canonical(fs::absolute(path, error), error).string();
  if (error) return std::nullopt;
  if (base.empty() || base.back() != '/') base += '/';
  if (target.size() <= base.size() || target.compare(0, base.size(), base) != 0) return std::nullopt;
  std::vector<std::string> components(1);
  for (std::size_t i = base.size(); i < target.size(); ++i) {
    if (target[i] == '/') {
      // Repeated slashes start no empty component, and a trailing one is dropped below.
      if (!components.back().empty()) components.emplace_back();
    } else {
      components.back() += target[i];
    }
  }
  if (components.back().empty()) components.pop_back();
  if (components.empty()) return std::nullopt;
  return components;
}
