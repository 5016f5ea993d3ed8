// The manifest that pak extract --manifest writes and pak repack reads: what
// rebuilding the archive needs, one line per directory entry.
//
//   pak-manifest 2           (1 without the image lines, still read)
//   archive_bytes N          size of the archive (from its offset on)
//   archive_fnv64 HEX        FNV-1a 64 of those bytes
//   version V
//   name_encoding CP         the code page the paths were decoded with
//                            (optional; CP932 when absent)
//   entry_count N
//   entry I NAMEHEX METHOD AUXFLAG AUXVALUE FILETIME UNPACKED HASH PATH
//   images_palette grey | entry I TABLEHEX | file TABLEHEX
//   image I PNGHASH PATH     a PNG that extract --images png wrote for entry I
//
// The image lines say which colour table the PNGs were made with (the grey
// ramp, the first 768 bytes of entry I, or a file given with --palette; the
// 768 bytes in hex) and the FNV-1a 64 of each PNG as written, so that repack
// can tell an edited PNG from an untouched one.
//
// Fields of an entry line are separated by one tab; NAMEHEX is the raw name
// (name, '.', extension) in lower-case hex, FILETIME the stored 64-bit ticks,
// HASH the FNV-1a 64 of the extracted bytes ("-" when the entry was not
// written in that run), PATH the file relative to the output folder with
// '/' separators ("-" likewise). PATH is last and may hold spaces. A PATH
// is only ever compared with the path the entry's name maps to, never
// opened as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes);

// FNV-1a 64 over bytes that come in pieces.
class Fnv1a64Stream {
 public:
  void Add(std::span<const std::uint8_t> bytes);
  std::uint64_t Value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

struct ManifestEntry {
  std::uint32_t index = 0;
  std::string nameHex;
  unsigned method = 0;
  unsigned auxFlag = 0;
  unsigned auxValue = 0;
  std::uint64_t fileTime = 0;
  std::uint32_t unpackedSize = 0;
  std::optional<std::uint64_t> hash;  // none: not written
  std::string path;                   // empty: not written
};

struct ManifestImage {
  std::uint32_t index = 0;
  std::uint64_t pngHash = 0;
  std::string path;
};

struct ImagesPalette {
  enum Kind { Grey, Entry, File } kind = Grey;
  std::uint32_t entry = 0;             // for Entry
  std::vector<std::uint8_t> table;     // 768 bytes (for Grey: the ramp)
};

struct Manifest {
  std::uint64_t archiveBytes = 0;
  std::uint64_t archiveHash = 0;
  unsigned version = 0;
  std::string nameEncoding;  // empty: not recorded
  std::vector<ManifestEntry> entries;
  std::optional<ImagesPalette> imagesPalette;  // with images
  std::vector<ManifestImage> images;
};

std::string FormatManifest(const Manifest& manifest);

// Parses text; none with error set (line number and reason) when a line
// is malformed or the entries are not numbered 0, 1, 2, ...
std::optional<Manifest> ParseManifest(const std::string& text, std::string& error);
