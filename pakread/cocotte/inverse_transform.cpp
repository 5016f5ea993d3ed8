// The inverse Burrows-Wheeler transform of one block's symbol sequence into
// the entry's output: the plain reference and the fast walk of two steps
// per load (contracts and invariants in inverse_transform.h).
#include "inverse_transform.h"

#include <cassert>

#include "bytes.h"
#include "result.h"

void InverseBwtPlain(std::uint8_t* output, const std::uint8_t* buffer, std::int32_t count) {
  assert(count >= kPrimaryIndexBytes && count - kPrimaryIndexBytes <= kMaxTransformBytes);
  const std::int32_t dataBytes = count - kPrimaryIndexBytes;
  if (dataBytes == 0) return;
  std::int32_t index = ReadLe16(buffer);
  if (index >= dataBytes) throw ESpiError(BrokenData);
  const std::uint8_t* lastColumn = buffer + kPrimaryIndexBytes;

  std::int32_t tally[256] = {};
  for (std::int32_t i = 0; i < dataBytes; ++i) ++tally[lastColumn[i]];
  for (int c = 1; c < 256; ++c) tally[c] += tally[c - 1];
  // cursor[c] starts one past the end of c's bucket in next.
  std::int32_t cursor[256];
  for (int c = 0; c < 256; ++c) cursor[c] = tally[c];
  // next lists, bucket by bucket in ascending byte order, the positions in
  // the last column of each byte value in ascending order: every one of
  // next[0, dataBytes) is written, and each holds a position below dataBytes.
  std::int32_t next[kMaxTransformBytes];
  for (std::int32_t i = dataBytes - 1; i >= 0; --i) next[--cursor[lastColumn[i]]] = i;

  for (std::int32_t k = 0; k < dataBytes; ++k) {
    index = next[index];
    output[k] = lastColumn[index];
  }
}

void PrepareInverseBwt(InverseWalk& walk, std::uint8_t* output, const std::uint8_t* buffer, std::int32_t count) {
  assert(walk.pairsLeft == 0 && !walk.oddByte);
  assert(count >= kPrimaryIndexBytes && count <= kBlockBufferBytes);
  const std::int32_t dataBytes = count - kPrimaryIndexBytes;
  if (dataBytes == 0) return;
  std::uint32_t index = ReadLe16(buffer);
  if (index >= static_cast<std::uint32_t>(dataBytes)) throw ESpiError(BrokenData);
  const std::uint8_t* lastColumn = buffer + kPrimaryIndexBytes;

  // The last column in four quarters, each with its own tallies and then
  // its own cursors, worked side by side: the last column holds long runs of
  // one byte value, and with a single counter per value each increment in a
  // run would wait for the store of the one before.
  const std::int32_t quarter = dataBytes / 4;
  const std::int32_t tail = 3 * quarter;  // the last quarter, with the remainder
  std::uint32_t cursor[4][256] = {};
  for (std::int32_t i = 0; i < quarter; ++i) {
    ++cursor[0][lastColumn[i]];
    ++cursor[1][lastColumn[quarter + i]];
    ++cursor[2][lastColumn[2 * quarter + i]];
    ++cursor[3][lastColumn[tail + i]];
  }
  for (std::int32_t i = tail + quarter; i < dataBytes; ++i) ++cursor[3][lastColumn[i]];
  // The tallies become cursors: cursor[q][c] is the first slot of c's bucket
  // that quarter q fills, after the slots of the quarters before it.
  std::uint32_t sum = 0;
  for (int c = 0; c < 256; ++c) {
    for (int q = 0; q < 4; ++q) {
      const std::uint32_t count = cursor[q][c];
      cursor[q][c] = sum;
      sum += count;
    }
  }
  // step[j]: the position the walk goes to from j, as in the plain
  // transform's index table. Positions ascend within a bucket, so filling
  // each quarter front to back in ascending order gives the buckets the
  // plain transform's back-to-front fill gives. Every one of
  // step[0, dataBytes) is written, and each position is below dataBytes (at
  // most 32,770 < 2^16).
  std::uint16_t* const step = walk.step;
  for (std::int32_t i = 0; i < quarter; ++i) {
    const std::int32_t j1 = quarter + i;
    const std::int32_t j2 = 2 * quarter + i;
    const std::int32_t j3 = tail + i;
    step[cursor[0][lastColumn[i]]++] = static_cast<std::uint16_t>(i);
    step[cursor[1][lastColumn[j1]]++] = static_cast<std::uint16_t>(j1);
    step[cursor[2][lastColumn[j2]]++] = static_cast<std::uint16_t>(j2);
    step[cursor[3][lastColumn[j3]]++] = static_cast<std::uint16_t>(j3);
  }
  for (std::int32_t j = tail + quarter; j < dataBytes; ++j) {
    step[cursor[3][lastColumn[j]]++] = static_cast<std::uint16_t>(j);
  }
  // Two steps of the walk in one entry: pair[j] holds the position two
  // steps on from j in its upper 16 bits and the two bytes those steps
  // output in its lower 16 (the first in the lowest 8). The walk is one
  // chain of dependent loads, each waiting on the one before; building
  // pair costs loads that do not wait on each other, and halves the chain.
  // With the quartered tallies, against one fused entry per step: 70.7 ->
  // 99.0 MB/s on a text block (bench/stage_bench, BM_InverseBwtText).
  std::uint32_t* const pair = walk.pair;
  for (std::int32_t j = 0; j < dataBytes; ++j) {
    const std::uint32_t first = step[j];
    const std::uint32_t second = step[first];
    pair[j] = second << 16 | static_cast<std::uint32_t>(lastColumn[second]) << 8 | lastColumn[first];
  }

  walk.lastColumn = lastColumn;
  walk.out = output;
  walk.index = index;
  walk.pairsLeft = dataBytes / 2;
  walk.oddByte = dataBytes % 2 != 0;
}

void InverseWalk::Finish() {
  // The walk's state in locals: a byte stored through out could be one of
  // the members, so with the members the loop would reload and store them
  // at every step. Called from the block loop for the whole walk of a
  // one-block entry: 852,084 -> 458,900 instructions for four walks of a
  // 32,770-byte block (callgrind, stage_bench), as few as when the block
  // loop, in the file of the walk, had it inlined.
  std::uint8_t* to = out;
  std::uint32_t at = index;
  for (std::int32_t left = pairsLeft; left > 0; --left) {
    const std::uint32_t entry = pair[at];
    to[0] = static_cast<std::uint8_t>(entry);
    to[1] = static_cast<std::uint8_t>(entry >> 8);
    to += 2;
    at = entry >> 16;
  }
  if (oddByte) {
    *to++ = lastColumn[step[at]];
    oddByte = false;
  }
  out = to;
  index = at;
  pairsLeft = 0;
}

void InverseBwt(std::uint8_t* output, const std::uint8_t* buffer, std::int32_t count) {
  InverseWalk walk;
  PrepareInverseBwt(walk, output, buffer, count);
  walk.Finish();
}
