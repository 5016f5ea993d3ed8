/*
 * Builds a WBM file's bytes from a decoded PNG: a header, then one colour-table index per pixel.
 * An indexed PNG without a table keeps its indices; otherwise every pixel's RGB value is looked up
 * exactly in a colour-to-first-entry map of the table, or, with quantize, remapped by
 * libimagequant with all 256 table colours fixed and its palette positions translated back through
 * the same map. RgbaOf gives every PNG one RGBA form, which the transparency count and the exact
 * lookup both read.
 */
#include "wbm_from_png.h"

#include <libimagequant.h>

#include <cstdio>
#include <memory>
#include <unordered_map>

#include "bytes.h"
#include "wbm.h"

namespace {

// Upper-case hex, e.g. (26, 43, 60) gives "#1A2B3C".
std::string ColorText(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", red, green, blue);
  return text;
}

// Packs RGB into 24 bits, e.g. (0x12, 0x34, 0x56) gives 0x123456; alpha is not part of the key.
std::uint32_t Key(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return (std::uint32_t{red} << 16) | (std::uint32_t{green} << 8) | blue;
}

// The first table entry of every colour the table holds.
std::unordered_map<std::uint32_t, std::uint8_t> FirstEntries(const ColorTable& table) {
  std::unordered_map<std::uint32_t, std::uint8_t> first;
  // The walk runs backwards, so earlier entries overwrite later ones: when entries 3 and 200 hold
  // the same colour, the map keeps 3.
  for (std::size_t n = 256; n-- > 0;) first[Key(table[3 * n], table[3 * n + 1], table[3 * n + 2])] = static_cast<std::uint8_t>(n);
  return first;
}

// The PNG's pixels as RGBA, whatever its kind.
std::vector<std::uint8_t> RgbaOf(const PngImage& png) {
  // A PNG that is not indexed hands over its own rgba unchanged.
  if (!png.indexed) return png.rgba;
  std::vector<std::uint8_t> rgba(png.indices.size() * 4);
  for (std::size_t i = 0; i < png.indices.size(); ++i) {
    const std::size_t n = png.indices[i];
    // An index past the palette reads as a default PngColor, and one past paletteAlpha as fully
    // opaque.
    const PngColor color = n < png.palette.size() ? png.palette[n] : PngColor{};
    rgba[4 * i] = color.red;
    rgba[4 * i + 1] = color.green;
    rgba[4 * i + 2] = color.blue;
    rgba[4 * i + 3] = n < png.paletteAlpha.size() ? png.paletteAlpha[n] : 255;
  }
  return rgba;
}

// One overload per libimagequant type, so each unique_ptr destroys its object with the matching
// function on every return path.
struct LiqDeleter {
  void operator()(liq_attr* attr) const { liq_attr_destroy(attr); }
  void operator()(liq_image* image) const { liq_image_destroy(image); }
  void operator()(liq_result* result) const { liq_result_destroy(result); }
};

bool Quantize(const PngImage& png, const std::vector<std::uint8_t>& rgba, const ColorTable& table, bool dither,
              std::uint8_t* pixels, std::string& error) {
  const std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
  if (!attr || liq_set_max_colors(attr.get(), 256) != LIQ_OK) {
    error = "libimagequant could not start";
    return false;
  }
  const std::unique_ptr<liq_image, LiqDeleter> image(liq_image_create_rgba(
      attr.get(), rgba.data(), static_cast<int>(png.width), static_cast<int>(png.height), 0));
  if (!image) {
    error = "libimagequant refused the image";
    return false;
  }
  // Every colour of the table, fixed: the result's palette is the table's
  // colours (in an order of its own, mapped back below).
  for (std::size_t n = 0; n < 256; ++n) {
    liq_image_add_fixed_color(image.get(), {table[3 * n], table[3 * n + 1], table[3 * n + 2], 255});
  }
  // raw passes to a unique_ptr only after quantizing succeeds.
  liq_result* raw = nullptr;
  if (liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK) {
    error = "libimagequant could not map the image onto the colour table";
    return false;
  }
  const std::unique_ptr<liq_result, LiqDeleter> result(raw);
  liq_set_dithering_level(result.get(), dither ? 1.0f : 0.0f);
  // Writes one byte per pixel, but as positions in the result's palette, not yet table entries.
  if (liq_write_remapped_image(result.get(), image.get(), pixels, std::size_t{png.width} * png.height) != LIQ_OK) {
    error = "libimagequant could not remap the image";
    return false;
  }
  const liq_palette* palette = liq_get_palette(result.get());
  const auto first = FirstEntries(table);
  // back maps a result-palette position to its table entry; positions past palette->count stay 0.
  std::uint8_t back[256] = {};
  for (unsigned j = 0; j < palette->count; ++j) {
    const liq_color& color = palette->entries[j];
    const auto found = first.find(Key(color.r, color.g, color.b));
    // The match is exact on RGB, so a palette colour that is not in the table fails the whole
    // conversion.
    if (found == first.end()) {
      error = "libimagequant chose a colour outside the table";
      return false;
    }
    back[j] = found->second;
  }
  // Rewrites the pixels in place from palette positions to table entries.
  for (std::size_t i = 0; i < std::size_t{png.width} * png.height; ++i) pixels[i] = back[pixels[i]];
  return true;
}

}  // namespace

// Entries past the PNG's palette stay 0, and palette entries beyond 256 are ignored.
ColorTable TableOfPalette(const PngImage& png) {
  ColorTable table{};
  for (std::size_t n = 0; n < png.palette.size() && n < 256; ++n) {
    table[3 * n] = png.palette[n].red;
    table[3 * n + 1] = png.palette[n].green;
    table[3 * n + 2] = png.palette[n].blue;
  }
  return table;
}

bool WbmFromPng(const PngImage& png, const WbmFromPngOptions& options, std::vector<std::uint8_t>& wbm,
                std::string& warning, std::string& error) {
  // Width and height are stored as 16 bits; this check keeps the casts below from truncating.
  if (png.width > 65535 || png.height > 65535) {
    error = "a WBM image holds at most 65,535 x 65,535 pixels";
    return false;
  }
  if (!png.indexed && !options.table) {
    error = "not an indexed PNG: give the colour table to map it onto (--palette FILE.act)";
    return false;
  }
  const std::size_t count = std::size_t{png.width} * png.height;
  // Header plus a zeroed pixel area; wbm is not resized afterwards, so pixels stays valid.
  wbm.assign(kWbmHeaderBytes + count, 0);
  WriteLe32(wbm.data(), kWbmMagic);
  WriteLe16(wbm.data() + kWbmWidthOffset, static_cast<std::uint16_t>(png.width));
  WriteLe16(wbm.data() + kWbmHeightOffset, static_cast<std::uint16_t>(png.height));
  // headerTail's four bytes fill offsets 8 to 11.
  std::copy(options.headerTail.begin(), options.headerTail.end(), wbm.begin() + 8);
  std::uint8_t* pixels = wbm.data() + kWbmHeaderBytes;

  const std::vector<std::uint8_t> rgba = RgbaOf(png);
  std::size_t seeThrough = 0, firstSeeThrough = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Counts every pixel that is not fully opaque and records the first one: with width 100, i =
    // 250 is reported as 50, 2.
    if (rgba[4 * i + 3] != 255 && seeThrough++ == 0) firstSeeThrough = i;
  }
  if (seeThrough != 0) {
    warning = std::to_string(seeThrough) + " pixels are not fully opaque (the first at " +
              std::to_string(firstSeeThrough % png.width) + ", " + std::to_string(firstSeeThrough / png.width) +
              "); WBM has no transparency: their colours are used as they are";
  }
  if (png.indexed && !options.table) {
    std::copy(png.indices.begin(), png.indices.end(), pixels);
    return true;
  }
  if (options.quantize) return Quantize(png, rgba, *options.table, options.dither, pixels, error);
  const auto first = FirstEntries(*options.table);
  for (std::size_t i = 0; i < count; ++i) {
    const auto found = first.find(Key(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]));
    // The first colour missing from the table stops the conversion; the pixels before it are
    // already written, but the result is false.
    if (found == first.end()) {
      error = "the pixel at " + std::to_string(i % png.width) + ", " + std::to_string(i / png.width) + " has the colour " +
              ColorText(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]) +
              ", which the colour table lacks (--quantize maps every pixel to the nearest colour of the table)";
      return false;
    }
    pixels[i] = found->second;
  }
  return true;
}
