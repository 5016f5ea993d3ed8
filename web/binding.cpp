// The WebAssembly face of the format cores and the encoders: plain C
// functions over byte ranges in the wasm heap, called by web/src/core.js
// and web/src/repack.js. Nothing here reads a file: the JavaScript side
// reads the header, the directory and one entry's packed bytes by slices
// and hands them in, so an archive is never whole in memory. Every failure
// comes back as a ResultCode (with PakLastError's words where the code
// alone would not say why); no exception leaves a function of this file (a
// C++ exception reaching JavaScript would arrive as a bare number).
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "extract.h"
#include "listing.h"
#include "main.h"
#include "packing.h"
#include "pak_writer.h"
#include "wbm.h"

namespace {

//   ListedEntry (64 bytes), one per directory record, read by core.js
//   +0  position      uint32: archive offset of the directory record
//   +4  dataOffset    uint32: as stored (the data begin at 16 + dataOffset)
//   +8  packedSize    uint32
//   +12 unpackedSize  uint32
//   +16 timestamp     int32: 0 none, -1 out of the 32-bit range
//   +20 auxValue      uint32: 0 unless the aux flag is set
//   +24 method        uint8
//   +25 nameBytes     uint8: at most 25
//   +26 name          26 bytes: EntryName (code page 932), zero-padded
//   +52 methodName    8 bytes: "None" ... "HyPack", NUL-padded
//   +60 verdict       int32: VerdictWithoutData's answer
struct ListedEntry {
  std::uint32_t position;
  std::uint32_t dataOffset;
  std::uint32_t packedSize;
  std::uint32_t unpackedSize;
  std::int32_t timestamp;
  std::uint32_t auxValue;
  std::uint8_t method;
  std::uint8_t nameBytes;
  char name[kEntryNameBufferBytes];
  char methodName[8];
  std::int32_t verdict;
};
static_assert(sizeof(ListedEntry) == 64);

// The decoders' progress, passed on to core.js at most about 64 times per
// entry (and at the end): a call into JavaScript per Mariel flag word
// would cost more than the flag word's decoding.
std::int32_t g_nextReport = 0;

EM_JS(void, ReportToScript, (std::int32_t done, std::int32_t total), {
  if (Module["onDecodeProgress"]) Module["onDecodeProgress"](done, total);
});

std::int32_t OnDecodeProgress(std::int32_t done, std::int32_t total, std::int32_t) {
  if (done < g_nextReport && done != total) return 0;
  g_nextReport = done + total / 64 + 1;
  ReportToScript(done, total);
  return 0;  // cancelling ends the worker; nothing asks the decoder to stop
}

PakEntry EntryOf(const std::uint8_t* record, std::uint32_t recordBytes) {
  std::uint8_t copy[kEntryBytesV3] = {};
  std::memcpy(copy, record, recordBytes < sizeof copy ? recordBytes : sizeof copy);
  return DecodeEntryRecord(copy);
}

// What the dispatch says of an entry before its data are read: with no
// packed data it answers before it touches the output, UnsupportedFormat
// for a method above 3 or a None/NotCode entry whose sizes differ, else
// BrokenData for the missing data, which here means "needs its data".
ResultCode VerdictWithoutData(const PakEntry& entry) {
  const ResultCode result = DecodeEntry(entry, nullptr, nullptr, nullptr, 0);
  return result == UnsupportedFormat ? UnsupportedFormat : Success;
}

// Why the last failing call of the repack functions failed, in words.
std::string g_lastError;

// PakPack's result, held until PakReleasePacked or the next PakPack.
std::vector<std::uint8_t> g_packed;

// The archive being laid out by PakLayout*: one at a time; its header and
// directory once finished.
std::optional<PakLayout> g_layout;
std::vector<std::uint8_t> g_header;
std::vector<std::uint8_t> g_directory;

std::int32_t Refuse(std::int32_t code, std::string why) {
  g_lastError = std::move(why);
  return code;
}

std::int32_t AddToLayout(const PakWriteEntry& entry, std::uint32_t packedBytes) {
  if (!g_layout) return Refuse(InternalError, "no archive is being laid out");
  try {
    g_layout->Add(entry, packedBytes);
    return Success;
  } catch (const std::length_error& error) {
    return Refuse(UnsupportedFormat, error.what());
  } catch (const std::bad_alloc&) {
    return Refuse(OutOfMemory, "out of memory for the directory");
  }
}

}  // namespace

extern "C" {

// The archive's header test and the place of its directory. header holds
// the first min(16, archiveBytes) bytes of an archive of archiveBytes
// bytes. On Success out receives version, entry bytes (40 or 48), the
// archive offset of the first directory record and the entry count; the
// directory lies inside the archive. UnsupportedFormat when the header test
// fails, BrokenData when the directory does not lie within archiveBytes.
EMSCRIPTEN_KEEPALIVE std::int32_t PakOpenHeader(const std::uint8_t* header, std::uint32_t archiveBytes,
                                                std::uint32_t* out) {
  if (!IsPakHeader(header, archiveBytes)) return UnsupportedFormat;
  const std::optional<PakDirectory> directory = OpenDirectory(header, archiveBytes);
  if (!directory) return BrokenData;
  out[0] = directory->header.version;
  out[1] = static_cast<std::uint32_t>(directory->entryBytes);
  out[2] = static_cast<std::uint32_t>(EntryPosition(*directory, 0).value_or(0));
  out[3] = static_cast<std::uint32_t>(directory->header.entryCount);
  return Success;
}

// Describes count directory records, entries first .. first + count - 1 of
// the archive whose header PakOpenHeader accepted, from records (count x
// entry bytes, as stored) into out (count ListedEntry records).
// verdict: UnsupportedFormat for an entry that no data can decode, else
// Success (the data decide).
// REQUIRES: PakOpenHeader(header, archiveBytes) answered Success and the
// entries lie below its entry count.
EMSCRIPTEN_KEEPALIVE void PakListEntries(const std::uint8_t* header, std::uint32_t archiveBytes,
                                         const std::uint8_t* records, std::int32_t first, std::int32_t count,
                                         ListedEntry* out) {
  const std::optional<PakDirectory> directory = OpenDirectory(header, archiveBytes);
  if (!directory) return;
  for (std::int32_t k = 0; k < count; ++k) {
    const PakEntry entry = EntryOf(records + static_cast<std::size_t>(k) * directory->entryBytes,
                                   static_cast<std::uint32_t>(directory->entryBytes));
    FileInfoRecord record;
    FillRecord(record, entry, *directory, first + k);
    ListedEntry& listed = out[k];
    std::memset(&listed, 0, sizeof listed);
    listed.position = record.position;
    listed.dataOffset = entry.dataOffset;
    listed.packedSize = record.packedSize;
    listed.unpackedSize = record.unpackedSize;
    listed.timestamp = record.timestamp;
    listed.auxValue = record.auxValue;
    listed.method = entry.method;
    listed.nameBytes = static_cast<std::uint8_t>(EntryName(entry, listed.name));
    std::memcpy(listed.methodName, record.methodName, sizeof listed.methodName);
    listed.verdict = VerdictWithoutData(entry);
  }
}

// Decodes one entry: record is its stored directory record, packed its
// packedSize bytes of data (null when they do not lie within the archive),
// output a zero-filled block of unpackedSize bytes. Success, or the
// dispatch's failure (UnsupportedFormat, BrokenData, OutOfMemory).
// Progress goes to Module.onDecodeProgress(done, total).
EMSCRIPTEN_KEEPALIVE std::int32_t PakDecodeEntry(const std::uint8_t* record, std::uint32_t recordBytes,
                                                 const std::uint8_t* packed, std::uint8_t* output) {
  g_nextReport = 0;
  try {
    return DecodeEntry(EntryOf(record, recordBytes), output, packed, OnDecodeProgress, 0);
  } catch (const ESpiError& error) {
    return error.code;
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  } catch (...) {
    return InternalError;
  }
}

// Checks a WBM image of size bytes. On Success out receives width, height
// and the offset of the first pixel row (12); the width x height pixel
// bytes follow there, top row first. Otherwise ReadWbmImage's failure:
// UnsupportedFormat (no "!WBM"), BrokenData (header or rows cut short).
EMSCRIPTEN_KEEPALIVE std::int32_t WbmCheckImage(const std::uint8_t* bytes, std::uint32_t size, std::uint32_t* out) {
  InputSource input;
  input.base = bytes;
  input.size = size;
  WbmImage image;
  const ResultCode result = ReadWbmImage(input, image);
  if (result != Success) return result;
  out[0] = image.header.width;
  out[1] = image.header.height;
  out[2] = static_cast<std::uint32_t>(image.pixels.data() - bytes);
  return Success;
}

// The 256 colours as red, green, blue triples into rgb (768 bytes): from
// the first 768 bytes of table when it holds that many (answers 1), else
// the grey ramp (answers 0), as the image module reads a colour table.
EMSCRIPTEN_KEEPALIVE std::int32_t WbmPalette(const std::uint8_t* table, std::uint32_t tableBytes, std::uint8_t* rgb) {
  RGBQUAD colors[kPaletteEntries];
  const bool fromTable = table != nullptr && tableBytes >= kColorTableBytes;
  if (fromTable) {
    std::uint8_t copy[kColorTableBytes];
    std::memcpy(copy, table, sizeof copy);
    FillColorsFromTable(copy, colors);
  } else {
    FillGreyRamp(colors);
  }
  for (std::size_t n = 0; n < kPaletteEntries; ++n) {
    rgb[3 * n] = colors[n].rgbRed;
    rgb[3 * n + 1] = colors[n].rgbGreen;
    rgb[3 * n + 2] = colors[n].rgbBlue;
  }
  return fromTable ? 1 : 0;
}

// ---- Repacking: the tool's packing and the writer's layout.

// The words of the last failure of the functions below (UTF-8, NUL-ended).
EMSCRIPTEN_KEEPALIVE const char* PakLastError() { return g_lastError.c_str(); }

// Checks raw (rawBytes bytes of a code page 932 name) as the writer stores
// names: Success when SplitEntryName takes it, else UnsupportedFormat with
// its reason in PakLastError.
EMSCRIPTEN_KEEPALIVE std::int32_t PakCheckName(const char* raw, std::uint32_t rawBytes) {
  std::string why;
  try {
    if (SplitEntryName(std::string_view(raw, rawBytes), why)) return Success;
  } catch (const std::bad_alloc&) {
    return Refuse(OutOfMemory, "out of memory");
  }
  return Refuse(UnsupportedFormat, why);
}

// Packs size bytes at data as the pak tool packs a file: method 0 None,
// 1 Mariel, 2 Cocotte, 3 NotCode, or -1 auto (the smallest of None, Mariel
// and Cocotte; None on a tie, then Mariel), Mariel at the tool's level 2.
// On Success out receives the address of the packed bytes, their count
// and the method used; they stay valid until PakReleasePacked or the next
// call. OutOfMemory or UnsupportedFormat (a method that cannot be encoded)
// otherwise, with the words in PakLastError. Reports no progress: the
// encoders take the whole entry in one call.
EMSCRIPTEN_KEEPALIVE std::int32_t PakPack(const std::uint8_t* data, std::uint32_t size, std::int32_t method,
                                          std::uint32_t* out) {
  g_packed = {};
  const std::optional<std::string> name = method < 0 ? std::optional<std::string>("auto")
                                                     : PackMethodName(static_cast<std::uint8_t>(method));
  if (!name) return Refuse(UnsupportedFormat, "method " + std::to_string(method) + " cannot be encoded");
  if (size > INT32_MAX) return Refuse(UnsupportedFormat, "more than 2 GiB to pack");
  try {
    PakWriteEntry entry;
    Pack(std::span<const std::uint8_t>(data, size), *name, 2, entry);
    g_packed = std::move(entry.packed);
    out[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(g_packed.data()));
    out[1] = static_cast<std::uint32_t>(g_packed.size());
    out[2] = entry.method;
    return Success;
  } catch (const ESpiError& error) {
    return Refuse(error.code, error.code == OutOfMemory ? "out of memory while encoding" : "encoding failed");
  } catch (const std::bad_alloc&) {
    return Refuse(OutOfMemory, "out of memory while encoding");
  } catch (const std::exception& error) {
    return Refuse(InternalError, error.what());
  }
}

EMSCRIPTEN_KEEPALIVE void PakReleasePacked() { g_packed = {}; }

// The FILETIME ticks that the tool stores for a file modified at POSIX
// time seconds, the local standard time being standardOffsetWest seconds
// west of UTC (FileTimeOfLocal): low and high 32 bits into out.
EMSCRIPTEN_KEEPALIVE void PakFileTime(double seconds, std::int32_t standardOffsetWest, std::uint32_t* out) {
  const std::uint64_t ticks = FileTimeOfLocal(static_cast<std::int64_t>(seconds), standardOffsetWest);
  out[0] = static_cast<std::uint32_t>(ticks);
  out[1] = static_cast<std::uint32_t>(ticks >> 32);
}

// Starts laying out an archive of version 2 or 3 in the writer's layout
// (PakLayout): the 16-byte header, the entries' packed data in the order
// added, the directory last.
EMSCRIPTEN_KEEPALIVE void PakLayoutStart(std::int32_t version) {
  g_header = {};
  g_directory = {};
  g_layout.emplace(version);
}

// Adds an entry of the original archive from its stored record (recordBytes
// bytes, as PakDecodeEntry takes it), as the tool's repack rewrites it:
// its name and extension (each up to its first NUL byte), method, aux flag
// and value and time as stored, with unpackedSize (the stored one for a
// kept entry, the new bytes' count for a changed one) and packedBytes.
// UnsupportedFormat past 2 GiB of archive, with the words in PakLastError.
EMSCRIPTEN_KEEPALIVE std::int32_t PakLayoutAddStored(const std::uint8_t* record, std::uint32_t recordBytes,
                                                     std::uint32_t unpackedSize, std::uint32_t packedBytes) {
  const PakEntry fields = EntryOf(record, recordBytes);
  PakWriteEntry entry;
  try {
    entry = WriteEntryOfStored(fields);
  } catch (const std::bad_alloc&) {
    return Refuse(OutOfMemory, "out of memory for the directory");
  }
  entry.unpackedSize = unpackedSize;
  return AddToLayout(entry, packedBytes);
}

// Adds a new entry named raw (rawBytes bytes that PakCheckName takes),
// stored with method, no aux flag, the time fileTimeLow/High (version 3).
EMSCRIPTEN_KEEPALIVE std::int32_t PakLayoutAddNew(const char* raw, std::uint32_t rawBytes, std::uint32_t method,
                                                  std::uint32_t unpackedSize, std::uint32_t packedBytes,
                                                  std::uint32_t fileTimeLow, std::uint32_t fileTimeHigh) {
  std::string why;
  PakWriteEntry entry;
  try {
    const std::optional<EntryNameFields> fields = SplitEntryName(std::string_view(raw, rawBytes), why);
    if (!fields) return Refuse(UnsupportedFormat, why);
    entry.name = fields->name;
    entry.extension = fields->extension;
  } catch (const std::bad_alloc&) {
    return Refuse(OutOfMemory, "out of memory for the directory");
  }
  entry.method = static_cast<std::uint8_t>(method);
  entry.unpackedSize = unpackedSize;
  entry.fileTime = (std::uint64_t{fileTimeHigh} << 32) | fileTimeLow;
  return AddToLayout(entry, packedBytes);
}

// Ends the layout: out receives the address and size of the header, then
// of the directory, valid until PakLayoutRelease or the next PakLayoutStart.
EMSCRIPTEN_KEEPALIVE std::int32_t PakLayoutFinish(std::uint32_t* out) {
  if (!g_layout) return Refuse(InternalError, "no archive is being laid out");
  try {
    g_header = g_layout->Header();
    g_directory = g_layout->Directory();
  } catch (const std::bad_alloc&) {
    return Refuse(OutOfMemory, "out of memory for the directory");
  }
  out[0] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(g_header.data()));
  out[1] = static_cast<std::uint32_t>(g_header.size());
  out[2] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(g_directory.data()));
  out[3] = static_cast<std::uint32_t>(g_directory.size());
  return Success;
}

EMSCRIPTEN_KEEPALIVE void PakLayoutRelease() {
  g_layout.reset();
  g_header = {};
  g_directory = {};
}

}  // extern "C"
