// code_page.h on POSIX systems: iconv, with glibc's names.
#include "code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

// iconv's name for a code page given by number: the Windows numbers of
// UTF-8, US-ASCII and ISO 8859 by their names, others as CPnnn.
std::string IconvName(const std::string& name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return name;
  }
  const unsigned long number = name.size() > 6 ? 0 : std::stoul(name);
  if (number == 65001) return "UTF-8";
  if (number == 20127) return "ASCII";
  if (number >= 28591 && number <= 28606) return "ISO-8859-" + std::to_string(number - 28590);
  return "CP" + name;
}

// Converts all of text; none when a character has no form in the target
// or the input is malformed or cut short.
std::optional<std::string> Convert(iconv_t handle, std::string_view text) {
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char buffer[256];
  for (bool flushed = false; !flushed;) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    // A last call without input flushes a stateful encoding's shift state.
    const std::size_t done =
        inLeft > 0 ? iconv(handle, &in, &inLeft, &outPtr, &outLeft) : iconv(handle, nullptr, nullptr, &outPtr, &outLeft);
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) return std::nullopt;
    if (done != static_cast<std::size_t>(-1) && inLeft == 0 && outPtr == buffer) flushed = true;
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
  }
  return out;
}

}  // namespace

CodePage::CodePage(const std::string& name) : name_(name) {
  const std::string iconvName = IconvName(name);
  iconv_t decoder = iconv_open("UTF-8", iconvName.c_str());
  iconv_t encoder = decoder == kNone ? kNone : iconv_open(iconvName.c_str(), "UTF-8");
  if (encoder == kNone) {
    if (decoder != kNone) iconv_close(decoder);
    throw std::invalid_argument("iconv does not know the name encoding " + name);
  }
  decoder_ = decoder;
  encoder_ = encoder;
}

CodePage::~CodePage() {
  iconv_close(static_cast<iconv_t>(decoder_));
  iconv_close(static_cast<iconv_t>(encoder_));
}

std::size_t CodePage::DecodeOne(std::string_view bytes, std::string& utf8) {
  const auto handle = static_cast<iconv_t>(decoder_);
  // The shortest start of bytes that converts whole is the character;
  // EINVAL (cut short) tries one byte more, EILSEQ ends the search.
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = length;
    char buffer[32];
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t done = iconv(handle, &in, &inLeft, &outPtr, &outLeft);
    if (done != static_cast<std::size_t>(-1) && inLeft == 0) {
      iconv(handle, nullptr, nullptr, &outPtr, &outLeft);
      utf8.assign(buffer, static_cast<std::size_t>(outPtr - buffer));
      return length;
    }
    if (done == static_cast<std::size_t>(-1) && errno != EINVAL) return 0;
  }
  return 0;
}

std::optional<std::string> CodePage::Decode(std::string_view bytes) {
  return Convert(static_cast<iconv_t>(decoder_), bytes);
}

std::optional<std::string> CodePage::Encode(std::string_view utf8) {
  return Convert(static_cast<iconv_t>(encoder_), utf8);
}

const char* CodePageNamesHelp() { return "an iconv name such as CP932 or LATIN1, or a code page number"; }
