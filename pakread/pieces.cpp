#include "pieces.h"

#include <algorithm>
#include <vector>

#include "extract.h"

ResultCode DecodeEntryInPieces(const PakEntry& entry, const std::uint8_t* packed, PieceSink sink, void* context,
                               ProgressCallback callback, std::int32_t userData) {
  if (entry.method > MethodNotCode) return UnsupportedFormat;
  const bool sameSizes = entry.packedSize == entry.unpackedSize;
  if ((entry.method == MethodNone || entry.method == MethodNotCode) && !sameSizes) return UnsupportedFormat;
  if (packed == nullptr) return BrokenData;
  if (entry.method == MethodNone || entry.method == MethodNotCode) {
    // Stored bytes need no window: they go out as they are, or complemented
    // through a small buffer.
    std::vector<std::uint8_t> buffer(entry.method == MethodNotCode ? std::min<std::size_t>(entry.unpackedSize, kMaxPieceBytes) : 0);
    for (std::size_t done = 0; done < entry.unpackedSize;) {
      const std::size_t count = std::min<std::size_t>(entry.unpackedSize - done, kMaxPieceBytes);
      const std::uint8_t* piece = packed + done;
      if (entry.method == MethodNotCode) {
        UnpackNotCode(buffer.data(), piece, static_cast<std::uint32_t>(count));
        piece = buffer.data();
      }
      if (!sink(context, piece, count)) return Aborted;
      done += count;
    }
    return Success;
  }
  // Mariel and Cocotte: decoded whole, then handed out in pieces.
  std::vector<std::uint8_t> output(entry.unpackedSize, 0);
  const ResultCode result = DecodeEntry(entry, output.data(), packed, callback, userData);
  if (result != Success) return result;
  for (std::size_t done = 0; done < output.size();) {
    const std::size_t count = std::min(output.size() - done, kMaxPieceBytes);
    if (!sink(context, output.data() + done, count)) return Aborted;
    done += count;
  }
  return Success;
}

std::uint64_t PiecesWorkingBytes(const PakEntry& entry) {
  switch (entry.method) {
    case MethodNone: return 0;
    case MethodNotCode: return std::min<std::uint64_t>(entry.unpackedSize, kMaxPieceBytes);
    default: return entry.unpackedSize;  // decoded whole, for now
  }
}
