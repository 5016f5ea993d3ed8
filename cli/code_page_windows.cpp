// code_page.h on Windows: MultiByteToWideChar and WideCharToMultiByte.
// Names: CPnnn, WINDOWS-nnn, IBMnnn or a number; UTF-8 (UTF8); LATIN1 and
// ISO-8859-n; ASCII. Code pages of one or two bytes a character and UTF-8
// are taken: the others (stateful ISO-2022 forms, GB18030's four bytes)
// cannot be decoded one character at a time as names need.
#include "code_page.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "system_windows.h"

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The number of the code page named, or 0.
unsigned NumberOf(const std::string& name) {
  const std::string upper = Upper(name);
  const auto number = [](std::string_view digits) -> unsigned {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 0;
    }
    return static_cast<unsigned>(std::stoul(std::string(digits)));
  };
  if (upper == "UTF-8" || upper == "UTF8") return CP_UTF8;
  if (upper == "ASCII" || upper == "US-ASCII") return 20127;
  if (upper == "LATIN1") return 28591;
  for (const std::string_view prefix : {"CP", "WINDOWS-", "IBM"}) {
    if (upper.starts_with(prefix)) return number(std::string_view(upper).substr(prefix.size()));
  }
  if (upper.starts_with("ISO-8859-") || upper.starts_with("ISO8859-")) {
    const unsigned part = number(std::string_view(upper).substr(upper.find('-', 4) + 1));
    return part >= 1 && part <= 16 ? 28590 + part : 0;
  }
  return number(upper);
}

// UTF-8 of UTF-16 text, none when the text holds a lone surrogate.
std::optional<std::string> Utf8Exactly(const wchar_t* text, int length) {
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

}  // namespace

CodePage::CodePage(const std::string& name) : name_(name), number_(NumberOf(name)) {
  CPINFOEXW info;
  if (number_ == 0 || !IsValidCodePage(number_) || !GetCPInfoExW(number_, 0, &info) ||
      (number_ != CP_UTF8 && info.MaxCharSize > 2)) {
    throw std::invalid_argument("Windows knows no code page " + name +
                                " for names (give one as CP932, UTF-8 or a code page number)");
  }
}

CodePage::~CodePage() = default;

std::size_t CodePage::DecodeOne(std::string_view bytes, std::string& utf8) {
  if (bytes.empty()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 1;
  if (number_ == CP_UTF8) {
    length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4                  ? 4
                                                             : 0;
    if (length == 0) return 0;
  } else if (IsDBCSLeadByteEx(number_, lead)) {
    length = 2;
  }
  // glibc's CP932 has no character 0x80; Windows maps it to U+0080.
  if (length > bytes.size() || (number_ == 932 && lead == 0x80)) return 0;
  wchar_t wide[4];
  const int count =
      MultiByteToWideChar(number_, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(length), wide, 4);
  if (count <= 0) return 0;
  const std::optional<std::string> text = Utf8Exactly(wide, count);
  if (!text) return 0;
  utf8 = *text;
  return length;
}

std::optional<std::string> CodePage::Decode(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  if (number_ == 932 && bytes.find('\x80') != std::string_view::npos) {
    // 0x80 may be a second byte: decide character by character.
    std::string out, character;
    while (!bytes.empty()) {
      const std::size_t length = DecodeOne(bytes, character);
      if (length == 0) return std::nullopt;
      out += character;
      bytes.remove_prefix(length);
    }
    return out;
  }
  const int count =
      MultiByteToWideChar(number_, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (count <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(number_, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), wide.data(), count);
  return Utf8Exactly(wide.data(), count);
}

std::optional<std::string> CodePage::Encode(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  const int count =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (count <= 0) return std::nullopt;
  if (number_ == CP_UTF8) return std::string(utf8);
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(), count);
  // No best-fit substitutes: a character without a form of its own is
  // refused, not replaced by a look-alike.
  BOOL usedDefault = FALSE;
  const int bytes =
      WideCharToMultiByte(number_, WC_NO_BEST_FIT_CHARS, wide.data(), count, nullptr, 0, nullptr, &usedDefault);
  if (bytes <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(number_, WC_NO_BEST_FIT_CHARS, wide.data(), count, out.data(), bytes, nullptr, &usedDefault);
  if (usedDefault) return std::nullopt;
  return out;
}

const char* CodePageNamesHelp() { return "a Windows code page: CP932, UTF-8, 1252 or any by its number"; }
