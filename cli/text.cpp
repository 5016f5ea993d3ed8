/*
 * Converts and formats text for the command-line output: code page 932 to and from UTF-8 through a
 * CodePage kept per thread, hex and JSON string literals, terminal-safe escaping, column counts
 * that treat East Asian wide characters as two, plural nouns and FILETIME ticks as calendar text.
 * PadRight and FitToWidth both measure through DisplayWidth, so all three agree on which
 * characters take two columns.
 */
#include "text.h"

#include <algorithm>
#include <cstdio>

#include "code_page.h"

std::string Cp932ToUtf8(std::string_view bytes) {
  // thread_local gives each thread its own CodePage, built on that thread's first call, so no
  // decoder state is shared across threads.
  thread_local CodePage page("CP932");
  std::string out;
  std::string character;
  while (!bytes.empty()) {
    const std::size_t length = page.DecodeOne(bytes, character);
    // A byte that starts no character: one replacement, one byte.
    out += length == 0 ? "\xEF\xBF\xBD" : character;
    // Advancing at least one byte guarantees progress: an undecodable byte adds one replacement
    // character and decoding resumes right after it.
    bytes.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

std::optional<std::string> Utf8ToCp932(std::string_view utf8) {
  thread_local CodePage page("CP932");
  return page.Encode(utf8);
}

std::string HexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string EscapeControls(std::string_view utf8) {
  std::string out;
  const auto escape = [&out](unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    out += text;
  };
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // At the last byte next is 0, which lies outside 0x80 to 0x9F, so a trailing 0xC2 is copied as
    // it stands.
    const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080 to U+009F: C1 controls (CSI among them) that a terminal obeys.
      escape(byte);
      escape(next);
      ++i;
    } else {
      out += utf8[i];
    }
  }
  return out;
}

std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::uint32_t code = lead;
    std::size_t length = 1;
    // The sequence length comes from the lead byte alone, and the continuation bytes are not
    // checked; a stray continuation byte (0x80 to 0xBF) counts as one column by itself. Example:
    // E6 BC A2 decodes to 0x6F22, which lies in 0x2E80 to 0xA4CF, so it takes 2 columns.
    if (lead >= 0xF0) {
      code = lead & 0x07, length = 4;
    } else if (lead >= 0xE0) {
      code = lead & 0x0F, length = 3;
    } else if (lead >= 0xC0) {
      code = lead & 0x1F, length = 2;
    }
    // A sequence cut off at the end of the text stops early; i then moves past the size, which
    // ends the outer loop, and the partial code is still counted.
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += length;
    const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
                      (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                      (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
                      (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x20000 && code <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

std::string PadRight(std::string_view utf8, std::size_t width) {
  std::string out(utf8);
  const std::size_t used = DisplayWidth(utf8);
  // Text that is already wider than width comes back unchanged: it is neither padded nor cut.
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string FitToWidth(std::string_view utf8, std::size_t width) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < utf8.size()) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(utf8[end]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // Keeps a sequence truncated at the end inside the view, so it is measured rather than read
    // out of range.
    length = std::min(length, utf8.size() - end);
    const std::size_t columns = DisplayWidth(utf8.substr(end, length));
    // Stops at the first character that does not fit, so a wide character that would need the last
    // column and one more is dropped whole: "ab漢" fitted to 3 columns gives "ab".
    if (used + columns > width) break;
    used += columns;
    end += length;
  }
  return std::string(utf8.substr(0, end));
}

std::string Count(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

std::optional<std::string> StoredTimeText(std::uint64_t fileTime) {
  // Refuses 0 and any value with the top bit set.
  if (fileTime == 0 || fileTime > 0x7FFFFFFFFFFFFFFFULL) return std::nullopt;
  const std::uint64_t seconds = fileTime / 10'000'000u;
  // Days since 1601-01-01, then the proleptic Gregorian date of a day count
  // since 0000-03-01 (the civil-from-days algorithm, in 64 bits).
  const std::int64_t days = static_cast<std::int64_t>(seconds / 86400) + 584'694;
  const std::uint64_t secondOfDay = seconds % 86400;
  const std::int64_t era = days / 146'097;
  const std::int64_t dayOfEra = days - era * 146'097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  // Months count from March, so the leap day falls at the end of the counted year; January and
  // February therefore belong to the following calendar year, and that is where the +1 on the year
  // comes from.
  const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day),
                static_cast<unsigned long long>(secondOfDay / 3600),
                static_cast<unsigned long long>(secondOfDay / 60 % 60), static_cast<unsigned long long>(secondOfDay % 60));
  return std::string(text);
}

// Only bytes a to z change; bytes of 0x80 and above, which make up multibyte characters, pass
// through unchanged.
std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}
