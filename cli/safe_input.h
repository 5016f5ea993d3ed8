// Reading the files that create and repack pack: regular files only, opened
// so that nothing can block the open (a FIFO, a device) and, where the path
// was not named by the user, without following a symbolic link.
//
// A path given on the command line may be a link (the user named it); a
// file met below a folder never is: every folder on the way is opened
// without following a link (POSIX: O_NOFOLLOW relative to its parent;
// Windows: no reparse point, and each folder held open so that it cannot be
// renamed or replaced while it is in use), so a link planted anywhere in
// the tree is refused, not read through.
//
// One header, two implementations: safe_input_posix.cpp and
// safe_input_windows.cpp (paths are UTF-8 there, long paths allowed).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What stands at a path, as far as packing cares.
enum class FileKind { Missing, Regular, Folder, Link, Other };

// Which file a path leads to: device and inode (Windows: volume serial
// number and file index). Two paths to one file have the same identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  auto operator<=>(const FileIdentity&) const = default;
};

// What stands at a path given by the user.
struct PathStatus {
  FileKind kind = FileKind::Missing;
  std::string what;   // "a regular file", "a folder", "a symbolic link", "a FIFO", "a device", "a socket", ...
  std::string error;  // for Missing: why ("No such file or directory", ...)
  std::uint64_t size = 0;
  FileIdentity identity;
};

// followLink: whether a link at the last component is followed (kind Link
// otherwise).
PathStatus StatPath(const std::string& path, bool followLink);

// An open folder, the base of every path below it. Move-only; closed with
// the object. On POSIX systems one descriptor; on Windows the folder's
// handle, the handles of the folders between it and the folder it was
// opened below (held so that none of them can be renamed or replaced), and
// its full path.
struct Folder {
  Folder() = default;
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool IsOpen() const { return handle != -1; }

  std::intptr_t handle = -1;        // a descriptor, or a HANDLE
  std::vector<std::intptr_t> held;  // Windows: the folders on the way, held open
  std::string path;                 // Windows: the full path (\\?\ form)
};

// Opens a folder that the user named (links followed); not open, with
// error set, on failure.
Folder OpenFolder(const std::string& path, std::string& error);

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

  // Standard input, which must be readable out of order: itself when it is
  // a regular file, else a copy of all of it in an unnamed temporary file.
  bool OpenStandardInput(std::string& error);

  // Opens components (folders, then the file name) below root, following
  // no link on the way.
  bool OpenBelow(const Folder& root, const std::vector<std::string>& components, std::string& error);

  std::uint64_t Size() const { return size_; }
  std::int64_t ModifiedSeconds() const { return mtime_; }  // since 1970, UTC
  FileIdentity Identity() const { return identity_; }

  // Reads the whole file, which must still hold exactly Size() bytes (a
  // file that grows or shrinks while it is read is an error, never half
  // packed) and at most limit bytes.
  bool ReadAll(std::vector<std::uint8_t>& bytes, std::uint64_t limit, std::string& error);

  // Reads up to into.size() bytes from offset, never moving a shared file
  // position, so that several threads may read at once; the count read (0
  // at the end or on an error).
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) const;

 private:
  // Takes over handle when it refers to a regular file; closes it and sets
  // error otherwise.
  bool Adopt(std::intptr_t handle, std::string& error);

  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_ = 0;
  FileIdentity identity_;
};

// One thing found below a folder by ListTree.
struct TreeItem {
  std::vector<std::string> components;  // relative to the folder
  FileKind kind = FileKind::Regular;    // never Folder: folders are walked
  std::string what;                     // for Link and Other: what it is
  std::uint64_t size = 0;               // as found by the walk
  FileIdentity identity;
};

// Every regular file and every thing that is neither a file nor a folder
// below root, folders walked without following links, in a fixed order:
// the names of each folder sorted by their (UTF-8) bytes, a folder's
// contents where the folder sorts. False with error set when a folder
// cannot be read.
bool ListTree(const Folder& root, std::vector<TreeItem>& items, std::string& error);

// What lies at components below root without following links (Missing
// also when a folder on the way is missing or is no folder).
FileKind KindBelow(const Folder& root, const std::vector<std::string>& components);

// The components of path below folder when path lies inside it (both made
// absolute, links in the existing part resolved; Windows: compared as the
// system compares names, ignoring case); none otherwise.
std::optional<std::vector<std::string>> ComponentsBelow(const std::string& folder, const std::string& path);
