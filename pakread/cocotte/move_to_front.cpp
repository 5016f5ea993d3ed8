// Move-to-front decoding of one block's symbol sequence in place: the plain
// reference and the fast version with the table's front in registers
// (contracts and invariants in move_to_front.h).
#include "move_to_front.h"

#include <bit>

void MtfReset(std::uint8_t* table) {
  for (int k = 0; k < 256; ++k) table[k] = static_cast<std::uint8_t>(k);
}

void MtfDecodePlain(std::uint8_t* table, std::uint8_t* buffer, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    const unsigned position = buffer[i];
    const std::uint8_t value = table[position];
    // One block move rather than a byte loop: 7 times faster on stored
    // blocks of random bytes, where positions average 128 (bench/).
    std::memmove(table + 1, table, position);
    table[0] = value;
    buffer[i] = value;
  }
}

void MtfDecode(std::uint8_t* table, std::uint8_t* buffer, std::int32_t count) {
  if constexpr (std::endian::native != std::endian::little) {
    MtfDecodePlain(table, buffer, count);
    return;
  }
  // MtfStep with the registers loaded once per block. Against the table
  // kept in memory: 141 -> 201 MB/s on a text block; the same on a binary
  // one, where most of the time goes to the memmoves (bench/stage_bench,
  // BM_Mtf*).
  std::uint64_t front;
  std::uint64_t back;
  std::memcpy(&front, table, 8);
  std::memcpy(&back, table + 8, 8);
  for (std::int32_t i = 0; i < count; ++i) buffer[i] = MtfStep(buffer[i], front, back, table);
  std::memcpy(table, &front, 8);
  std::memcpy(table + 8, &back, 8);
}
