// Inverse Burrows-Wheeler transform, the last stage of a Cocotte block.
//
// Takes a block's symbol sequence after move-to-front decoding:
//
//   +0  primary index p, uint16 little-endian, below outputSize unless 0
//   +2  last column L of the Burrows-Wheeler transform, outputSize bytes
//
// and gives the block's outputSize bytes, straight into the entry's output.
//
// InverseBwtPlain, with separate tally, cursor and index tables and two
// dependent loads per output byte, is the reference. The fast version
// builds a walk (InverseWalk) that takes two steps per load, and Decode
// runs a block's walk a piece at a time inside the range decoding of the
// next block (on a little-endian machine). For every sequence it keeps: the same output bytes; the same
// refusal, before anything is written, of a primary index that is not
// below the number of data bytes; no read outside the sequence and no write
// outside the block's output. The tests compare the two.
#pragma once

#include <cstdint>

constexpr std::int32_t kPrimaryIndexBytes = 2;
// The block buffer holds one block's symbol sequence, so a block yields at
// most 32,770 bytes.
constexpr std::int32_t kBlockBufferBytes = 32772;
// The index vector of the inverse transform covers any 16-bit size.
constexpr std::int32_t kMaxTransformBytes = 65536;

// The walk of the fast inverse transform of one block, set up by
// PrepareInverseBwt and run by Finish, or a piece at a time: Decode takes a
// pair of steps per symbol of the next block while decoding it, so that the
// walk's chain of dependent loads overlaps the range decoder's chain.
struct InverseWalk {
  // step[j]: the position the walk goes to from j. pair[j]: the position two
  // steps on in the upper 16 bits, the two bytes those steps output in the
  // lower 16 (the first in the lowest 8).
  std::uint16_t step[kBlockBufferBytes - kPrimaryIndexBytes];
  std::uint32_t pair[kBlockBufferBytes - kPrimaryIndexBytes];
  const std::uint8_t* lastColumn = nullptr;  // read by the last step of an odd count
  std::uint8_t* out = nullptr;               // where the next two bytes go
  std::uint32_t index = 0;                   // the walk's position
  std::int32_t pairsLeft = 0;
  bool oddByte = false;  // one single step after the pairs

  // Runs what is left of the walk; then nothing is left.
  void Finish();
};

// Checks the primary index and builds the walk's tables for the sequence of
// count bytes in buffer (primary index, then last column), whose count - 2
// output bytes go to output. Throws ESpiError(BrokenData) when the sequence
// holds data and its primary index is not below their number; then nothing
// is written. buffer must stay unchanged until the walk is finished.
// REQUIRES: the walk is finished; 2 <= count <= kBlockBufferBytes.
void PrepareInverseBwt(InverseWalk& walk, std::uint8_t* output, const std::uint8_t* buffer, std::int32_t count);

// Undoes the Burrows-Wheeler transform of the symbol sequence of count bytes
// in buffer (primary index, then last column), writing count - 2 bytes to
// output: PrepareInverseBwt and Finish. Throws as PrepareInverseBwt.
// REQUIRES: 2 <= count <= kBlockBufferBytes (one block's sequence).
void InverseBwt(std::uint8_t* output, const std::uint8_t* buffer, std::int32_t count);
// The same with separate tally, cursor and index tables: two loads per
// output byte. REQUIRES: 2 <= count <= kMaxTransformBytes + 2.
void InverseBwtPlain(std::uint8_t* output, const std::uint8_t* buffer, std::int32_t count);
