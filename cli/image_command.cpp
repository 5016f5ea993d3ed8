// pak image: a WBM image to an 8-bit indexed PNG (or to the plug-in's own
// bitmap as a .bmp file), and back: a PNG to a WBM image, by the input's
// type. Every output is written like extract's files (safe_output.h).
#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <iostream>
#include <string>
#include <vector>

#include "bytes.h"
#include "command.h"
#include "paths.h"
#include "safe_input.h"
#include "safe_output.h"
#include "png_input.h"
#include "png_output.h"
#include "wbm_from_png.h"
#include "wbm.h"

// The .bmp file holds the host blocks as they lie in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

struct ImageOptions {
  std::vector<std::string> images;
  std::string image;  // the one being converted
  std::string output;
  std::string palette;
  std::string act;   // PNG to WBM: also write the PNG's palette as a colour table
  std::string like;  // PNG to WBM: header bytes 8 to 11 from this WBM image
  std::uint64_t offset = 0;
  bool force = false;
  bool keep = false;
  bool quiet = false;
  bool quantize = false;
  bool dither = false;
};

//   BITMAPFILEHEADER (14 bytes)
//   +0  type     "BM"
//   +2  size     uint32: whole file
//   +6  reserved 2 x uint16, 0
//   +10 offBits  uint32: where the pixel block starts
constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kFileSizeOffset = 2;
constexpr std::size_t kPixelOffsetOffset = 10;

bool EndsWithBmp(const std::string& path) {
  std::string lower = ExtensionOf(path);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".bmp";
}

// The first 768 bytes of path, opened as a regular file only (a FIFO would
// block); false with a message when there are fewer or it cannot be read.
bool ReadColorTable(const std::string& path, std::uint8_t (&table)[kColorTableBytes], std::string& error) {
  InputFile file;
  if (!file.Open(path, true, error)) return false;
  const std::size_t got = file.ReadAt(0, table);
  if (got != sizeof table) {
    error = "holds " + std::to_string(got) + " bytes; a colour table needs 768";
    return false;
  }
  return true;
}

// The colours for the image: from --palette, or from the first "*.act" in
// the image's folder as the plug-in finds it (a bare name's folder is the
// current one), else the grey ramp. Says on stderr which it used.
bool LoadColors(const ImageOptions& options, RGBQUAD (&colors)[kPaletteEntries]) {
  std::uint8_t table[kColorTableBytes];
  std::string error;
  if (!options.palette.empty()) {
    if (!ReadColorTable(options.palette, table, error)) {
      Fail(options.palette, error, kExitData);
      return false;
    }
    FillColorsFromTable(table, colors);
    return true;
  }
  std::string folder = ParentOfPath(options.image);
  if (folder.empty()) folder = ".";
  const std::optional<std::string> path = FindColorTable(folder);
  if (!path) {
    if (!options.quiet) {
      std::cerr << "pak: " << options.image << ": no .act colour table in " << JoinPath(folder, "")
                << "; used the grey ramp\n";
    }
    FillGreyRamp(colors);
    return true;
  }
  if (!ReadColorTable(*path, table, error)) {
    std::cerr << "pak: " << options.image << ": " << *path << " " << error << "; used the grey ramp\n";
    FillGreyRamp(colors);
    return true;
  }
  if (!options.quiet) std::cerr << "pak: " << options.image << ": colours from " << *path << "\n";
  FillColorsFromTable(table, colors);
  return true;
}

// The 14-byte file header, then the bitmap-information block and the pixel
// block exactly as the plug-in builds them for the host.
std::vector<std::uint8_t> BmpBytes(const WbmImage& image, const RGBQUAD (&colors)[kPaletteEntries]) {
  BitmapInfo256 bitmap;
  std::memset(&bitmap, 0, sizeof bitmap);
  FillBitmapInfoHeader(bitmap.header, image.header);
  std::memcpy(bitmap.colors, colors, sizeof bitmap.colors);
  const std::uint32_t stride = StrideOf(image.header.width);
  // At most 14 + 1064 + 65536 x 65535: below 2^32.
  const std::size_t pixelOffset = kFileHeaderBytes + sizeof bitmap;
  std::vector<std::uint8_t> bytes(pixelOffset + std::size_t{stride} * image.header.height, 0);
  bytes[0] = 'B';
  bytes[1] = 'M';
  WriteLe32(bytes.data() + kFileSizeOffset, static_cast<std::uint32_t>(bytes.size()));
  WriteLe32(bytes.data() + kPixelOffsetOffset, static_cast<std::uint32_t>(pixelOffset));
  std::memcpy(bytes.data() + kFileHeaderBytes, &bitmap, sizeof bitmap);
  CopyRowsBottomUp(bytes.data() + pixelOffset, image.pixels.data(), stride, image.header.width, image.header.height);
  return bytes;
}

// The status for an output path where a file stands and is not to be
// replaced: 0 with -k (kept silently), 1 without -f (skipped, said). None
// when path may be written (a link there is left to the writer, which
// refuses it).
std::optional<int> KeptOutput(const ImageOptions& options, const std::string& path) {
  const FileKind kind = StatPath(path, false).kind;
  if (kind == FileKind::Missing || kind == FileKind::Link || options.force) return std::nullopt;
  if (options.keep) return kExitOk;
  return Fail(path, "exists (use -f to overwrite, -k to keep it silently)", kExitWarnings);
}

// Writes bytes as the file path with the -f/-k rules: the status (0, 1 for
// a file skipped, 2 for an error) after saying what happened.
int WriteOutput(const ImageOptions& options, const std::string& path, std::span<const std::uint8_t> bytes) {
  if (const std::optional<int> kept = KeptOutput(options, path)) return *kept;
  std::string error;
  if (!WriteFileAtomically(path, bytes, options.force, error)) {
    const bool skipped = error.starts_with("exists") || error.starts_with("a symbolic link");
    return Fail(path, error, skipped ? kExitWarnings : kExitData);
  }
  return kExitOk;
}

// A PNG to a WBM image (and, with --act, its palette to a colour table).
int RunPng(const ImageOptions& options, std::span<const std::uint8_t> bytes) {
  PngImage png;
  std::string error, warning;
  if (!DecodePng(bytes, png, error)) return Fail(options.image, error, kExitData);
  WbmFromPngOptions convert;
  convert.quantize = options.quantize;
  convert.dither = options.dither;
  if (!options.palette.empty()) {
    std::uint8_t table[kColorTableBytes];
    if (!ReadColorTable(options.palette, table, error)) return Fail(options.palette, error, kExitData);
    convert.table.emplace();
    std::copy(std::begin(table), std::end(table), convert.table->begin());
  } else if (options.quantize) {
    return Fail(options.image, "--quantize needs the colour table to map onto (--palette FILE.act)", kExitUsage);
  }
  if (!options.like.empty()) {
    InputFile like;
    std::uint8_t header[kWbmHeaderBytes];
    if (!like.Open(options.like, true, error) || like.ReadAt(0, header) != sizeof header ||
        ReadLe32(header) != kWbmMagic) {
      return Fail(options.like, error.empty() ? "not a WBM image" : error, kExitData);
    }
    std::copy(header + 8, header + 12, convert.headerTail.begin());
  }
  std::vector<std::uint8_t> wbm;
  if (!WbmFromPng(png, convert, wbm, warning, error)) return Fail(options.image, error, kExitData);
  int status = kExitOk;
  if (!warning.empty()) {
    std::cerr << "pak: " << options.image << ": " << warning << "\n";
    status = kExitWarnings;
  }
  if (!options.act.empty()) {
    if (!png.indexed) return Fail(options.image, "--act: the PNG has no palette of its own", kExitUsage);
    const ColorTable table = TableOfPalette(png);
    status = std::max(status, WriteOutput(options, options.act, table));
  }
  return std::max(status, WriteOutput(options, options.output, wbm));
}

int RunImage(const ImageOptions& options) {
  InputFile file;
  std::string error;
  if (!file.Open(options.image, true, error)) return Fail(options.image, error, kExitData);
  if (options.offset > file.Size()) {
    return Fail(options.image, "offset " + std::to_string(options.offset) + " lies beyond the end of the file",
                kExitData);
  }
  // An image never needs more than 12 + 65535 x 65535 bytes: below 2^32.
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::uint64_t>(file.Size() - options.offset, kWbmHeaderBytes + 65535ull * 65535ull)));
  if (file.ReadAt(options.offset, bytes) != bytes.size()) {
    return Fail(options.image, "read error: the file ended early (cut short while being read?)", kExitData);
  }
  if (const PathStatus output = StatPath(options.output, true);
      output.kind != FileKind::Missing && output.identity == file.Identity()) {
    return Fail(options.output, "would overwrite the image itself", kExitUsage);
  }
  if (IsPng(bytes)) return RunPng(options, bytes);
  const InputSource input{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
  WbmImage image;
  const ResultCode result = ReadWbmImage(input, image);
  if (result == UnsupportedFormat) {
    return Fail(options.image, "neither a WBM image (no \"!WBM\" header) nor a PNG", kExitNotFormat);
  }
  if (result != Success) return Fail(options.image, "broken image: the file ends inside it", kExitData);

  const bool bmp = !options.output.empty() && EndsWithBmp(options.output);
  const std::string& output = options.output;
  if (!bmp && (image.header.width == 0 || image.header.height == 0)) {
    return Fail(options.image,
                "a PNG cannot hold an image of " + std::to_string(image.header.width) + " x " +
                    std::to_string(image.header.height) + " pixels; write a .bmp instead",
                kExitData);
  }
  // Before the work of encoding.
  if (const std::optional<int> kept = KeptOutput(options, output)) return *kept;

  RGBQUAD colors[kPaletteEntries];
  if (!LoadColors(options, colors)) return kExitData;

  std::vector<std::uint8_t> encoded;
  if (bmp) {
    encoded = BmpBytes(image, colors);
  } else if (!EncodePng(image, colors, encoded, error)) {
    return Fail(output, error, kExitData);
  }
  return WriteOutput(options, output, encoded);
}

// Each image in turn. -o is the output file when one image is given and
// -o does not name a folder (an existing one, or a path ending in '/');
// otherwise a folder (created) that receives STEM.png per image. Without
// -o each PNG lands beside its image. Two images whose outputs would be the
// same file: the later one is skipped with a warning (the same image named
// twice is converted once). The status is the worst of all.
int RunImages(const ImageOptions& given) {
  const std::string& target = given.output;
  const bool toFolder = !target.empty() && (given.images.size() > 1 || EndsWithSeparator(target) ||
                                            StatPath(target, true).kind == FileKind::Folder);
  if (toFolder) {
    std::string error;
    if (!OpenOutputFolder(target, error).IsOpen()) return Fail(target, error, kExitData);
  }
  int worst = kExitOk;
  std::map<std::string, std::string> outputs;  // output -> the image it is made of
  std::set<FileIdentity> seen;
  for (const std::string& image : given.images) {
    ImageOptions options = given;
    options.image = image;
    // The output's extension by the input's kind: .png for a WBM image,
    // .WBM (.wbm beside a lower-case .png) for a PNG.
    std::string extension = ".png";
    {
      InputFile probe;
      std::string ignored;
      std::uint8_t head[8] = {};
      if (probe.Open(image, true, ignored) && probe.ReadAt(given.offset, head) == sizeof head && IsPng(head)) {
        extension = ExtensionOf(image) == ".png" ? ".wbm" : ".WBM";
      }
    }
    if (toFolder || target.empty()) {
      const std::string base = toFolder ? JoinPath(target, LeafOfPath(image)) : image;
      options.output = WithExtension(base, extension);
      // An image already there under the other case of its extension is the
      // one this replaces (SCENE.png back into SCENE.WBM), not a second file
      // beside it whose name differs only in case.
      if (extension != ".png") {
        const std::string other = WithExtension(base, extension == ".wbm" ? ".WBM" : ".wbm");
        if (StatPath(options.output, false).kind == FileKind::Missing &&
            StatPath(other, false).kind != FileKind::Missing) {
          options.output = other;
        }
      }
    }
    if (const PathStatus status = StatPath(image, true);
        status.kind != FileKind::Missing && !seen.insert(status.identity).second) {
      continue;
    }
    const std::string key = PathKey(options.output);
    if (const auto [earlier, added] = outputs.emplace(key, image); !added) {
      std::cerr << "pak: skipped " << image << ": its output " << options.output << " is already "
                << earlier->second << "'s (convert them into different folders)\n";
      worst = std::max(worst, kExitWarnings);
      continue;
    }
    const int status = RunImage(options);
    if (status == kExitUsage) return status;
    worst = std::max(worst, status);
  }
  return worst;
}

}  // namespace

Command AddImageCommand(CLI::App& app) {
  auto options = std::make_shared<ImageOptions>();
  CLI::App* parser = app.add_subcommand(
      "image", "Convert WBM images to indexed PNGs (or one to a .bmp), and PNGs back to WBM images");
  parser->add_option("IMAGE", options->images, "WBM images or PNGs (the kind is read from each file)")->required();
  parser->add_option("-o,--output", options->output,
                     "Output folder, or with one image the output file (default: beside each image, .png); a "
                     "file name ending in .bmp writes the plug-in's bitmap");
  parser->add_option("--palette", options->palette,
                     "Colour table (first 768 bytes: red, green, blue per entry). WBM to PNG: the colours (default: "
                     "the first .act file in the image's folder, else a grey ramp); PNG to WBM: the table to map "
                     "the colours onto (needed for a PNG without a palette; an indexed PNG keeps its indices "
                     "without it)");
  parser->add_option("--act", options->act, "PNG to WBM: also write the PNG's palette as a 768-byte colour table");
  parser->add_option("--like", options->like,
                     "PNG to WBM: take header bytes 8 to 11 from this WBM image (for a byte-identical round trip)");
  parser->add_flag("--quantize", options->quantize,
                   "PNG to WBM: map every pixel to the nearest colour of --palette (libimagequant) instead of "
                   "refusing colours the table lacks");
  parser->add_flag("--dither", options->dither, "With --quantize: dither");
  AddOffsetOption(parser, options->offset);
  AddForceKeep(parser, options->force, options->keep, "Overwrite existing output files",
               "Keep existing output files silently");
  parser->add_flag("-q,--quiet", options->quiet, "Do not say where the colours came from");
  return {parser, [options] { return RunImages(*options); }};
}
