// Writing PAK archives: entry names, the directory, the layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main.h"

struct PakWriteEntry {
  std::string name;       // raw bytes (code page 932), at most 21
  std::string extension;  // raw bytes, at most 3; empty: none
  std::uint8_t method = 0;
  std::vector<std::uint8_t> packed;
  std::uint32_t unpackedSize = 0;
  std::uint8_t auxFlag = 0;
  std::uint16_t auxValue = 0;
  std::uint64_t fileTime = 0;  // FILETIME ticks, version 3 only
};

// The writer's form of an entry as a directory stores it: its name and
// extension fields (each up to its first NUL byte), method, aux flag and
// value, file time and unpacked size; packed left empty. What repack keeps
// of an entry it copies through or encodes again.
PakWriteEntry WriteEntryOfStored(const PakEntry& stored);

// Splits a raw entry name "stem.ext" at its last dot into the name and
// extension fields, or explains why it cannot be stored: a stem over 21
// bytes or an extension over 3 (a double-byte character is never split, so
// such a name is refused rather than cut), a NUL byte, a lead byte without
// its trail byte, or a name that would read back differently (an empty
// extension after a dot). The result reads back as exactly raw.
struct EntryNameFields {
  std::string name;
  std::string extension;
};
std::optional<EntryNameFields> SplitEntryName(std::string_view raw, std::string& why);

// The writer's layout (the 16-byte header, the entries' packed data in
// entry order, then the directory) built one entry at a time, so that an
// archive can be written as a stream: the caller writes the header's room,
// each entry's packed bytes as it goes, then Directory(), and finally
// Header() over the room it left.
class PakLayout {
 public:
  explicit PakLayout(int version);  // 2 or 3 (3 stores fileTime)

  // Records entry, whose packedBytes bytes follow the previous entry's
  // (entry.packed is not read). Throws std::length_error, recording
  // nothing, when the archive would no longer fit the format's signed
  // 32-bit offsets (2 GiB).
  void Add(const PakWriteEntry& entry, std::uint64_t packedBytes);

  // The header and the directory of the entries added so far.
  std::vector<std::uint8_t> Header() const;
  std::vector<std::uint8_t> Directory() const;
  std::uint64_t DataBytes() const { return dataBytes_; }
  std::size_t EntryCount() const { return records_.size() / entryBytes_; }

 private:
  int version_;
  std::size_t entryBytes_;
  std::uint64_t dataBytes_ = 0;
  std::vector<std::uint8_t> records_;  // the directory, grown per entry
};

// Bytes of the archive in the writer's layout, in memory. Throws
// std::length_error past 2 GiB.
std::vector<std::uint8_t> WritePak(int version, std::span<const PakWriteEntry> entries);

// FILETIME ticks whose calendar fields are the local standard time of a
// POSIX time: what the reader, taking the stored fields as local standard
// time, turns back into seconds. standardOffsetWest is the local standard
// time's offset in seconds west of UTC.
std::uint64_t FileTimeOfLocal(std::int64_t seconds, std::int64_t standardOffsetWest);
