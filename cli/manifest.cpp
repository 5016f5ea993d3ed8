/*
 * Computes FNV-1a 64 hashes, in pieces or in one call, and turns a Manifest into its line-based
 * text and back. FormatManifest writes key-space-value header lines and then tab-separated entry,
 * palette and image lines, putting "-" for an empty name or path and for an absent hash.
 * ParseManifest reads the same forms, using SplitTabs for tabbed lines and ParseUnsigned to check
 * each number against the range its field can hold. Hex64 writes lower-case hex, the only case
 * ParseUnsigned accepts for base 16, so formatted hashes parse back.
 */
#include "manifest.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "text.h"

// Each byte is xored in and then multiplied by the 64-bit FNV prime, wrapping modulo 2^64. The
// hash is stored after every call, so calls over consecutive pieces give the same value as one
// call over their concatenation.
void Fnv1a64Stream::Add(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = hash_;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  hash_ = hash;
}

std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes) {
  Fnv1a64Stream stream;
  stream.Add(bytes);
  return stream.Value();
}

namespace {

// Always 16 digits with leading zeros; those 17 characters, terminator included, fit the 20-byte
// buffer.
std::string Hex64(std::uint64_t value) {
  char text[20];
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

// Accepts only digits, plus lower-case a-f in base 16, with no sign or spaces and at most 20
// characters (the decimal length of UINT64_MAX); leading zeros are allowed. value may hold a
// partial result when false is returned.
bool ParseUnsigned(const std::string& text, int base, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    // value * base + digit <= limit, tested without wrapping.
    if (static_cast<std::uint64_t>(digit) > limit ||
        value > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      // For limit 255 in base 10 with value 25: digit 6 fails because 25 > (255 - 6) / 10 = 24,
      // while digit 5 passes because 25 <= 25, giving 255.
      return false;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return true;
}

// There is always at least one field: "a\tb" gives "a" and "b", an empty line gives one empty
// field, and a trailing tab adds an empty last field.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields(1);
  for (const char c : line) {
    if (c == '\t') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

}  // namespace

std::string FormatManifest(const Manifest& manifest) {
  std::string out = "pak-manifest 2\n";
  out += "archive_bytes " + std::to_string(manifest.archiveBytes) + "\n";
  out += "archive_fnv64 " + Hex64(manifest.archiveHash) + "\n";
  out += "version " + std::to_string(manifest.version) + "\n";
  // An empty encoding is left out, because the parser refuses an empty name_encoding value.
  if (!manifest.nameEncoding.empty()) out += "name_encoding " + manifest.nameEncoding + "\n";
  out += "entry_count " + std::to_string(manifest.entries.size()) + "\n";
  for (const ManifestEntry& entry : manifest.entries) {
    // Ten tab-separated fields, the count that ParseManifest demands. The "-" placeholders are
    // read back as an empty name or path and as no hash.
    out += "entry\t" + std::to_string(entry.index) + "\t" + (entry.nameHex.empty() ? "-" : entry.nameHex) + "\t" +
           std::to_string(entry.method) + "\t" + std::to_string(entry.auxFlag) + "\t" + std::to_string(entry.auxValue) +
           "\t" + std::to_string(entry.fileTime) + "\t" + std::to_string(entry.unpackedSize) + "\t" +
           (entry.hash ? Hex64(*entry.hash) : "-") + "\t" + (entry.path.empty() ? "-" : entry.path) + "\n";
  }
  if (manifest.imagesPalette) {
    const ImagesPalette& palette = *manifest.imagesPalette;
    const std::string table(palette.table.begin(), palette.table.end());
    switch (palette.kind) {
      case ImagesPalette::Grey: out += "images_palette\tgrey\n"; break;
      // The table goes out as hex, which the parser expects as exactly 1536 characters.
      case ImagesPalette::Entry: out += "images_palette\tentry\t" + std::to_string(palette.entry) + "\t" + HexOf(table) + "\n"; break;
      case ImagesPalette::File: out += "images_palette\tfile\t" + HexOf(table) + "\n"; break;
    }
  }
  for (const ManifestImage& image : manifest.images) {
    out += "image\t" + std::to_string(image.index) + "\t" + Hex64(image.pngHash) + "\t" + image.path + "\n";
  }
  return out;
}

// Lines are counted from 1 for error messages. The first line must be a version 1 or 2 header.
// Later lines may come in any order and blank lines are skipped, but entry lines must be numbered
// 0, 1, 2 and so on. A repeated header or palette line overwrites the earlier one.
std::optional<Manifest> ParseManifest(const std::string& text, std::string& error) {
  Manifest manifest;
  std::istringstream in(text);
  std::string line;
  std::size_t number = 0;
  std::uint64_t count = 0;
  bool sawCount = false;
  // Sets error with the current line number and returns std::nullopt, which converts to the
  // function's empty result.
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) {
      if (line != "pak-manifest 1" && line != "pak-manifest 2") return fail("not a pak manifest of version 1 or 2");
      continue;
    }
    std::uint64_t value = 0;
    // The key ends at the first space. A tabbed line, such as an entry line, yields a key that
    // contains tabs and matches no keyword, so it reaches the starts_with tests below.
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "archive_bytes") {
      if (!ParseUnsigned(rest, 10, UINT64_MAX, manifest.archiveBytes)) return fail("bad archive_bytes");
    } else if (key == "archive_fnv64") {
      if (!ParseUnsigned(rest, 16, UINT64_MAX, manifest.archiveHash)) return fail("bad archive_fnv64");
    } else if (key == "version") {
      // The upper limit of 3 and the lower bound of 2 together accept only versions 2 and 3.
      if (!ParseUnsigned(rest, 10, 3, value) || value < 2) return fail("bad version");
      manifest.version = static_cast<unsigned>(value);
    } else if (key == "name_encoding") {
      if (rest.empty() || rest.find_first_of(" \t") != std::string::npos) return fail("bad name_encoding");
      manifest.nameEncoding = rest;
    } else if (key == "entry_count") {
      if (!ParseUnsigned(rest, 10, INT32_MAX, count)) return fail("bad entry_count");
      // The count is compared with the entry lines only after the last line, so entry_count may
      // come before or after them.
      sawCount = true;
    } else if (line.starts_with("entry\t")) {
      const std::vector<std::string> fields = SplitTabs(line);
      if (fields.size() != 10) return fail("an entry line needs 10 tab-separated fields");
      ManifestEntry entry;
      std::uint64_t hash = 0;
      if (!ParseUnsigned(fields[1], 10, UINT32_MAX, value)) return fail("bad index");
      entry.index = static_cast<std::uint32_t>(value);
      // Each index must equal the number of entries already read, so afterwards entries[i].index
      // == i holds; a gap or a repeated index fails.
      if (entry.index != manifest.entries.size()) return fail("entries out of order");
      entry.nameHex = fields[2] == "-" ? "" : fields[2];
      if (!ParseUnsigned(fields[3], 10, 255, value)) return fail("bad method");
      entry.method = static_cast<unsigned>(value);
      if (!ParseUnsigned(fields[4], 10, 255, value)) return fail("bad aux flag");
      entry.auxFlag = static_cast<unsigned>(value);
      if (!ParseUnsigned(fields[5], 10, 65535, value)) return fail("bad aux value");
      entry.auxValue = static_cast<unsigned>(value);
      if (!ParseUnsigned(fields[6], 10, UINT64_MAX, entry.fileTime)) return fail("bad file time");
      if (!ParseUnsigned(fields[7], 10, UINT32_MAX, value)) return fail("bad unpacked size");
      entry.unpackedSize = static_cast<std::uint32_t>(value);
      if (fields[8] != "-") {
        if (!ParseUnsigned(fields[8], 16, UINT64_MAX, hash)) return fail("bad hash");
        entry.hash = hash;
      }
      entry.path = fields[9] == "-" ? "" : fields[9];
      manifest.entries.push_back(std::move(entry));
    } else if (line.starts_with("images_palette\t")) {
      const std::vector<std::string> fields = SplitTabs(line);
      ImagesPalette palette;
      std::string hex;
      if (fields.size() == 2 && fields[1] == "grey") {
        palette.kind = ImagesPalette::Grey;
        // Each of the 256 grey levels is repeated three times, giving 768 bytes like the other
        // kinds; for example, bytes 3 to 5 are all 1.
        for (int n = 0; n < 256; ++n) palette.table.insert(palette.table.end(), 3, static_cast<std::uint8_t>(n));
      } else if (fields.size() == 4 && fields[1] == "entry" && ParseUnsigned(fields[2], 10, UINT32_MAX, value)) {
        palette.kind = ImagesPalette::Entry;
        palette.entry = static_cast<std::uint32_t>(value);
        hex = fields[3];
      } else if (fields.size() == 3 && fields[1] == "file") {
        palette.kind = ImagesPalette::File;
        hex = fields[2];
      } else {
        return fail("bad images_palette");
      }
      if (palette.kind != ImagesPalette::Grey) {
        // Two hex digits per byte: 1536 characters make the 768-byte table.
        if (hex.size() != 1536) return fail("bad images_palette table");
        for (std::size_t i = 0; i < hex.size(); i += 2) {
          if (!ParseUnsigned(hex.substr(i, 2), 16, 255, value)) return fail("bad images_palette table");
          palette.table.push_back(static_cast<std::uint8_t>(value));
        }
      }
      manifest.imagesPalette = std::move(palette);
    } else if (line.starts_with("image\t")) {
      const std::vector<std::string> fields = SplitTabs(line);
      ManifestImage image;
      // Image lines are not checked against the entries or against each other.
      if (fields.size() != 4 || !ParseUnsigned(fields[1], 10, UINT32_MAX, value)) return fail("bad image line");
      image.index = static_cast<std::uint32_t>(value);
      if (!ParseUnsigned(fields[2], 16, UINT64_MAX, image.pngHash)) return fail("bad image hash");
      image.path = fields[3];
      manifest.images.push_back(std::move(image));
    } else if (!line.empty()) {
      return fail("unknown line");
    }
  }
  if (number == 0) return fail("empty file");
  if (!sawCount || count != manifest.entries.size()) return fail("entry_count does not match the entry lines");
  // version stays 0 unless a version line was read, because that line rejects 0.
  if (manifest.version == 0) return fail("no version line");
  return manifest;
}
