// An archive opened for the pak tool. The file is read at explicit offsets
// (InputFile: pread, or ReadFile with an offset on Windows), never mapped: a
// file cut short by another process while it is read gives an I/O error
// for the entry at hand, not a crash. The header is tested and
// the directory's range checked against the file's size at Open; entries
// are read from the directory when asked for, so that memory does not grow
// with the number of entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "main.h"
#include "pieces.h"
#include "safe_input.h"
#include "spi.h"

struct ArchiveEntry {
  std::uint32_t index = 0;
  std::uint64_t position = 0;  // offset of its directory record in the archive
  PakEntry fields{};           // the directory record as stored
  std::int32_t timestamp = 0;  // as the plug-in reports it: 0 none, -1 out of range
  std::string rawName;         // EntryName bytes
  std::string name;            // decoded to UTF-8, escaped (names.h, rule 1)

  std::uint64_t FileTime() const { return (std::uint64_t{fields.fileTimeHigh} << 32) | fields.fileTimeLow; }
};

// How decoding one entry ended: a result of the format core, or an I/O
// error reading its packed bytes (result FileError, error says why).
struct DecodeOutcome {
  ResultCode result = Success;
  std::string error;
  std::string Text() const;  // words for a message
};

class Archive {
 public:
  // Opens path ("-": standard input, first copied to a temporary file when
  // it is not a regular file, because an archive is read out of order);
  // the archive starts at offset. On failure prints one line on stderr and
  // returns the exit status (data error or not-a-PAK); 0 on success.
  int Open(const std::string& path, std::uint64_t offset = 0, const std::string& encoding = "CP932");
  // The same, with the message returned instead of printed.
  int OpenQuietly(const std::string& path, std::uint64_t offset, const std::string& encoding, std::string& message);

  const std::string& Path() const { return path_; }
  int Version() const { return header_.version; }
  std::uint32_t EntryCount() const { return static_cast<std::uint32_t>(header_.entryCount); }
  std::uint64_t Size() const { return size_; }  // from the offset to the end of the file
  const std::string& Encoding() const { return encoding_; }

  // Entry i (below EntryCount()), one read of its record; safe to call from
  // several threads. False with error set when the read fails.
  bool ReadEntry(std::uint32_t i, ArchiveEntry& entry, std::string& error) const;

  // bytes.size() bytes at an offset within the archive; false with error
  // set when the file holds fewer.
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes, std::string& error) const;

  // Decodes the entry into sink in pieces, its packed bytes read into
  // packed (kept by the caller between entries to save allocations).
  DecodeOutcome Decode(const ArchiveEntry& entry, std::vector<std::uint8_t>& packed, PieceSink sink, void* context,
                       ProgressCallback callback = nullptr, std::int32_t userData = 0) const;

  // FNV-1a 64 of the archive's bytes, read in pieces.
  bool Hash(std::uint64_t& hash, std::string& error) const;

  // Fills entry from the raw bytes of record i.
  void DescribeEntry(std::uint32_t i, const std::uint8_t* record, ArchiveEntry& entry) const;
  std::uint64_t RecordOffset(std::uint32_t i) const { return directoryStart_ + std::uint64_t{i} * entryBytes_; }
  std::size_t RecordBytes() const { return entryBytes_; }

 private:
  std::string path_;
  std::string encoding_ = "CP932";
  InputFile file_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
  PakHeader header_{};
  std::size_t entryBytes_ = 0;
  std::uint64_t directoryStart_ = 0;
};

// The entries in directory order, read through a buffer of records: what
// list, test and the planning of extract walk. Memory: the buffer only.
class DirectoryCursor {
 public:
  explicit DirectoryCursor(const Archive& archive) : archive_(archive) {}
  // The next entry; false at the end (error empty) or when a read fails.
  bool Next(ArchiveEntry& entry, std::string& error);

 private:
  const Archive& archive_;
  std::uint32_t next_ = 0;
  std::uint32_t bufferFirst_ = 0;
  std::uint32_t bufferCount_ = 0;
  std::vector<std::uint8_t> buffer_;
};

// Counts the entries whose packed bytes overlap another entry's (legal:
// such entries decode the same data; a directory made to multiply a small
// stream into a large output looks like this). 16 bytes per entry.
class SharedPackedCounter {
 public:
  void Add(const ArchiveEntry& entry);
  std::uint64_t Count();

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

// What a result code means, for messages.
const char* ResultText(ResultCode code);
