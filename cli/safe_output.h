// Writing files below an output folder without ever following a symbolic
// link planted there: every folder is opened with O_NOFOLLOW relative to
// its parent (openat), the bytes go to a new temporary file created with
// O_EXCL in the target folder, which is then renamed (or, when existing
// files are kept, hard-linked) into place. The temporary file is removed on
// every failure path.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

enum class Existing { Refuse, Keep, Replace };

enum class WriteOutcome {
  Written,
  Exists,       // the file exists and was not replaced (Refuse or Keep)
  IsSymlink,    // a symbolic link stands at the path: never replaced
  Failed,       // error holds the reason
};

// Opens (creating it and its parents when missing) the output folder.
// Returns a descriptor or -1 with error set.
int OpenOutputFolder(const std::string& folder, std::string& error);

// True when something (file, folder or link) already stands at the
// relative path components below root; does not follow links.
bool PathExists(int root, const std::vector<std::string>& components);

// A file written as components (folders, then the file name) below the
// folder open as root, in pieces: Begin creates the folders and a new
// temporary file beside the target; Commit moves it into place. Until
// Commit succeeds, the destructor removes the temporary file, so that an
// entry that fails or is interrupted midway leaves nothing behind.
class FileBelow {
 public:
  FileBelow() = default;
  FileBelow(const FileBelow&) = delete;
  FileBelow& operator=(const FileBelow&) = delete;
  ~FileBelow();

  // Written when the file is ready for Write; Exists, IsSymlink (never
  // followed or replaced) or Failed otherwise.
  WriteOutcome Begin(int root, const std::vector<std::string>& components, Existing existing, std::string& error);
  bool Write(std::span<const std::uint8_t> bytes, std::string& error);
  // Free bytes for an unprivileged writer on the target's file system.
  std::optional<std::uint64_t> FreeBytes() const;
  // mtime, when given, becomes the file's modification time.
  WriteOutcome Commit(std::optional<std::int64_t> mtime, std::string& error);

 private:
  int parent_ = -1;
  int file_ = -1;
  std::string name_;
  std::string temporary_;
  Existing existing_ = Existing::Refuse;
};

// FileBelow in one call: bytes as the whole file.
WriteOutcome WriteBelow(int root, const std::vector<std::string>& components, std::span<const std::uint8_t> bytes,
                        Existing existing, std::optional<std::int64_t> mtime, std::string& error);

// A file at any path (not below an output folder) written as a stream: the
// bytes go to a new temporary file beside path (unique name, O_EXCL, so no
// link planted there is followed), which Commit moves into place: renamed
// over an existing file with replace, hard-linked otherwise, so that an
// existing file is never replaced and the check and the placement are one
// step. Until Commit succeeds the destructor removes the temporary file:
// a failed or interrupted run leaves no half file.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Without replace, an existing path is refused at once ("exists (use
  // --force to replace it)") as well as at Commit; a symbolic link at path
  // is always refused.
  bool Create(const std::string& path, bool replace, std::string& error);
  // A temporary file with no name at all (for output that goes to a pipe
  // when complete): Commit is then not called, CopyTo is.
  bool CreateUnnamed(std::string& error);
  // Copies the whole file to descriptor (from its start).
  bool CopyTo(int descriptor, std::string& error);
  bool Write(std::span<const std::uint8_t> bytes, std::string& error);
  bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error);
  bool Commit(std::string& error);

  // The temporary file's device and inode, so that a walk of the folder it
  // lies in can leave it out.
  std::pair<std::uint64_t, std::uint64_t> Identity() const;

 private:
  std::string path_;
  std::string temporary_;
  int descriptor_ = -1;
  bool replace_ = false;
};

// NewFile in one call: bytes as the whole file.
bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, bool force, std::string& error);
