// Edited pictures back into WBM images and into the archive: pak image from
// PNGs of every kind, and repack of what extract --images png wrote, read
// back through wbmread.spi as a host reads it.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_tree.h"
#include "host.h"
#include "wbmread_fixture.h"

namespace fs = std::filesystem;

namespace {

// A PNG as the test writes it: samples are one byte each before packing
// (indices for colour type 3, grey or RGB(A) samples otherwise).
struct TestPng {
  std::uint32_t width = 0, height = 0;
  int colorType = PNG_COLOR_TYPE_PALETTE;
  int bitDepth = 8;
  std::vector<png_color> palette;
  std::vector<std::uint8_t> alpha;    // tRNS for the palette
  std::vector<std::uint8_t> samples;  // channels per pixel x width x height
};

int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    default: return 1;
  }
}

// libpng reports errors by longjmp: nothing with a destructor lives here.
bool WritePngFile(std::FILE* file, const TestPng& image, std::vector<std::uint8_t>& packedRows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, image.bitDepth, image.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  if (!image.alpha.empty()) png_set_tRNS(png, info, image.alpha.data(), static_cast<int>(image.alpha.size()), nullptr);
  png_write_info(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  const std::size_t samplesPerRow = std::size_t{image.width} * Channels(image.colorType);
  for (std::uint32_t row = 0; row < image.height; ++row) {
    // Packs samples of fewer than 8 bits, high bits first, as PNG stores them.
    std::uint8_t* out = packedRows.data() + row * rowBytes;
    for (std::size_t i = 0; i < samplesPerRow; ++i) {
      const std::uint8_t sample = image.samples[row * samplesPerRow + i];
      if (image.bitDepth == 8) {
        out[i] = sample;
      } else {
        const std::size_t perByte = 8 / static_cast<std::size_t>(image.bitDepth);
        const int shift = 8 - image.bitDepth * static_cast<int>(i % perByte + 1);
        out[i / perByte] = static_cast<std::uint8_t>(out[i / perByte] | (sample << shift));
      }
    }
    png_write_row(png, out);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void WritePng(const std::string& path, const TestPng& image) {
  std::vector<std::uint8_t> rows(std::size_t{image.height} * (image.width * Channels(image.colorType) * 2 + 8), 0);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  const bool written = WritePngFile(file, image, rows);
  std::fclose(file);
  ASSERT_TRUE(written) << path;
}

// The pixels of a WBM file (after its 12-byte header).
std::vector<std::uint8_t> WbmPixels(const std::string& bytes) {
  return bytes.size() < 12 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(bytes.begin() + 12, bytes.end());
}

std::vector<png_color> Palette(std::size_t count) {
  std::vector<png_color> palette;
  for (std::size_t n = 0; n < count; ++n) palette.push_back({TableRed(n), TableGreen(n), TableBlue(n)});
  return palette;
}

TEST(PakImageFromPng, IndicesColoursAndRefusals) {
  const std::string folder = TestFolder("PakImageFromPng");
  // WBM -> PNG -> WBM: byte-identical with --like.
  std::vector<std::uint8_t> original = WbmBytes(5, 3, 0xA1B2C3D4);
  WriteFileBytes(folder + "/A.WBM", original);
  WriteFileBytes(folder + "/A.act", ColorTable(768));
  ASSERT_EQ(RunPak("image -q " + folder + "/A.WBM").status, 0);
  ASSERT_EQ(RunPak("image " + folder + "/A.png -o " + folder + "/back.WBM --like " + folder + "/A.WBM --act " + folder +
                   "/back.act")
                .status,
            0);
  EXPECT_TRUE(ReadFileBytes(folder + "/back.WBM") == original);
  EXPECT_TRUE(ReadFileBytes(folder + "/back.act") == ColorTable(768));
  ASSERT_EQ(RunPak("image " + folder + "/A.png -o " + folder + "/plain.WBM").status, 0);
  const std::vector<std::uint8_t> plain = ReadFileBytes(folder + "/plain.WBM");
  EXPECT_EQ(std::vector<std::uint8_t>(plain.begin() + 8, plain.begin() + 12), std::vector<std::uint8_t>(4, 0));

  // Indexed PNGs of every bit depth keep their indices; --act writes the
  // palette, entries past it zero.
  for (const int depth : {1, 2, 4, 8}) {
    SCOPED_TRACE(depth);
    TestPng png;
    png.width = 7;
    png.height = 3;
    png.bitDepth = depth;
    const std::size_t colors = depth == 8 ? 200 : std::size_t{1} << depth;
    png.palette = Palette(colors);
    for (std::size_t i = 0; i < 21; ++i) png.samples.push_back(static_cast<std::uint8_t>((i * 5) % colors));
    const std::string stem = folder + "/d" + std::to_string(depth);
    WritePng(stem + ".png", png);
    ASSERT_EQ(RunPak("image " + stem + ".png --act " + stem + ".act").status, 0);  // beside it: d1.wbm
    EXPECT_EQ(WbmPixels(Slurp(stem + ".wbm")), png.samples);
    std::vector<std::uint8_t> table = ColorTable(3 * colors);
    table.resize(768, 0);
    EXPECT_TRUE(ReadFileBytes(stem + ".act") == table);
  }

  // Truecolour and grey PNGs map onto --palette: each pixel to the first
  // entry of exactly its colour; a colour the table lacks is refused with
  // the pixel named, unless --quantize.
  std::vector<std::uint8_t> table = ColorTable(768);
  table[3 * 9] = TableRed(4), table[3 * 9 + 1] = TableGreen(4), table[3 * 9 + 2] = TableBlue(4);  // entry 9 = entry 4
  WriteFileBytes(folder + "/T.act", table);
  TestPng rgb;
  rgb.width = 3;
  rgb.height = 2;
  rgb.colorType = PNG_COLOR_TYPE_RGB;
  for (const std::size_t n : {4, 4, 0, 255, 17, 4}) {  // entry 4's colour is entry 9's too: 4 wins
    rgb.samples.insert(rgb.samples.end(), {TableRed(n), TableGreen(n), TableBlue(n)});
  }
  WritePng(folder + "/rgb.png", rgb);
  ASSERT_EQ(RunPak("image " + folder + "/rgb.png --palette " + folder + "/T.act").status, 0);
  EXPECT_EQ(WbmPixels(Slurp(folder + "/rgb.wbm")), (std::vector<std::uint8_t>{4, 4, 0, 255, 17, 4}));

  rgb.samples[3 * 4] ^= 1;  // pixel (1, 1) now has a colour the table lacks
  WritePng(folder + "/off.png", rgb);
  const PakRun refused = RunPak("image " + folder + "/off.png --palette " + folder + "/T.act");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("the pixel at 1, 1 has the colour #"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(folder + "/off.wbm"));
  EXPECT_EQ(RunPak("image " + folder + "/off.png").status, 2);  // no palette: nothing to map onto
  ASSERT_EQ(RunPak("image --quantize " + folder + "/off.png --palette " + folder + "/T.act").status, 0) ;
  EXPECT_EQ(WbmPixels(Slurp(folder + "/off.wbm")), (std::vector<std::uint8_t>{4, 4, 0, 255, 17, 4}));

  TestPng grey;
  grey.width = 4;
  grey.height = 1;
  grey.colorType = PNG_COLOR_TYPE_GRAY;
  grey.samples = {0, 7, 128, 255};
  WritePng(folder + "/grey.png", grey);
  std::vector<std::uint8_t> ramp;
  for (int n = 0; n < 256; ++n) ramp.insert(ramp.end(), 3, static_cast<std::uint8_t>(n));
  WriteFileBytes(folder + "/grey.act", ramp);
  ASSERT_EQ(RunPak("image " + folder + "/grey.png --palette " + folder + "/grey.act").status, 0);
  EXPECT_EQ(WbmPixels(Slurp(folder + "/grey.wbm")), grey.samples);

  // WBM has no transparency: said, and the colours taken as they are.
  TestPng clear;
  clear.width = 2;
  clear.height = 1;
  clear.palette = Palette(2);
  clear.alpha = {255, 0};
  clear.samples = {0, 1};
  WritePng(folder + "/clear.png", clear);
  const PakRun seeThrough = RunPak("image " + folder + "/clear.png");
  EXPECT_EQ(seeThrough.status, 1);
  EXPECT_NE(seeThrough.err.find("1 pixels are not fully opaque (the first at 1, 0)"), std::string::npos)
      << seeThrough.err;
  EXPECT_EQ(WbmPixels(Slurp(folder + "/clear.wbm")), clear.samples);
}

using GetPictureFn = std::int32_t(SPI_CALL*)(const char*, std::int32_t, std::uint32_t, HostBlock*, HostBlock*,
                                             ProgressCallback, std::int32_t);

// The translator's image round trip: extract --images png, edit pixels of
// the PNG, repack; the plug-in shows exactly the edited indices, and every
// other entry keeps its packed bytes.
TEST(PakImageRoundTrip, EditedPngsGoBackIntoTheArchive) {
  const std::string folder = TestFolder("PakImageRoundTrip");
  PakBuilder builder(3);
  builder.Add({.name = "CG\\TITLE", .extension = "WBM", .data = WbmBytes(6, 4, 0x11223344)});
  builder.Add({.name = "CG\\TITLE", .extension = "ACT", .data = ColorTable(768)});
  builder.Add({.name = "TEXT", .extension = "TXT", .data = Bytes("text")});
  const std::string a = folder + "/A.pak";
  WriteFileBytes(a, builder.Build());
  const std::string d = folder + "/D";
  ASSERT_EQ(RunPak("x -q --images png " + a + " -o " + d).status, 0);
  ASSERT_TRUE(fs::exists(d + "/CG/TITLE.png"));
  // Converted back by hand, the PNG goes to the WBM file beside it, in the
  // case its name has there, never to a second file differing in case.
  EXPECT_EQ(RunPak("image " + d + "/CG/TITLE.png").status, 1);
  EXPECT_FALSE(fs::exists(d + "/CG/TITLE.wbm"));

  // The edit, as an image editor saves it: an indexed PNG with the same
  // palette and two pixels changed.
  TestPng edited;
  edited.width = 6;
  edited.height = 4;
  edited.palette = Palette(256);
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t column = 0; column < 6; ++column) edited.samples.push_back(PixelAt(column, row));
  }
  edited.samples[0] = 200;
  edited.samples[23] = 3;
  WritePng(d + "/CG/TITLE.png", edited);
  const PakRun repack = RunPak("repack " + a + " " + d + " -o " + folder + "/B.pak");
  ASSERT_EQ(repack.status, 0) << repack.err;
  EXPECT_EQ(repack.out, "changed CG/TITLE.WBM (from CG/TITLE.png)\n");

  const std::string wbm = RunPak("cat " + folder + "/B.pak 'CG\\TITLE.WBM'").out;
  EXPECT_EQ(wbm.substr(8, 4), "\x44\x33\x22\x11");  // header bytes 8 to 11 kept
  Module module(WBMREAD_MODULE);
  ASSERT_TRUE(module.Loaded());
  const auto getPicture = module.Get<GetPictureFn>("GetPicture");
  HostBlock info = nullptr, pixels = nullptr;
  ASSERT_EQ(getPicture(wbm.data(), static_cast<std::int32_t>(wbm.size()), 1, &info, &pixels, nullptr, 0), 0);
  const auto* block = static_cast<const std::uint8_t*>(pixels);
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t column = 0; column < 6; ++column) {
      // The block holds rows bottom-up, 8 bytes apart (6 rounded up to 4s).
      EXPECT_EQ(block[(3 - row) * 8 + column], edited.samples[row * 6 + column]) << row << ", " << column;
    }
  }
  module.Free(info);
  module.Free(pixels);
  auto packedBefore = PackedByName(a), packedAfter = PackedByName(folder + "/B.pak");
  packedBefore.erase("CG\\TITLE.WBM");
  packedAfter.erase("CG\\TITLE.WBM");
  EXPECT_EQ(packedAfter, packedBefore);

  // Without the record extract kept, an untouched PNG is told by its
  // pixels and palette: a byte copy.
  const std::string untouched = folder + "/U";
  ASSERT_EQ(RunPak("x -q --images png " + a + " -o " + untouched).status, 0);
  fs::remove(untouched + "/.pak-manifest");
  ASSERT_EQ(RunPak("repack " + a + " " + untouched + " -o " + folder + "/U.pak").status, 0);
  EXPECT_TRUE(ReadFileBytes(folder + "/U.pak") == ReadFileBytes(a));

  // A palette edited along: refused, unless --update-palette, which writes
  // it into the colour table's entry.
  edited.palette[7] = {1, 2, 3};
  WritePng(d + "/CG/TITLE.png", edited);
  const PakRun refused = RunPak("repack " + a + " " + d + " -o " + folder + "/C.pak");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("its palette differs from the colour table it was made with (the entry CG\\TITLE.ACT)"),
            std::string::npos)
      << refused.err;
  const PakRun updated = RunPak("repack --update-palette " + a + " " + d + " -o " + folder + "/C.pak");
  ASSERT_EQ(updated.status, 0) << updated.err;
  const std::string act = RunPak("cat " + folder + "/C.pak 'CG\\TITLE.ACT'").out;
  EXPECT_EQ(act.substr(21, 3), "\x01\x02\x03");

  // The PNG and the WBM both edited: refused, both named.
  Put(d + "/CG/TITLE.WBM", Slurp(d + "/CG/TITLE.WBM") + "x");
  const PakRun both = RunPak("repack --update-palette " + a + " " + d + " -o " + folder + "/E.pak");
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("CG/TITLE.png: edited, and so is"), std::string::npos) << both.err;
  EXPECT_FALSE(fs::exists(folder + "/E.pak"));
}

}  // namespace
