/*
 * Turns writer entries into the bytes of an archive laid out as header, each entry's packed data
 * back to back, then a directory of fixed-size records. PakLayout takes one entry at a time and
 * appends its record, which points at the running data total, and it checks the signed 32-bit
 * limit before recording anything. Header and Directory then describe whatever has been added.
 * WritePak runs that layout over an in-memory list. SplitEntryName and WriteEntryOfStored bring
 * raw names and stored records into the writer's form.
 */
#include "pak_writer.h"

#include <cstring>
#include <stdexcept>

#include "bytes.h"
#include "main.h"
#include "platform.h"

namespace {

// True when every lead byte in field is followed by its trail byte.
bool WholeCharacters(std::string_view field) {
  // Walks by character rather than by byte: a lead byte takes the next byte as its trail, so a
  // trail byte is never mistaken for a new lead byte.
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (IsDBCSLeadByte(static_cast<BYTE>(field[i]))) {
      // A lead byte in the last position has no trail, so the field would end in the middle of a
      // character.
      if (i + 1 >= field.size()) return false;
      ++i;
    }
  }
  return true;
}

// The bytes of a NUL-padded field up to its first NUL.
std::string FieldText(const std::uint8_t* bytes, std::size_t size) {
  std::size_t length = 0;
  while (length < size && bytes[length] != 0) ++length;
  // A field filled to its full size with no NUL yields all size bytes, and an all-NUL field yields
  // an empty string.
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace

PakWriteEntry WriteEntryOfStored(const PakEntry& stored) {
  PakWriteEntry entry;
  entry.name = FieldText(stored.name, kEntryNameBytes);
  entry.extension = FieldText(stored.extension, kEntryExtensionBytes);
  entry.method = stored.method;
  entry.auxFlag = stored.auxFlag;
  entry.auxValue = stored.auxValue;
  // The two stored 32-bit halves are rejoined, with the high half shifted up 32 bits.
  entry.fileTime = (std::uint64_t{stored.fileTimeHigh} << 32) | stored.fileTimeLow;
  entry.unpackedSize = stored.unpackedSize;
  return entry;
}

std::optional<EntryNameFields> SplitEntryName(std::string_view raw, std::string& why) {
  if (raw.empty()) {
    why = "empty name";
    return std::nullopt;
  }
  if (raw.find('\0') != std::string_view::npos) {
    why = "name holds a NUL byte";
    return std::nullopt;
  }
  // A dot is never the trail byte of a code page 932 character, so the last
  // dot byte is the last dot character.
  const std::size_t dot = raw.rfind('.');
  EntryNameFields fields;
  if (dot == std::string_view::npos) {
    fields.name = std::string(raw);
  } else {
    fields.name = std::string(raw.substr(0, dot));
    fields.extension = std::string(raw.substr(dot + 1));
    // "A." would give stem "A" with an empty extension, which reads back as "A" without the dot,
    // so it is refused rather than stored.
    if (fields.extension.empty()) {
      why = "name ends with a dot";
      return std::nullopt;
    }
  }
  // Both limits are byte counts, checked before Add copies the fields. Add's copy would otherwise
  // cut a long name silently.
  if (fields.name.size() > kEntryNameBytes) {
    why = "name longer than 21 bytes in code page 932";
    return std::nullopt;
  }
  if (fields.extension.size() > kEntryExtensionBytes) {
    why = "extension longer than 3 bytes in code page 932";
    return std::nullopt;
  }
  if (!WholeCharacters(fields.name) || !WholeCharacters(fields.extension)) {
    why = "name holds a lead byte without its trail byte";
    return std::nullopt;
  }
  return fields;
}

PakLayout::PakLayout(int version)
    : version_(version), entryBytes_(version == 3 ? kEntryBytesV3 : kEntryBytesV2) {}

void PakLayout::Add(const PakWriteEntry& entry, std::uint64_t packedBytes) {
  // directoryOffset is a signed 32-bit field counted from the header's end,
  // and the whole archive must stay addressable by it.
  const std::uint64_t limit = INT32_MAX;
  const std::uint64_t data = dataBytes_ + packedBytes;
  // Counts the directory including the new record, so the test covers the archive as it would be
  // after this Add. Because the check runs before anything changes, a throw leaves records_ and
  // dataBytes_ as they were.
  const std::uint64_t directory = records_.size() + entryBytes_;
  if (packedBytes > limit || data > limit || kPakHeaderBytes + data + directory > limit) {
    throw std::length_error("archive larger than 2 GiB");
  }
  const std::size_t at = records_.size();
  // Resizing zero-fills the record, so a name shorter than its field is NUL-padded even though
  // copy writes no terminator. A version 2 record leaves nothing unset.
  records_.resize(at + entryBytes_, 0);
  std::uint8_t* record = records_.data() + at;
  entry.name.copy(reinterpret_cast<char*>(record + kEntryNameOffset), kEntryNameBytes);
  entry.extension.copy(reinterpret_cast<char*>(record + kEntryExtensionOffset), kEntryExtensionBytes);
  // The data offset is the packed total before this entry. For example, after packs of 10 and 20
  // bytes, the third entry's offset is 30.
  WriteLe32(record + kEntryDataOffsetOffset, static_cast<std::uint32_t>(dataBytes_));
  WriteLe32(record + kEntryUnpackedSizeOffset, entry.unpackedSize);
  WriteLe32(record + kEntryPackedSizeOffset, static_cast<std::uint32_t>(packedBytes));
  record[kEntryMethodOffset] = entry.method;
  record[kEntryAuxFlagOffset] = entry.auxFlag;
  WriteLe16(record + kEntryAuxValueOffset, entry.auxValue);
  if (entryBytes_ == kEntryBytesV3) {
    WriteLe32(record + kEntryFileTimeOffset, static_cast<std::uint32_t>(entry.fileTime));
    WriteLe32(record + kEntryFileTimeOffset + 4, static_cast<std::uint32_t>(entry.fileTime >> 32));
  }
  dataBytes_ = data;
}

std::vector<std::uint8_t> PakLayout::Header() const {
  std::vector<std::uint8_t> header(kPakHeaderBytes, 0);
  std::memcpy(header.data() + kMagicOffset, kPakMagic, kMagicBytes);
  header[kVersionOffset] = static_cast<std::uint8_t>(version_);
  // The directory follows the data directly, so its offset is the data total.
  WriteLe32(header.data() + kDirectoryOffsetOffset, static_cast<std::uint32_t>(dataBytes_));
  WriteLe32(header.data() + kEntryCountOffset, static_cast<std::uint32_t>(EntryCount()));
  return header;
}

std::vector<std::uint8_t> PakLayout::Directory() const { return records_; }

std::vector<std::uint8_t> WritePak(int version, std::span<const PakWriteEntry> entries) {
  PakLayout layout(version);
  for (const PakWriteEntry& entry : entries) layout.Add(entry, entry.packed.size());
  std::vector<std::uint8_t> bytes = layout.Header();
  bytes.reserve(static_cast<std::size_t>(kPakHeaderBytes + layout.DataBytes() + layout.Directory().size()));
  // Data is written in the same order the entries were added, so each record's offset matches
  // where its bytes land.
  for (const PakWriteEntry& entry : entries) bytes.insert(bytes.end(), entry.packed.begin(), entry.packed.end());
  const std::vector<std::uint8_t> directory = layout.Directory();
  bytes.insert(bytes.end(), directory.begin(), directory.end());
  return bytes;
}

std::uint64_t FileTimeOfLocal(std::int64_t seconds, std::int64_t standardOffsetWest) {
  // 1601-01-01 lies 11,644,473,600 seconds before 1970-01-01.
  const std::int64_t local = seconds - standardOffsetWest + 11'644'473'600;
  // For example, at one hour west (3600), 0 seconds gives 11,644,470,000 local seconds, or
  // 116,444,700,000,000,000 ticks of 100 ns. Times at or before 1601 become 0.
  return local <= 0 ? 0 : static_cast<std::uint64_t>(local) * 10'000'000u;
}
