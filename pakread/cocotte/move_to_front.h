// Move-to-front decoding, the second stage of a Cocotte block.
//
// Takes a block's symbol sequence, each byte the position of its value in
// the table, and the table as the entry's earlier blocks left it (identity
// at the start of the entry, never reset between blocks). Gives the byte
// values in place of the positions, and the table with each value moved to
// the front when it was used.
//
// MtfDecodePlain, one block move per byte, is the reference. The fast
// version (MtfDecode, and MtfStep, which the fused range decoding pass takes
// once per symbol) keeps the first 16 table bytes in two registers and the
// rest in memory, on a little-endian machine (elsewhere MtfDecode is the
// plain version). It keeps these invariants: the registers, followed by
// table[16, 256), always hold the table the plain version would hold; the
// registers go back to table[0, 16) before the table is used again; and
// every output byte is the plain version's. The tests compare the two.
#pragma once

#include <cstdint>
#include <cstring>

// table[k] = k.
void MtfReset(std::uint8_t* table);

// Undoes move-to-front coding of count bytes in place: each byte is the
// position of its value in table, which then moves to the front.
void MtfDecode(std::uint8_t* table, std::uint8_t* buffer, std::int32_t count);
// The same, one memmove per byte.
void MtfDecodePlain(std::uint8_t* table, std::uint8_t* buffer, std::int32_t count);

// One move-to-front step with the first 16 table bytes in two registers
// (front: bytes 0..7, back: 8..15, lowest address in the lowest byte) and
// table[16, 256) in memory: returns the value at position and moves it to
// the front. Small positions, the most common after the transform, cost a
// few shifts and masks, with no store and load of the table in the chain
// from one step to the next; a position of 16 or more moves the bytes from
// table[15] on with one memmove.
// REQUIRES: position < 256; table[16, 256) current; table[0, 16) may be
// stale, and table[15] is overwritten.
inline std::uint8_t MtfStep(unsigned position, std::uint64_t& front, std::uint64_t& back, std::uint8_t* table) {
  std::uint8_t value;
  if (position < 8) {
    value = static_cast<std::uint8_t>(front >> (8 * position));
    // The bytes below the position move up one place; those above stay.
    const std::uint64_t moved = position == 7 ? ~0ull : (1ull << (8 * (position + 1))) - 1;
    front = (((front << 8) | value) & moved) | (front & ~moved);
  } else if (position < 16) {
    value = static_cast<std::uint8_t>(back >> (8 * (position - 8)));
    const std::uint64_t moved = position == 15 ? ~0ull : (1ull << (8 * (position - 7))) - 1;
    back = (((back << 8) | (front >> 56)) & moved) | (back & ~moved);
    front = (front << 8) | value;
  } else {
    value = table[position];
    table[15] = static_cast<std::uint8_t>(back >> 56);
    std::memmove(table + 16, table + 15, position - 15);
    back = (back << 8) | (front >> 56);
    front = (front << 8) | value;
  }
  return value;
}
