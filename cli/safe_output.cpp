// The parts of safe_output.h that are the same on every system.
#include "safe_output.h"

// Begin's outcomes other than Written (Exists, IsSymlink, Failed) pass through unchanged. When
// Write or Commit fails, FileBelow's destructor removes the temporary file.
WriteOutcome WriteBelow(const Folder& root, const std::vector<std::string>& components,
                        std::span<const std::uint8_t> bytes, Existing existing, std::optional<std::int64_t> mtime,
                        std::string& error) {
  FileBelow file;
  const WriteOutcome begun = file.Begin(root, components, existing, error);
  if (begun != WriteOutcome::Written) return begun;
  if (!file.Write(bytes, error)) return WriteOutcome::Failed;
  return file.Commit(mtime, error);
}

bool WriteFileAtomically(const std::string& path, std::span<const std::uint8_t> bytes, bool force, std::string& error) {
  NewFile file;
  // The && chain calls Commit only after Create and Write succeed; on any failure, NewFile's
  // destructor removes the temporary file.
  return file.Create(path, force, error) && file.Write(bytes, error) && file.Commit(error);
}
