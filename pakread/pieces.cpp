// Decoding one entry in pieces: stored entries straight from their packed
// bytes, Mariel through a sliding window (UnpackMarielInPieces), Cocotte
// block by block through a buffer (CocotteDecoder::DecodeInPieces).
#include "pieces.h"

#include <algorithm>
#include <vector>

#include "cocotte/cocotte_decoder.h"
#include "extract.h"
#include "mariel.h"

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
  ProgressReporter reporter;
  reporter.callback = callback;
  reporter.userData = userData;
  // Sizes of 2^31 or more turn negative here, which both decoders refuse,
  // as in DecodeEntry.
  const auto unpackedSize = static_cast<std::int32_t>(entry.unpackedSize);
  const auto packedSize = static_cast<std::int32_t>(entry.packedSize);
  if (entry.method == MethodMariel) {
    return UnpackMarielInPieces(packed, unpackedSize, packedSize, reporter, sink, context);
  }
  CocotteDecoder decoder;
  return decoder.DecodeInPieces(packed, unpackedSize, packedSize, reporter, sink, context);
}

std::uint64_t PiecesWorkingBytes(const PakEntry& entry) {
  switch (entry.method) {
    case MethodNone: return 0;
    case MethodNotCode: return std::min<std::uint64_t>(entry.unpackedSize, kMaxPieceBytes);
    case MethodMariel: return MarielPiecesBytes(static_cast<std::int32_t>(entry.unpackedSize));
    case MethodCocotte: return CocottePiecesBytes(static_cast<std::int32_t>(entry.unpackedSize));
    default: return 0;  // refused
  }
}
