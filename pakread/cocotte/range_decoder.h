// Range decoder, the first stage of a coded Cocotte block.
//
// Takes a coded payload and the frequency model as the entry's earlier
// coded blocks left it. Gives the block's symbols (move-to-front positions,
// one byte each) up to the end symbol, with the model having learnt each of
// them.
//
//   Coded payload
//   +0  ignored
//   +1  first code byte: its upper 7 bits start `low`
//   +2  one further code byte per normalisation step; the rest is ignored
//
// The code covers kCocotteSymbols symbols, the byte values and the end
// symbol, whose cumulative frequencies total 2^kCocotteLgTotal; `low` and
// `range` are 32 bits wide, and a byte comes in whenever `range` is 2^23 or
// less.
//
// The decoder has no object of its own: its registers and counters are
// members of CocotteDecoder, whose class (cocotte_decoder.h) declares its
// operations with their contracts; range_decoder.cpp defines them.
// DecodeSymbolsPlain, one operation at a time, is the reference. The fast
// pass (DecodeSymbols, and DecodeSymbolsFast<true>, which Decode uses) keeps
// the registers and counters in locals, finds a symbol with one lookup in a
// table rebuilt at every full rescale, and needs no division for symbol 0.
// For every payload it keeps: the same symbols; the same exception at the
// same point, with nothing stored past the symbol limit; the same members
// and model afterwards (the locals go back to the members before every
// throw and after the loop). The fused pass also gives what MtfDecode and
// the rest of the previous block's walk would give. The tests compare the
// fast pass with the plain one.
#pragma once

#include <cstdint>

constexpr std::int32_t kCocotteSymbols = 257;
constexpr std::int32_t kCocotteEndSymbol = 256;
constexpr std::int32_t kCocotteLgTotal = 12;
