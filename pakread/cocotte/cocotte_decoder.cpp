// The block decoder of the Cocotte method: the block loop that drives the
// three stages into the entry's output, plain and fast (contracts and
// invariants in cocotte_decoder.h).
#include "cocotte_decoder.h"

#include <bit>
#include <cstddef>
#include <cstring>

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

}  // namespace

template <bool Plain>
bool CocotteDecoder::DecodeBlocks(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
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
      InverseBwtPlain(output + produced, block, symbolCount);
    } else {
      walk.Finish();  // the previous block's, if any is left
      PrepareInverseBwt(walk, output + produced, block, symbolCount);
      current ^= 1;
    }
    consumed += blockSize;
    produced += outputSize;
  }
  return consumed == packedSize && produced == unpackedSize;
}

bool CocotteDecoder::Decode(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                            std::int32_t packedSize, ProgressReporter reporter) {
  return DecodeBlocks<false>(output, packed, unpackedSize, packedSize, reporter);
}

bool CocotteDecoder::DecodePlain(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                                 std::int32_t packedSize, ProgressReporter reporter) {
  return DecodeBlocks<true>(output, packed, unpackedSize, packedSize, reporter);
}
