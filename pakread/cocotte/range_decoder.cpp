// The range decoder's operations (members of CocotteDecoder): the plain
// reference, DecodeSymbolsPlain, one operation at a time, and the fast pass
// with its registers in locals, fused on little-endian machines with
// move-to-front and the previous block's inverse-transform walk (contracts
// and invariants in range_decoder.h and cocotte_decoder.h).
#include "range_decoder.h"

#include <cassert>
#include <cstring>

#include "cocotte_decoder.h"
#include "result.h"

namespace {

constexpr std::uint32_t kNormalizeBound = 0x800000;  // take a byte while range <= 2^23
constexpr std::uint32_t kStartRange = 0x80;
constexpr std::uint32_t kFrequencyShift = kCocotteLgTotal;
constexpr std::uint32_t kFrequencyTotal = 1u << kCocotteLgTotal;

[[noreturn]] void ThrowBrokenData() { throw ESpiError(BrokenData); }

}  // namespace

std::uint8_t CocotteDecoder::ReadByte() {
  if (inCount >= inSize) ThrowBrokenData();
  ++inCount;
  return *inPtr++;
}

void CocotteDecoder::StartDecoding() {
  ReadByte();
  lastByte = ReadByte();
  low = lastByte >> 1;
  range = kStartRange;
}

void CocotteDecoder::Normalize() {
  // Each step shifts in 8 code bits: the low bit of the previous byte and the
  // upper 7 of the next. The step count is bounded by the payload, since
  // every step reads a byte.
  while (range <= kNormalizeBound) {
    low = (low << 8) | ((static_cast<std::uint32_t>(lastByte) << 7) & 0xFF);
    lastByte = ReadByte();
    low |= static_cast<std::uint32_t>(lastByte) >> 1;
    range <<= 8;
  }
}

std::uint32_t CocotteDecoder::DecodeFreq(std::uint32_t shift) {
  Normalize();
  scale = range >> shift;  // at least 2^11 after Normalize: no division by zero
  const std::uint32_t quotient = low / scale;
  return (quotient >> shift) == 0 ? quotient : (1u << shift) - 1;
}

void CocotteDecoder::DecodeUpdate(std::uint32_t freq, std::uint32_t cumLow, std::uint32_t total) {
  const std::uint32_t below = scale * cumLow;
  low -= below;
  if (cumLow + freq < total) {
    range = scale * freq;
  } else {
    range -= below;
  }
}

bool CocotteDecoder::DecodeSymbolsPlain(std::uint8_t* out, const std::uint8_t* in, std::int32_t symbolLimit,
                                        std::int32_t payloadSize) {
  outCount = 0;
  inCount = 0;
  inPtr = in;
  outPtr = out;
  inSize = payloadSize;
  outLimit = symbolLimit;
  StartDecoding();

  std::int32_t freq = 0;
  std::int32_t cumLow = 0;
  // The test is on the input, not on the symbol count: a stream whose bytes
  // are all read before its end symbol ends here, and the end symbol's
  // interval is applied below without decoding it.
  while (inCount < inSize) {
    const std::uint32_t value = DecodeFreq(kFrequencyShift);
    const std::int32_t symbol = FindSymbol(&model, static_cast<std::int32_t>(value));
    if (symbol == kCocotteEndSymbol) break;
    if (outCount >= outLimit) ThrowBrokenData();
    ++outCount;
    *outPtr++ = static_cast<std::uint8_t>(symbol);
    GetFrequency(&model, symbol, &freq, &cumLow);
    DecodeUpdate(static_cast<std::uint32_t>(freq), static_cast<std::uint32_t>(cumLow), kFrequencyTotal);
    UpdateModel(&model, symbol);
  }

  // Applied exactly once per block, however the loop ended, and followed by
  // one normalisation.
  GetFrequency(&model, kCocotteEndSymbol, &freq, &cumLow);
  DecodeUpdate(static_cast<std::uint32_t>(freq), static_cast<std::uint32_t>(cumLow), kFrequencyTotal);
  Normalize();
  return outCount == outLimit;
}

namespace {

// symbolOf[v] = FindSymbol(model, v) for every value v of the total: one
// load instead of the search table and a binary search (3 to 8 dependent
// loads and branches per symbol). Rebuilt from cumFreq whenever a full
// rescale changes it (every 2000 symbols in steady state, 4096 stores).
// REQUIRES: cumFreq strictly increasing from 0 to kFrequencyTotal, as from
// the first full rescale on.
void BuildSymbolLookup(const FrequencyModel& model, std::uint16_t* symbolOf) {
  const std::uint16_t* cumFreq = model.cumFreq;
  for (std::int32_t symbol = 0; symbol < model.symbols; ++symbol) {
    for (std::int32_t value = cumFreq[symbol]; value < cumFreq[symbol + 1]; ++value) {
      symbolOf[value] = static_cast<std::uint16_t>(symbol);
    }
  }
}

// The search table from symbolOf: entry j is the smallest symbol whose
// interval meets the slice from j << searchShift on, which (the intervals
// ascend and none is empty) is the symbol of the slice's first value. The
// same entries BuildSearchTable writes, in 128 loads: with it, a full
// rescale of the fast path costs 3.2 rather than 10.3 thousand instructions
// besides the symbolOf rebuild (callgrind).
void SearchTableFromLookup(FrequencyModel& model, const std::uint16_t* symbolOf) {
  for (std::int32_t j = 0; j < kSearchTableEntries - 1; ++j) {
    model.searchTable[j] = symbolOf[j << model.searchShift];
  }
}

}  // namespace

bool CocotteDecoder::DecodeSymbols(std::uint8_t* out, const std::uint8_t* in, std::int32_t symbolLimit,
                                   std::int32_t payloadSize) {
  return DecodeSymbolsFast<false>(out, in, symbolLimit, payloadSize);
}

template <bool MoveToFront>
bool CocotteDecoder::DecodeSymbolsFast(std::uint8_t* out, const std::uint8_t* in, std::int32_t symbolLimit,
                                       std::int32_t payloadSize, InverseWalk* walk) {
  outCount = 0;
  inCount = 0;
  inPtr = in;
  outPtr = out;
  inSize = payloadSize;
  outLimit = symbolLimit;
  StartDecoding();

  assert(model.symbols == kCocotteSymbols && model.searchShift == kCocotteLgTotal - 7);
  std::uint16_t symbolOf[kFrequencyTotal];
  BuildSymbolLookup(model, symbolOf);

  // The registers and counters live in locals for the loop (the symbol
  // stores through a byte pointer would otherwise make the compiler reload
  // every member after each one) and go back to the members before any
  // throw and after the loop, so that the members end as DecodeSymbolsPlain
  // leaves them. With the lookup table and the division skipped for symbol
  // 0: 61 -> 92 MB/s of symbols on a text block, 39 -> 73 on a binary one
  // (bench/stage_bench, BM_RangeDecode*).
  std::uint32_t lowNow = low;
  std::uint32_t rangeNow = range;
  std::uint32_t scaleNow = scale;
  std::uint32_t lastNow = lastByte;
  const std::uint8_t* inNow = inPtr;
  std::uint8_t* outNow = outPtr;
  std::int32_t inLeft = inSize - inCount;
  std::int32_t outLeft = outLimit - outCount;
  const std::uint16_t* const cumFreq = model.cumFreq;  // not moved by a rescale
  std::uint16_t* const newFreq = model.newFreq;
  std::int32_t left = model.left;
  std::int32_t increment = model.increment;
  std::uint64_t front = 0;
  std::uint64_t back = 0;
  if constexpr (MoveToFront) {
    std::memcpy(&front, mtfTable, 8);
    std::memcpy(&back, mtfTable + 8, 8);
  }
  // The walk of the previous block's inverse transform, in locals too.
  const std::uint32_t* walkPair = nullptr;
  std::uint32_t walkIndex = 0;
  std::uint8_t* walkOut = nullptr;
  std::int32_t walkPairs = 0;
  if (walk != nullptr) {
    walkPair = walk->pair;
    walkIndex = walk->index;
    walkOut = walk->out;
    walkPairs = walk->pairsLeft;
  }
  auto store = [&] {
    if constexpr (MoveToFront) {
      std::memcpy(mtfTable, &front, 8);
      std::memcpy(mtfTable + 8, &back, 8);
    }
    if (walk != nullptr) {
      walk->index = walkIndex;
      walk->out = walkOut;
      walk->pairsLeft = walkPairs;
    }
    low = lowNow;
    range = rangeNow;
    scale = scaleNow;
    lastByte = static_cast<std::uint8_t>(lastNow);
    inPtr = inNow;
    inCount = inSize - inLeft;
    outPtr = outNow;
    outCount = outLimit - outLeft;
    model.left = left;
    model.increment = increment;
  };

  // Takes the next symbol's place in the block; a symbol beyond symbolLimit
  // throws, with nothing stored.
  auto claimOutput = [&] {
    if (outLeft == 0) {
      store();
      ThrowBrokenData();
    }
    --outLeft;
  };

  while (inLeft > 0) {
    if (walkPairs > 0) {
      const std::uint32_t entry = walkPair[walkIndex];
      walkOut[0] = static_cast<std::uint8_t>(entry);
      walkOut[1] = static_cast<std::uint8_t>(entry >> 8);
      walkOut += 2;
      walkIndex = entry >> 16;
      --walkPairs;
    }
    while (rangeNow <= kNormalizeBound) {
      lowNow = (lowNow << 8) | ((lastNow << 7) & 0xFF);
      if (inLeft == 0) {  // where ReadByte throws, low already shifted
        store();
        ThrowBrokenData();
      }
      lastNow = *inNow++;
      --inLeft;
      lowNow |= lastNow >> 1;
      rangeNow <<= 8;
    }
    scaleNow = rangeNow >> kFrequencyShift;  // at least 2^11: no division by zero
    // For a whole number c, c <= low / scale exactly when c * scale <= low,
    // so symbol 0 (the most frequent after move-to-front, about half of all
    // symbols) is known from one multiplication. The 32-bit division it
    // saves was 28 % of the decoding time (perf, coded corpus). The product
    // cannot wrap: cumFreq[1] < 4096 and scale < 2^20.
    const std::uint32_t zeroTop = scaleNow * cumFreq[1];
    std::uint32_t symbol;
    if (lowNow < zeroTop) {
      // Symbol 0 in full: its interval starts at 0, so low stays, and
      // cumFreq[1] < the total, so the range becomes zeroTop; move-to-front
      // of position 0 outputs the front byte and leaves the table as it is.
      symbol = 0;
      claimOutput();
      if constexpr (MoveToFront) {
        *outNow++ = static_cast<std::uint8_t>(front);
      } else {
        *outNow++ = 0;
      }
      rangeNow = zeroTop;
    } else {
      std::uint32_t value = lowNow / scaleNow;
      if ((value >> kFrequencyShift) != 0) value = kFrequencyTotal - 1;
      symbol = symbolOf[value];
      if (symbol == kCocotteEndSymbol) break;
      claimOutput();
      if constexpr (MoveToFront) {
        // The move-to-front chain does not wait on the range decoder's, so
        // the processor overlaps the two.
        *outNow++ = MtfStep(symbol, front, back, mtfTable);
      } else {
        *outNow++ = static_cast<std::uint8_t>(symbol);
      }
      const std::uint32_t cumLow = cumFreq[symbol];
      const std::uint32_t freq = cumFreq[symbol + 1] - cumLow;
      const std::uint32_t below = scaleNow * cumLow;
      lowNow -= below;
      rangeNow = cumLow + freq < kFrequencyTotal ? scaleNow * freq : rangeNow - below;
    }

    if (left <= 0) {
      model.left = left;
      model.increment = increment;
      if (RescaleModelCounts(&model)) {
        BuildSymbolLookup(model, symbolOf);
        SearchTableFromLookup(model, symbolOf);
      }
      left = model.left;
      increment = model.increment;
    }
    --left;
    newFreq[symbol] = static_cast<std::uint16_t>(newFreq[symbol] + increment);
  }
  store();

  std::int32_t freq = 0;
  std::int32_t cumLow = 0;
  GetFrequency(&model, kCocotteEndSymbol, &freq, &cumLow);
  DecodeUpdate(static_cast<std::uint32_t>(freq), static_cast<std::uint32_t>(cumLow), kFrequencyTotal);
  Normalize();
  return outCount == outLimit;
}

// Both passes are used outside this file: the fused one by Decode's block
// loop, the other by DecodeSymbols and, on a big-endian machine, by Decode.
template bool CocotteDecoder::DecodeSymbolsFast<true>(std::uint8_t* out, const std::uint8_t* in,
                                                      std::int32_t symbolLimit, std::int32_t payloadSize,
                                                      InverseWalk* walk);
template bool CocotteDecoder::DecodeSymbolsFast<false>(std::uint8_t* out, const std::uint8_t* in,
                                                       std::int32_t symbolLimit, std::int32_t payloadSize,
                                                       InverseWalk* walk);
