/*
 * Decodes a PNG held in memory with libpng into a PngImage. OnRead feeds libpng from the span in
 * ReadState. OnError copies libpng's message into the same state and longjmps back to the setjmp
 * in Decode. Decode reads the header and keeps the palette and tRNS opacity of an indexed image,
 * or has libpng expand any other image to 8-bit RGBA, then reads every row straight into the
 * image's vector. DecodePng checks the signature, resets the image and turns any failure into an
 * error string that carries libpng's message.
 */
#include "png_input.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

struct ReadState {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  // This default survives when libpng's structs cannot be created, since OnError is not reached
  // then.
  char message[256] = "libpng failed";
};

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  // snprintf cuts the message to 255 characters plus the terminator.
  std::snprintf(state->message, sizeof state->message, "%s", message);
  // png_longjmp does not return; control lands at the setjmp in Decode.
  png_longjmp(png, 1);
}

// Warnings are dropped; only errors stop the decode.
void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep data, png_size_t length) {
  // The state is found through the error pointer, because png_set_read_fn is given nullptr as its
  // own pointer.
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  // at never exceeds bytes.size(), so the subtraction cannot wrap; a short read ends in png_error
  // and so in OnError's longjmp.
  if (length > state->bytes.size() - state->at) png_error(png, "the file ends inside the image");
  std::memcpy(data, state->bytes.data() + state->at, length);
  state->at += length;
}

// Everything that libpng can leave by longjmp lives in image (owned by the
// caller) or is freed here; rows are pointers into image's vectors, sized
// before setjmp's frame reads them.
bool Decode(ReadState& state, PngImage& image, std::vector<png_bytep>& rows) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // A nonzero return means OnError jumped here; both structs are freed, and the partly filled
  // image is left to the caller.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, nullptr, OnRead);
  // A WBM holds at most 65,535 x 65,535 pixels; nothing larger is worth
  // the memory.
  png_set_user_limits(png, 65535, 65535);
  png_read_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  const int colorType = png_get_color_type(png, info);
  image.indexed = colorType == PNG_COLOR_TYPE_PALETTE;
  if (image.indexed) {
    png_colorp palette = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &palette, &count);
    for (int n = 0; n < count; ++n) image.palette.push_back({palette[n].red, palette[n].green, palette[n].blue});
    // Every entry starts opaque; tRNS values beyond the palette's count are ignored.
    image.paletteAlpha.assign(image.palette.size(), 255);
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) != 0 && alpha != nullptr) {
      for (int n = 0; n < alphaCount && n < count; ++n) image.paletteAlpha[static_cast<std::size_t>(n)] = alpha[n];
    }
    png_set_packing(png);  // 1, 2 and 4 bits: one index per byte, unchanged
  } else {
    png_set_expand(png);  // low-depth grey to 8 bits, tRNS to an alpha channel
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  // With this set, png_read_image reads every pass of an interlaced image itself.
  const int passes = png_set_interlace_handling(png);
  (void)passes;
  png_read_update_info(png, info);
  // The row size is taken after the transforms: an RGB image 10 pixels wide gives 40 bytes (alpha
  // added), and a 4-bit indexed one gives 10 (one index per byte).
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<std::uint8_t>& pixels = image.indexed ? image.indices : image.rgba;
  // The pixel buffer and the row pointers are sized before the rows are read, so libpng writes
  // into memory that the image already owns.
  pixels.resize(rowBytes * image.height);
  rows.resize(image.height);
  for (std::uint32_t row = 0; row < image.height; ++row) rows[row] = pixels.data() + row * rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

bool IsPng(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0;
}

bool DecodePng(std::span<const std::uint8_t> bytes, PngImage& image, std::string& error) {
  // Resetting first leaves nothing from an earlier decode in image after a failure.
  image = PngImage{};
  if (!IsPng(bytes)) {
    error = "not a PNG image";
    return false;
  }
  ReadState state;
  state.bytes = bytes;
  std::vector<png_bytep> rows;
  if (!Decode(state, image, rows)) {
    error = std::string("broken PNG: ") + state.message;
    return false;
  }
  // An indexed PNG without PLTE decodes, but its indices have no colours to refer to.
  if (image.indexed && image.palette.empty()) {
    error = "broken PNG: an indexed image without a palette";
    return false;
  }
  return true;
}
