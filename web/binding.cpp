// The WebAssembly face of the format cores: plain C functions over byte
// ranges in the wasm heap, called by web/src/core.js. Nothing here reads a
// file: the JavaScript side reads the header, the directory and one entry's
// packed bytes by slices and hands them in, so an archive is never whole in
// memory. Every failure comes back as a ResultCode; no exception leaves a
// function of this file (a C++ exception reaching JavaScript would arrive
// as a bare number).
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "extract.h"
#include "listing.h"
#include "main.h"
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

}  // extern "C"
