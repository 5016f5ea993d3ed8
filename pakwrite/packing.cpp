#include "packing.h"

#include "cocotte_encoder.h"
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
    if (method == "cocotte" || packed.size() < entry.packed.size()) {
      entry.method = MethodCocotte;
      entry.packed = std::move(packed);
    }
  }
  if (method == "auto" && entry.packed.size() >= data.size()) {
    entry.method = MethodNone;
    entry.packed.assign(data.begin(), data.end());
  }
}
