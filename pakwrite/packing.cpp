/*
 * Maps method codes to names, packs one entry's bytes by a named method, and turns Unix seconds
 * into the stored time the core reads back. Pack with "auto" encodes with Mariel, then Cocotte,
 * keeps the smaller, and stores the bytes as they are when neither shrinks them.
 */
#include "packing.h"

#include "cocotte_encoder.h"
#include "listing.h"
#include "main.h"
#include "mariel_encoder.h"

std::optional<std::string> PackMethodName(std::uint8_t method) {
  switch (method) {
    case MethodNone: return "none";
    case MethodMariel: return "mariel";
    case MethodCocotte: return "cocotte";
    case MethodNotCode: return "notcode";
    default: return std::nullopt;
  }
}

void Pack(std::span<const std::uint8_t> data, const std::string& method, int level, PakWriteEntry& entry) {
  entry.unpackedSize = static_cast<std::uint32_t>(data.size());
  if (method == "none" || method == "notcode") {
    entry.method = method == "none" ? MethodNone : MethodNotCode;
    entry.packed.assign(data.begin(), data.end());
    if (entry.method == MethodNotCode) {
      // Each byte is stored complemented, so 0x0F is written as 0xF0.
      for (std::uint8_t& byte : entry.packed) byte = static_cast<std::uint8_t>(~byte);
    }
    return;
  }
  entry.packed.clear();
  if (method == "mariel" || method == "auto") {
    MarielEncodeOptions mariel;
    mariel.level = level;
    entry.method = MethodMariel;
    entry.packed = EncodeMariel(data, mariel);
  }
  if (method == "cocotte" || method == "auto") {
    std::vector<std::uint8_t> packed = EncodeCocotte(data);
    // "cocotte" always keeps this result; under "auto" only a strictly smaller one replaces
    // Mariel's, so a tie keeps Mariel.
    if (method == "cocotte" || packed.size() < entry.packed.size()) {
      entry.method = MethodCocotte;
      entry.packed = std::move(packed);
    }
  }
  // For example, 100 input bytes packing to 100 or more are stored raw.
  if (method == "auto" && entry.packed.size() >= data.size()) {
    entry.method = MethodNone;
    entry.packed.assign(data.begin(), data.end());
  }
}

std::uint64_t StoredTimeOf(std::int64_t seconds) {
  // The offset the core applies, found by reading 2000-01-01T00:00:00 (the
  // ticks since 1601 of that calendar time, 946,684,800 seconds after 1970)
  // as the core reads a stored time.
  constexpr std::int64_t kSeconds2000 = 946'684'800;
  // Ticks are 100-nanosecond units since 1601, which lies 11,644,473,600 seconds before 1970.
  constexpr std::uint64_t kTicks2000 = (kSeconds2000 + 11'644'473'600ULL) * 10'000'000ULL;
  const std::int32_t read = TimestampOf(static_cast<std::uint32_t>(kTicks2000), static_cast<std::uint32_t>(kTicks2000 >> 32));
  // A read of -1 gives no offset; a read of 946,688,400 gives offsetWest 3600.
  const std::int64_t offsetWest = read == -1 ? 0 : read - kSeconds2000;
  return FileTimeOfLocal(seconds, offsetWest);
}
