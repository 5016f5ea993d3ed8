// What CLI tests build and compare: archives of mixed entries and the
// trees that extract writes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cocotte_encoder.h"
#include "host.h"
#include "listing.h"
#include "main.h"
#include "mariel_encoder.h"
#include "pak_builder.h"
#include "pak_tool.h"
#include "pak_writer.h"

inline std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Writes text as the file at path, creating its folders.
inline void Put(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFileBytes(path, Bytes(text));
}

// Every file and folder below root, relative path -> contents ("<dir>" for
// folders, "<link>" for links).
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(item.path(), root).string();
    if (item.is_symlink()) {
      tree[relative] = "<link>";
    } else if (item.is_directory()) {
      tree[relative] = "<dir>";
    } else {
      tree[relative] = Slurp(item.path().string());
    }
  }
  return tree;
}

// Every entry's stored (packed) bytes by raw name, read from the directory.
inline std::map<std::string, std::string> PackedByName(const std::string& path) {
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  std::map<std::string, std::string> packed;
  if (!IsPakHeader(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) return packed;
  const std::optional<PakDirectory> directory = OpenDirectory(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  if (!directory) return packed;
  for (std::int32_t i = 0; i < directory->header.entryCount; ++i) {
    const PakEntry entry = CopyEntry(*directory, i);
    FileInfoRecord record;
    FillRecord(record, entry, *directory, i);
    const std::size_t start = kPakHeaderBytes + entry.dataOffset;
    packed[record.fileName] = std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(start + entry.packedSize));
  }
  return packed;
}

// A Mariel stream of one literal and then back-references of 65,535 bytes
// at distance 1: groups of 32 items; unpacked receives its output size.
inline std::vector<std::uint8_t> LongMarielStream(int groups, std::uint32_t& unpacked) {
  std::vector<std::uint8_t> packed;
  unpacked = 0;
  for (int group = 0; group < groups; ++group) {
    const std::uint32_t flags = group == 0 ? 0x7FFFFFFF : 0xFFFFFFFF;
    for (int k = 0; k < 4; ++k) packed.push_back(static_cast<std::uint8_t>(flags >> (8 * k)));
    for (int item = 0; item < 32; ++item) {
      if (group == 0 && item == 0) {
        packed.push_back('z');
        unpacked += 1;
      } else {
        packed.insert(packed.end(), {0xF0, 0xFF, 0xFF});
        unpacked += 65535;
      }
    }
  }
  return packed;
}

// Entries of all four methods, some in folders, with times.
inline std::vector<PakWriteEntry> MixedEntries(int count) {
  std::vector<PakWriteEntry> entries;
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int line = 0; line < 50 + i * 13; ++line)
      text += "entry " + std::to_string(i) + " line " + std::to_string(line) + "\n";
    const std::vector<std::uint8_t> data = Bytes(text);
    PakWriteEntry entry;
    entry.name = (i % 3 == 0 ? "D" + std::to_string(i % 2) + "\\F" : "F") + std::to_string(i);
    entry.extension = "TXT";
    entry.method = static_cast<std::uint8_t>(i % 4);
    entry.unpackedSize = static_cast<std::uint32_t>(data.size());
    entry.auxFlag = static_cast<std::uint8_t>(i % 2);
    entry.auxValue = static_cast<std::uint16_t>(i * 7);
    entry.fileTime = FileTimeOf(2010, 1 + i % 12, 1 + i, 12, i, 0);
    switch (entry.method) {
      case 1:
        entry.packed = EncodeMariel(data);
        break;
      case 2:
        entry.packed = EncodeCocotte(data);
        break;
      case 3:
        entry.packed = data;
        for (std::uint8_t& byte : entry.packed) byte = static_cast<std::uint8_t>(~byte);
        break;
      default:
        entry.packed = data;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

