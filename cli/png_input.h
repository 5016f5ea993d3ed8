// Reading PNG images (libpng) for the way back to WBM: an indexed PNG as
// its palette indices exactly (any bit depth), any other as 8-bit RGBA.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct PngColor {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const PngColor&) const = default;
};

struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool indexed = false;
  // indexed: one index per pixel, top row first; the palette (1 to 256
  // entries) and its opacity per entry (tRNS; 255 where none is given).
  std::vector<std::uint8_t> indices;
  std::vector<PngColor> palette;
  std::vector<std::uint8_t> paletteAlpha;
  // otherwise: red, green, blue, alpha per pixel, top row first.
  std::vector<std::uint8_t> rgba;
};

// True when bytes start with the PNG signature.
bool IsPng(std::span<const std::uint8_t> bytes);

// Decodes a whole PNG; false with error set (libpng's words) when it is not
// a PNG or is broken. Interlaced images are read whole; 16-bit samples are
// cut to their high 8 bits; grey becomes RGB.
bool DecodePng(std::span<const std::uint8_t> bytes, PngImage& image, std::string& error);
