// Writing files without ever following a symbolic link planted where they
// go: every folder below the output folder is opened without following a
// link (safe_input.h's Folder), the bytes go to a new temporary file
// created exclusively beside the target (POSIX: O_EXCL | O_NOFOLLOW;
// Windows: CREATE_NEW, reparse points not followed), which is then moved
// into place in one step: renamed over an existing file to replace it, or
// placed only if the name is still free (POSIX: link(); Windows:
// MoveFileExW without MOVEFILE_REPLACE_EXISTING). The temporary file is
// removed on every failure path.
//
// One header, two implementations: safe_output_posix.cpp and
// safe_output_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "safe_input.h"

enum class Existing { Refuse, Keep, Replace };

enum class WriteOutcome {
  Written,
  Exists,       // the file exists and was not replaced (Refuse or Keep)
  IsSymlink,    // a symbolic link stands at the path: never replaced
  Failed,       // error holds the reason
};

// Opens the output folder, creating it and its parents when missing. Not
// open, with error set, on failure.
Folder OpenOutputFolder(const std::string& folder, std::string& error);

// True when something (file, folder or link) already stands at the
// relative path components below root; does not follow links.
bool PathExists(const Folder& root, const std::vector<std::string>& components);

// Free bytes for an unprivileged writer on the folder's file system; none
// when the system does not say.
std::optional<std::uint64_t> FreeBytes(const Folder& folder);

// A file written as components (folders, then the file name) below root,
// in pieces: Begin creates the folders and a new temporary file beside the
// target; Commit moves it into place. Until Commit succeeds, the
// destructor removes the temporary file, so that an entry that fails or is
// interrupted midway leaves nothing behind.
class FileBelow {
 public:
  FileBelow() = default;
  FileBelow(const FileBelow&) = delete;
  FileBelow& operator=(const FileBelow&) = delete;
  ~FileBelow();

  // Written when the file is ready for Write; Exists, IsSymlink (never
  // followed or replaced) or Failed otherwise.
  WriteOutcome Begin(const Folder& root, const std::vector<std::string>& components, Existing existing,
                     std::string& error);
  bool Write(std::span<const std::uint8_t> bytes, std::string& error);
  // Free bytes on the target's file system (see FreeBytes).
  std::optional<std::uint64_t> FreeBytes() const { return ::FreeBytes(parent_); }
  // mtime (seconds since 1970, UTC), when given, becomes the file's
  // modification time.
  WriteOutcome Commit(std::optional<std::int64_t> mtime, std::string& error);

 private:
  Folder parent_;
  std::intptr_t file_ = -1;
  std::string name_;
  std::string temporary_;
  Existing existing_ = Existing::Refuse;
};

// FileBelow in one call: bytes as the whole file.
WriteOutcome WriteBelow(const Folder& root, const std::vector<std::string>& components,
                        std::span<const std::uint8_t> bytes, Existing existing, std::optional<std::int64_t> mtime,
                        std::string& error);

// A file at any path (not below an output folder) written as a stream: the
// bytes go to a new temporary file beside path (unique name, created
// exclusively, so no link planted there is followed), which Commit moves
// into place: renamed over an existing file with replace, placed only where
// no file is otherwise, so that an existing file is never replaced and the
// check and the placement are one step. Until Commit succeeds the
// destructor removes the temporary file: a failed or interrupted run leaves
// no half file.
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
  // A temporary file with no name at all (for output that goes to standard
  // output when complete): Commit is then not called,
  // CopyToStandardOutput is.
  bool CreateUnnamed(std::string& error);
  // Copies the whole file (from its start) to standard output.
  bool CopyToStandardOutput(std::string& error);
  // Write appends; WriteAt writes at an offset without moving the end
  // that Write appends at.
  bool Write(std::span<const std::uint8_t> bytes, std::string& error);
  bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::string& error);
  bool Commit(std::string& error);

  // The temporary file's identity, so that a walk of the folder it lies in
  // can leave it out.
  FileIdentity Identity() const;

 private:
  std::string path_;
  std::string temporary_;
  std::intptr_t file_ = -1;
  std::uint64_t end_ = 0;  // where Write appends
  bool replace_ = false;
};

// NewFile in one call: bytes as the whole file.
bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, bool force, std::string& error);
