// The block decoder of the Cocotte method: the block loop that drives the
// three stages into the entry's output, plain and fast (contracts and
// invariants in cocotte_decoder.h).
#include "cocotte_decoder.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "bytes.h"
#include "result.h"

CocotteDecoder::CocotteDecoder() {
  InitModel(&model, kCocotteSymbols, kCocotteLgTotal, kCocotteRescaleLimit, InitialFrequencies);
}

CocotteDecoder::~CocotteDecoder() { FreeModel(&model); }

namespace {

// Finishes a pending walk on every way out of the block loop, so that every
// block decoded before a failure is in the output, as with the plain stages.
class WalkFinisher {
 public:
  explicit WalkFinisher(InverseWalk* walk) : walk_(walk) {}
  WalkFinisher(const WalkFinisher&) = delete;
  WalkFinisher& operator=(const WalkFinisher&) = delete;
  ~WalkFinisher() {
    if (walk_ != nullptr) walk_->Finish();
  }

 private:
  InverseWalk* walk_;
};

// Where Decode and DecodePlain put each block: straight into the entry's
// output block.
class BlockOutput {
 public:
  explicit BlockOutput(std::uint8_t* output) : output_(output) {}
  static constexpr bool Room(std::int32_t, std::int32_t) { return true; }
  std::uint8_t* At(std::int32_t produced) const { return output_ + produced; }

 private:
  std::uint8_t* output_;
};

// Where DecodeInPieces puts each block: into a buffer that holds the entry's
// bytes from `base` on and is handed to the sink when the next block does
// not fit. The sink sees only finished bytes: Room runs after the walk of
// the blocks before has ended.
class PieceBuffer {
 public:
  PieceBuffer(std::uint8_t* buffer, std::int32_t capacity, PieceSink sink, void* context)
      : buffer_(buffer), capacity_(capacity), sink_(sink), context_(context) {}

  // Makes room for a block of outputSize bytes that follows `produced`
  // bytes of the entry; false when the sink stopped.
  // REQUIRES: outputSize <= capacity, all bytes before produced final.
  bool Room(std::int32_t produced, std::int32_t outputSize) {
    assert(outputSize <= capacity_);
    if (outputSize <= capacity_ - (produced - base_)) return true;
    return HandOut(produced);
  }
  std::uint8_t* At(std::int32_t produced) const { return buffer_ + (produced - base_); }

  // Hands the entry's bytes from base up to produced to the sink, in pieces
  // of at most kMaxPieceBytes, and empties the buffer; false when the sink
  // stopped (and then for good).
  bool HandOut(std::int32_t produced) {
    for (std::int32_t at = base_; at < produced;) {
      const std::int32_t count = std::min(produced - at, static_cast<std::int32_t>(kMaxPieceBytes));
      if (!sink_(context_, At(at), static_cast<std::size_t>(count))) {
        stopped = true;
        return false;
      }
      at += count;
    }
    base_ = produced;
    return true;
  }

  bool stopped = false;

 private:
  std::uint8_t* buffer_;
  std::int32_t capacity_;
  std::int32_t base_ = 0;  // the entry byte at buffer_[0]
  PieceSink sink_;
  void* context_;
};

// DecodeBlocks takes its Output by value, as one pointer (by reference, the
// block loop of Decode took 10 instructions more per entry: callgrind,
// decode_bench); this is the PieceBuffer's.
class PieceOutput {
 public:
  explicit PieceOutput(PieceBuffer* pieces) : pieces_(pieces) {}
  bool Room(std::int32_t produced, std::int32_t outputSize) { return pieces_->Room(produced, outputSize); }
  std::uint8_t* At(std::int32_t produced) const { return pieces_->At(produced); }

 private:
  PieceBuffer* pieces_;
};

}  // namespace

template <bool Plain, class Output>
bool CocotteDecoder::DecodeBlocks(Output output, const std::uint8_t* packed, std::int32_t unpackedSize,
                                  std::int32_t packedSize, ProgressReporter reporter) {
  // The fused pass (symbols, move-to-front and the previous block's walk)
  // takes the table as two little-endian words.
  constexpr bool kFused = !Plain && std::endian::native == std::endian::little;
  MtfReset(mtfTable);
  std::int32_t consumed = 0;
  std::int32_t produced = 0;
  // Two block buffers in turn: a block's last column is read until its walk
  // ends, while the next block is decoded into the other one.
  std::uint8_t blocks[Plain ? 1 : 2][kBlockBufferBytes];
  int current = 0;
  InverseWalk walk;
  WalkFinisher finisher(Plain ? nullptr : &walk);

  // Invariants: 0 <= consumed <= packedSize and 0 <= produced <= unpackedSize
  // (a negative unpackedSize fails the first block), so the differences
  // below neither wrap nor go negative.
  while (consumed < packedSize) {
    Report(reporter, consumed, packedSize);
    const std::int32_t available = packedSize - consumed;
    if (available < kBlockHeaderBytes) return false;
    const std::uint8_t* header = packed + consumed;
    const std::int32_t blockSize = ReadLe16(header + kBlockSizeOffset);
    const std::int32_t outputSize = ReadLe16(header + kBlockOutputSizeOffset);
    const std::int32_t symbolCount = outputSize + kPrimaryIndexBytes;
    // Negative when blockSize is below 4: such a block counts as coded and
    // fails at its first byte.
    const std::int32_t payloadLength = blockSize - kBlockHeaderBytes;
    if (payloadLength > available - kBlockHeaderBytes) return false;
    if (outputSize > unpackedSize - produced) return false;
    if (symbolCount > kBlockBufferBytes) throw ESpiError(BrokenData);
    const std::uint8_t* payload = header + kBlockHeaderBytes;
    std::uint8_t* const block = blocks[current];

    if (payloadLength == symbolCount) {
      std::memcpy(block, payload, static_cast<std::size_t>(symbolCount));
      // After the copy: the restart affects only the blocks that follow.
      FreeModel(&model);
      InitModel(&model, kCocotteSymbols, kCocotteLgTotal, kCocotteRescaleLimit, InitialFrequencies);
      if (Plain) {
        MtfDecodePlain(mtfTable, block, symbolCount);
      } else {
        MtfDecode(mtfTable, block, symbolCount);
      }
    } else if (Plain) {
      if (!DecodeSymbolsPlain(block, payload, symbolCount, payloadLength)) break;
      MtfDecodePlain(mtfTable, block, symbolCount);
    } else if (!DecodeSymbolsFast<kFused>(block, payload, symbolCount, payloadLength, kFused ? &walk : nullptr)) {
      break;
    } else if (!kFused) {
      MtfDecode(mtfTable, block, symbolCount);
    }
    if (Plain) {
      if (!output.Room(produced, outputSize)) return false;
      InverseBwtPlain(output.At(produced), block, symbolCount);
    } else {
      walk.Finish();  // the previous block's, if any is left
      if (!output.Room(produced, outputSize)) return false;
      PrepareInverseBwt(walk, output.At(produced), block, symbolCount);
      current ^= 1;
    }
    consumed += blockSize;
    produced += outputSize;
  }
  return consumed == packedSize && produced == unpackedSize;
}

bool CocotteDecoder::Decode(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                            std::int32_t packedSize, ProgressReporter reporter) {
  return DecodeBlocks<false>(BlockOutput(output), packed, unpackedSize, packedSize, reporter);
}

bool CocotteDecoder::DecodePlain(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                                 std::int32_t packedSize, ProgressReporter reporter) {
  return DecodeBlocks<true>(BlockOutput(output), packed, unpackedSize, packedSize, reporter);
}

std::size_t CocottePiecesBytes(std::int32_t unpackedSize, std::int32_t bufferBytes) {
  return static_cast<std::size_t>(std::clamp(unpackedSize, 0, bufferBytes)) + kCocotteModelBytes;
}

ResultCode CocotteDecoder::DecodeInPieces(const std::uint8_t* packed, std::int32_t unpackedSize,
                                          std::int32_t packedSize, ProgressReporter reporter, PieceSink sink,
                                          void* context, std::int32_t bufferBytes) {
  assert(bufferBytes >= kBlockBufferBytes - kPrimaryIndexBytes);
  // The whole entry when it is shorter than the buffer: then no block fills
  // it before the end. A negative size fails at the first block.
  const std::int32_t capacity = std::clamp(unpackedSize, 0, bufferBytes);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]);
  if (buffer == nullptr) throw ESpiError(OutOfMemory);
  PieceBuffer pieces(buffer.get(), capacity, sink, context);
  if (!DecodeBlocks<false>(PieceOutput(&pieces), packed, unpackedSize, packedSize, reporter)) {
    return pieces.stopped ? Aborted : BrokenData;
  }
  // DecodeBlocks has finished the last walk on its way out.
  return pieces.HandOut(unpackedSize) ? Success : Aborted;
}
