// A WBM image made from a PNG: the way back for edited pictures.
//
// An indexed PNG keeps its palette indices exactly (whatever its bit
// depth), unless a colour table is given to map onto. Every other PNG (and
// an indexed one with a table) is mapped onto the table: each pixel to the
// first entry of exactly its colour; a colour the table lacks stops the
// conversion with the pixel named, unless quantize, which remaps every
// pixel onto the table with libimagequant (no dithering unless asked).
// WBM has no transparency: pixels that are not fully opaque are counted
// and said in a warning, their colours taken as they are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "png_input.h"

constexpr std::size_t kTableBytes = 768;
using ColorTable = std::array<std::uint8_t, kTableBytes>;

struct WbmFromPngOptions {
  std::optional<ColorTable> table;         // map colours onto this table
  bool quantize = false;
  bool dither = false;
  std::array<std::uint8_t, 4> headerTail{};  // bytes 8 to 11 of the header
};

// The WBM file's bytes; false with error set. warning, when not empty,
// says what was noticed but not refused (transparency).
bool WbmFromPng(const PngImage& png, const WbmFromPngOptions& options, std::vector<std::uint8_t>& wbm,
                std::string& warning, std::string& error);

// The PNG's palette as a 768-byte colour table, entries past it zero.
ColorTable TableOfPalette(const PngImage& png);
