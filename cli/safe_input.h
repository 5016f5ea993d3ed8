// Reading the files that create and repack pack: regular files only, opened
// so that nothing can block the open (a FIFO, a device) and, where the path
// was not named by the user, without following a symbolic link.
//
// A path given on the command line may be a link (the user named it); a
// file met below a folder never is: every folder on the way is opened with
// O_NOFOLLOW relative to its parent, so a link planted anywhere in the tree
// is refused, not read through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What stands at a path, as far as packing cares.
enum class FileKind { Missing, Regular, Folder, Link, Other };

// "a symbolic link", "a FIFO", "a device", "a socket", "a folder", ...
const char* FileKindText(unsigned mode);

class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens path (relative paths from the current folder) as a regular file;
  // followLink says whether a link at the last component is followed.
  // False with error set (words, e.g. "is a FIFO; only regular files are
  // read") otherwise.
  bool Open(const std::string& path, bool followLink, std::string& error);

  // Takes over descriptor (closed with this object) when it refers to a
  // regular file; closes it and sets error otherwise.
  bool Adopt(int descriptor, std::string& error);

  // Opens components (folders, then the file name) below the folder open as
  // root, following no link on the way.
  bool OpenBelow(int root, const std::vector<std::string>& components, std::string& error);

  std::uint64_t Size() const { return size_; }
  std::int64_t ModifiedSeconds() const { return mtime_; }
  std::uint64_t Device() const { return device_; }
  std::uint64_t Inode() const { return inode_; }

  // Reads the whole file, which must still hold exactly Size() bytes (a
  // file that grows or shrinks while it is read is an error, never half
  // packed) and at most limit bytes.
  bool ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit, std::string& error);

  // Reads up to into.size() bytes from offset; the count read (0 at the end
  // or on an error).
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> into);

 private:
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Owns a descriptor (-1: none) and closes it at scope end.
class UniqueDescriptor {
 public:
  explicit UniqueDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
  ~UniqueDescriptor();
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Opens a folder that the user named (links followed): a descriptor, or -1
// with error set.
int OpenFolder(const std::string& path, std::string& error);

// One thing found below a folder by ListTree.
struct TreeItem {
  std::vector<std::string> components;  // relative to the folder
  FileKind kind = FileKind::Regular;    // never Folder: folders are walked
  std::string what;                     // for Link and Other: what it is
  std::uint64_t size = 0;               // as found by the walk
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Every regular file and every thing that is neither a file nor a folder
// below the folder open as root, folders walked without following links,
// in a fixed order: the names of each folder sorted by their bytes, a
// folder's contents where the folder sorts. False with error set when a
// folder cannot be read.
bool ListTree(int root, std::vector<TreeItem>& items, std::string& error);

// What lies at components below root without following links (Missing
// also when a folder on the way is missing or is no folder).
FileKind KindBelow(int root, const std::vector<std::string>& components);

// The components of path below folder when path lies inside it (both made
// absolute, links in the existing part resolved); none otherwise.
std::optional<std::vector<std::string>> ComponentsBelow(const std::string& folder, const std::string& path);
