// "Cocotte" (method 2), the block decoder: takes an entry's packed data and
// gives its bytes, block by block, straight into the entry's output. Each
// block goes through three stages, each in a pair of files of its own:
// range decoding over the adaptive frequency model (range_decoder,
// frequency_model), move-to-front decoding (move_to_front) and the inverse
// Burrows-Wheeler transform (inverse_transform).
//
// The packed data are blocks with nothing before, between or after them:
//
//   Block (little-endian)
//   +0  blockSize   uint16: the whole block, this header included
//   +2  outputSize  uint16: entry bytes the block yields
//   +4  payload     blockSize - 4 bytes
//
// The block's symbol sequence is n = outputSize + 2 bytes. A payload of
// exactly n bytes is that sequence, stored (and the model restarts after
// the block); any other payload is a range-coded stream of the n symbols and
// the end symbol (range_decoder.h). Once move-to-front coding is undone, the
// sequence holds the primary index and the last column of the transform
// (inverse_transform.h).
//
// DecodePlain, the plain version of each stage one after the other, is the
// reference. Decode takes each coded block in one pass on a little-endian
// machine (symbols and move-to-front, with the rest of the previous block's
// walk of the transform alongside), in two block buffers used in turn. It
// keeps, for every input, the same answer, progress reports, exception and
// output bytes, and every block decoded before a failure is in the output.
// The tests compare the two. DecodeInPieces runs Decode's block loop into a
// buffer of about a megabyte that is handed out whenever the next block
// does not fit (the pieces of pieces.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frequency_model.h"
#include "inverse_transform.h"
#include "move_to_front.h"
#include "pieces.h"
#include "progress.h"
#include "range_decoder.h"
#include "result.h"

constexpr std::int32_t kBlockHeaderBytes = 4;
constexpr std::int32_t kBlockSizeOffset = 0;
constexpr std::int32_t kBlockOutputSizeOffset = 2;

constexpr std::int32_t kCocotteRescaleLimit = 2000;

// The buffer of DecodeInPieces: a piece's worth of blocks.
constexpr std::int32_t kCocottePiecesBufferBytes = static_cast<std::int32_t>(kMaxPieceBytes);

// The model's three tables on the heap: cumulative and pending frequencies
// (symbols + 1 entries each) and the search table.
constexpr std::size_t kCocotteModelBytes =
    (2 * (kCocotteSymbols + 1) + kSearchTableEntries) * sizeof(std::uint16_t);

// The bytes DecodeInPieces allocates for an entry of unpackedSize bytes: its
// buffer and the model's tables (the decoder's other working storage, two
// block buffers and the inverse transform's tables, about 270 KB, lies in
// its frames whatever the entry).
std::size_t CocottePiecesBytes(std::int32_t unpackedSize, std::int32_t bufferBytes = kCocottePiecesBufferBytes);

// State of the decoding of one entry: the range decoder's registers (set up
// afresh for every coded block), the move-to-front table (identity at the
// start of Decode, carried across blocks) and the frequency model (carried
// across coded blocks, restarted after every stored block).
//
// The members are public so that the stages can be driven and inspected one
// by one; Decode is the only operation a caller needs.
class CocotteDecoder {
 public:
  // Builds the model. Throws ESpiError(OutOfMemory) when its tables cannot
  // be allocated.
  CocotteDecoder();
  ~CocotteDecoder();
  CocotteDecoder(const CocotteDecoder&) = delete;
  CocotteDecoder& operator=(const CocotteDecoder&) = delete;

  // Decodes the packedSize bytes at packed into the unpackedSize bytes at
  // output. Call once per decoder: the model evolves.
  //
  // Reports (packed bytes consumed by the earlier blocks, packedSize) before
  // every block; none when packedSize is 0.
  //
  // True exactly when the blocks consumed all packedSize bytes and produced
  // all unpackedSize bytes. False when a block's header or payload reaches
  // past the packed data, when a block's output would reach past
  // unpackedSize, when a coded block ends before its n symbols, or when the
  // blocks fall short. Throws ESpiError(BrokenData) when a coded payload
  // runs out or holds more than n symbols, when n exceeds kBlockBufferBytes
  // or when p is not below a non-zero outputSize; ESpiError(Aborted) when the
  // callback asks to stop; ESpiError(OutOfMemory) when the model cannot be
  // rebuilt after a stored block.
  //
  // Never reads outside packed[0, packedSize) nor writes outside
  // output[0, unpackedSize), whatever the bytes say. What earlier blocks
  // wrote stays in the output when a later block fails.
  bool Decode(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
              std::int32_t packedSize, ProgressReporter reporter);

  // Decodes as Decode does, with the output in a buffer of bufferBytes
  // instead of the whole block: block by block, and when the next block does
  // not fit, the buffer's bytes go to sink in order, in pieces of at most
  // kMaxPieceBytes; the rest goes to sink after the last block. The buffer
  // is min(unpackedSize, bufferBytes) bytes (CocottePiecesBytes).
  //
  // Success exactly when Decode answers true, and then the pieces,
  // concatenated, are its output; BrokenData when it answers false (the
  // pieces handed out so far are to be discarded); Aborted when sink returns
  // false, with no further report. The same reports as Decode, and the same
  // exceptions at the same points; also ESpiError(OutOfMemory) when the
  // buffer cannot be allocated. Call once per decoder, instead of Decode.
  // REQUIRES: bufferBytes >= kBlockBufferBytes - kPrimaryIndexBytes (the
  // largest block).
  ResultCode DecodeInPieces(const std::uint8_t* packed, std::int32_t unpackedSize, std::int32_t packedSize,
                            ProgressReporter reporter, PieceSink sink, void* context,
                            std::int32_t bufferBytes = kCocottePiecesBufferBytes);

  // Decode through the plain stages (DecodeSymbolsPlain, MtfDecodePlain,
  // InverseBwtPlain). Decode gives the same answer, reports, exception and
  // output bytes for every input; the tests compare the two.
  bool DecodePlain(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                   std::int32_t packedSize, ProgressReporter reporter);

  // Range decoder (range_decoder.h, defined in range_decoder.cpp). All
  // arithmetic on low, range and scale is unsigned 32-bit and wraps.

  // The next payload byte; ESpiError(BrokenData) when all inSize are read.
  std::uint8_t ReadByte();
  // Reads and discards payload byte 0, takes byte 1; range = 128.
  void StartDecoding();
  // Takes in one byte per step while range <= 2^23.
  void Normalize();
  // Normalizes, sets scale = range >> shift and returns low / scale, clamped
  // to 2^shift - 1 (a quotient that large lies in the top symbol's interval).
  std::uint32_t DecodeFreq(std::uint32_t shift);
  // Narrows the range to the interval [cumLow, cumLow + freq) of total, using
  // the scale of the latest DecodeFreq; the interval that reaches the total
  // also takes what the division left over.
  void DecodeUpdate(std::uint32_t freq, std::uint32_t cumLow, std::uint32_t total);

  // Decodes the range-coded payload of payloadSize bytes at in into at most
  // symbolLimit symbols at out. The loop runs while payload bytes remain
  // unread; then the end symbol's interval is applied once (with the scale of
  // the latest DecodeFreq) and the range normalised, which may read on.
  // True when exactly symbolLimit symbols came before the end symbol or the
  // end of the payload; false when fewer did. Throws ESpiError(BrokenData)
  // when a byte is needed beyond payloadSize, or at the first symbol beyond
  // symbolLimit (nothing is stored past out[symbolLimit - 1]).
  bool DecodeSymbols(std::uint8_t* out, const std::uint8_t* in, std::int32_t symbolLimit,
                     std::int32_t payloadSize);
  // The same, one operation at a time through ReadByte, Normalize,
  // DecodeFreq, FindSymbol, GetFrequency, DecodeUpdate and UpdateModel.
  // DecodeSymbols leaves the same symbols, members and model and throws at
  // the same point.
  bool DecodeSymbolsPlain(std::uint8_t* out, const std::uint8_t* in, std::int32_t symbolLimit,
                          std::int32_t payloadSize);

  // DecodeSymbols, and with MoveToFront each symbol also goes through the
  // move-to-front step (mtfTable) before it is stored, and walk (the
  // previous block's inverse transform) advances by up to one pair of steps
  // per symbol: on a little-endian machine Decode's coded blocks take this
  // one pass instead of three.
  template <bool MoveToFront>
  bool DecodeSymbolsFast(std::uint8_t* out, const std::uint8_t* in, std::int32_t symbolLimit,
                         std::int32_t payloadSize, InverseWalk* walk = nullptr);

  // The block loop of Decode (Plain false), DecodePlain (Plain true) and
  // DecodeInPieces (Plain false); Output says where each block's bytes go
  // (the entry's block, or a buffer handed to the sink) and may stop the
  // loop with false.
  template <bool Plain, class Output>
  bool DecodeBlocks(Output output, const std::uint8_t* packed, std::int32_t unpackedSize,
                    std::int32_t packedSize, ProgressReporter reporter);

  const std::uint8_t* inPtr = nullptr;  // next payload byte
  std::uint8_t* outPtr = nullptr;       // where the next symbol goes
  std::int32_t inSize = 0;              // payload bytes of the current block
  std::int32_t inCount = 0;             // payload bytes read so far
  std::int32_t outLimit = 0;            // symbols the block must yield
  std::int32_t outCount = 0;            // symbols stored so far
  std::uint8_t mtfTable[256] = {};      // mtfTable[k]: byte value at position k
  std::uint32_t low = 0;
  std::uint32_t range = 0;
  // range >> 12 as taken by the latest DecodeFreq. 0 before the first one, so
  // that a two-byte payload in the entry's first coded block fails in the
  // final normalisation.
  std::uint32_t scale = 0;
  std::uint8_t lastByte = 0;  // the payload byte read last
  FrequencyModel model;
};
