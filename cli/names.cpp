/*
 * Turns raw entry-name bytes into escaped UTF-8 relative paths and back, and folds letter case for
 * comparing names. DecodeNameEscaped decodes through a per-thread CodePage, and MakeSafePath
 * splits, refuses or escapes the result. RawNameOfPath reverses both, then runs its answer forward
 * through them again and accepts it only when the same path comes back. EncodeNameExactly checks
 * text in the same way by decoding what it encoded. FoldCase replaces each letter that UpperOf
 * knows with its upper-case code point.
 */
#include "names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "code_page.h"
#include "text.h"

namespace {

void AppendEscape(std::string& out, unsigned char byte) {
  char escape[4];
  // Two upper-case hex digits, so the byte 0x2E becomes "%2E"; the three characters and the
  // terminator fill the 4-byte buffer.
  std::snprintf(escape, sizeof escape, "%%%02X", byte);
  out += escape;
}

bool IsDeviceName(std::string_view component) {
  // Only the part before the first dot counts, with trailing spaces removed and upper-cased, so
  // "con .txt" is checked as "CON". COM0 and LPT0 are not matched.
  std::string_view stem = component.substr(0, component.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  const std::string upper = UpperAscii(std::string(stem));
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // Windows also reserves COM and LPT with a superscript 1, 2 or 3.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Characters that no Windows file name may hold (besides the separators
// and controls, which are dealt with apart).
bool IsForbiddenInFileNames(unsigned char byte) {
  return byte == '<' || byte == '>' || byte == ':' || byte == '"' || byte == '|' || byte == '?' || byte == '*';
}

// The decoded character is a control: C0, DEL, or C1 (U+0080 to U+009F).
bool IsControl(std::string_view utf8) {
  if (utf8.size() == 1) return static_cast<unsigned char>(utf8[0]) < 0x20 || utf8[0] == 0x7F;
  return utf8.size() == 2 && static_cast<unsigned char>(utf8[0]) == 0xC2 &&
         static_cast<unsigned char>(utf8[1]) <= 0x9F;
}

// The converter for encoding, one per thread and kept open: listing
// millions of entries decodes millions of names.
CodePage& CodePageFor(const std::string& encoding) {
  // The old converter is destroyed before the new one is built. If the constructor throws, cached
  // stays empty and the next call tries again.
  thread_local std::unique_ptr<CodePage> cached;
  if (cached == nullptr || cached->Name() != encoding) {
    cached.reset();
    cached = std::make_unique<CodePage>(encoding);
  }
  return *cached;
}

}  // namespace

std::optional<std::string> EncodeNameExactly(std::string_view utf8, const std::string& encoding, std::string& why) {
  CodePage& page = CodePageFor(encoding);
  const std::optional<std::string> raw = page.Encode(utf8);
  if (!raw) {
    why = "the name has no " + encoding + " form";
    return std::nullopt;
  }
  // The round trip rejects converters that map a character to bytes which decode as a different
  // character.
  const std::optional<std::string> back = page.Decode(*raw);
  if (!back || *back != utf8) {
    why = "the name has no exact " + encoding + " form" + (back ? " (it would read back as " + *back + ")" : "");
    return std::nullopt;
  }
  return raw;
}

std::string DecodeNameEscaped(std::string_view raw, const std::string& encoding) {
  CodePage& page = CodePageFor(encoding);
  // Most names hold no '%', no control byte and decode whole: one call.
  if (std::none_of(raw.begin(), raw.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '%' || byte < 0x20 || byte == 0x7F;
      })) {
    // The whole-name result is used only when it contains no C1 control, that is, 0xC2 followed by
    // 0x80 to 0x9F. A name that fails to decode, or that contains one, takes the slow path.
    if (const std::optional<std::string> whole = page.Decode(raw)) {
      bool c1 = false;
      for (std::size_t i = 0; i + 1 < whole->size(); ++i) {
        c1 = c1 || (static_cast<unsigned char>((*whole)[i]) == 0xC2 &&
                    static_cast<unsigned char>((*whole)[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>((*whole)[i + 1]) <= 0x9F);
      }
      if (!c1) return *whole;
    }
  }
  std::string out;
  std::string character;
  std::size_t start = 0;
  // One character at a time so that an undecodable byte is escaped alone and
  // '%' (decoded) is escaped too; names are at most 25 bytes.
  while (start < raw.size()) {
    if (raw[start] == '%') {
      out += "%25";
      ++start;
      continue;
    }
    // length is the number of raw bytes that make one character, and 0 when the byte at start does
    // not decode. In that case that single byte becomes %XX and decoding resumes at the next byte.
    const std::size_t length = page.DecodeOne(raw.substr(start), character);
    if (length == 0) {
      AppendEscape(out, static_cast<unsigned char>(raw[start++]));
    } else if (IsControl(character)) {
      // A control is escaped as its raw bytes rather than its UTF-8 form, so the byte 0x01 becomes
      // "%01".
      for (std::size_t k = 0; k < length; ++k) AppendEscape(out, static_cast<unsigned char>(raw[start + k]));
      start += length;
    } else {
      out += character;
      start += length;
    }
  }
  return out;
}

// The separator goes only between components, so an empty list gives "".
std::string JoinComponents(const std::vector<std::string>& components, char separator) {
  std::string out;
  for (const std::string& component : components) {
    if (!out.empty()) out += separator;
    out += component;
  }
  return out;
}

std::string SafePath::Joined() const { return JoinComponents(components); }

SafePath MakeSafePath(std::string_view decoded) {
  SafePath path;
  // An escape other than %25 means rule 1 escaped an undecodable byte.
  for (std::size_t i = 0; i + 2 < decoded.size(); ++i) {
    if (decoded[i] == '%' && decoded.substr(i, 3) != "%25") path.escaped = true;
  }
  if (decoded.empty()) {
    path.refused = "empty name";
    return path;
  }
  if (decoded[0] == '/' || decoded[0] == '\\') {
    path.refused = "absolute path";
    return path;
  }
  std::vector<std::string> parts(1);
  for (const char c : decoded) {
    if (c == '/' || c == '\\') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  const std::string& first = parts.front();
  // A letter and a colon at the start of the first component, as in "c:foo", would make the path
  // drive-relative on Windows.
  if (first.size() >= 2 && first[1] == ':' &&
      ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z'))) {
    path.refused = "drive letter";
    return path;
  }
  for (const std::string& part : parts) {
    if (part == "..") {
      path.refused = "\"..\" component";
      // Components already pushed are dropped, so a refused path never carries partial components.
      path.components.clear();
      return path;
    }
    // Repeated or leading-dot separators vanish: "a//./b" keeps only a and b.
    if (part.empty() || part == ".") continue;
    std::string safe;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const auto byte = static_cast<unsigned char>(part[i]);
      const bool c1 = byte == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) <= 0x9F &&
                      static_cast<unsigned char>(part[i + 1]) >= 0x80;
      const bool last = i + 1 == part.size();
      // The device test adds an escape only at i == 0, so "CON.TXT" becomes "%43ON.TXT". A ':'
      // becomes "%3A", and a final '.' or ' ' becomes "%2E" or "%20".
      if (byte < 0x20 || byte == 0x7F || (i == 0 && IsDeviceName(part)) || IsForbiddenInFileNames(byte) ||
          (last && (byte == '.' || byte == ' '))) {
        AppendEscape(safe, byte);
        path.escaped = true;
      } else if (c1) {
        AppendEscape(safe, byte);
        // Both bytes of a C1 control are escaped, and the index skips the second one.
        AppendEscape(safe, static_cast<unsigned char>(part[++i]));
        path.escaped = true;
      } else {
        safe += part[i];
      }
    }
    path.components.push_back(std::move(safe));
  }
  // A trailing separator or a final "." leaves no file part: "a/" and "a/." are refused although
  // they have folders.
  if (path.components.empty() || parts.back().empty() || parts.back() == ".") {
    path.refused = "no file name";
    path.components.clear();
  }
  return path;
}

std::optional<std::string> RawNameOfPath(const std::vector<std::string>& components, const std::string& encoding,
                                         std::string& why) {
  // Only upper-case hex digits count, matching what AppendEscape writes, so "%2e" is not an
  // escape.
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  std::string joined;
  for (const std::string& component : components) {
    if (!raw.empty()) {
      raw += '\\';
      joined += '/';
    }
    joined += component;
    std::size_t start = 0;
    while (start < component.size()) {
      const std::size_t percent = std::min(component.find('%', start), component.size());
      if (percent > start) {
        const std::optional<std::string> text =
            EncodeNameExactly(std::string_view(component).substr(start, percent - start), encoding, why);
        if (!text) return std::nullopt;
        raw += *text;
      }
      if (percent == component.size()) break;
      // An escape needs two hex characters after the '%': "ab%4" fails here.
      if (percent + 2 >= component.size() || hex(component[percent + 1]) < 0 || hex(component[percent + 2]) < 0) {
        why = "a '%' that starts no escape %XX (pak writes a '%' of an entry name as %25)";
        return std::nullopt;
      }
      // "%2E" gives 2 * 16 + 14 = 46, a '.' byte.
      raw += static_cast<char>(hex(component[percent + 1]) * 16 + hex(component[percent + 2]));
      start = percent + 3;
    }
  }
  // The forward pass catches escapes that decode would never write. For example, "%41" becomes the
  // byte 'A', which extracts as "A", so the names differ and the path is refused.
  const SafePath back = MakeSafePath(DecodeNameEscaped(raw, encoding));
  if (back.refused != nullptr) {
    why = std::string("cannot be an entry name: ") + back.refused;
    return std::nullopt;
  }
  if (back.Joined() != joined) {
    why = "pak would extract this name as " + back.Joined();
    return std::nullopt;
  }
  return raw;
}

namespace {

// The upper-case form of a code point, where FoldCase knows one.
std::uint32_t UpperOf(std::uint32_t code) {
  if (code >= 'a' && code <= 'z') return code - 32;
  if (code < 0xB5) return code;
  if (code == 0xB5) return 0x39C;  // micro sign: capital mu
  if (code >= 0xE0 && code <= 0xFE && code != 0xF7) return code - 32;
  if (code == 0xFF) return 0x178;
  if (code >= 0x100 && code <= 0x17F) {
    // Pairs: upper case even from U+0100 to U+0137 and U+014A to U+0177,
    // odd from U+0139 to U+0148 and U+0179 to U+017E.
    if (code == 0x131) return 'I';
    if (code == 0x17F) return 'S';
    // Within the pairs, the lower-case letter is the odd code point where upper case is even, and
    // the reverse elsewhere. So U+0101 gives U+0100 and U+013A gives U+0139. U+0138, U+0149 and
    // U+0178 are kept as they are.
    const bool evenUpper = (code <= 0x137) || (code >= 0x14A && code <= 0x177);
    const bool lower = evenUpper ? (code & 1) == 1 : (code & 1) == 0;
    if (code == 0x138 || code == 0x149 || code == 0x178) return code;
    return lower ? code - 1 : code;
  }
  // Greek lower-case letters lie 32 above their capitals, for example U+03B1 to U+0391; final
  // sigma is handled on the next line.
  if (code >= 0x3B1 && code <= 0x3CB && code != 0x3C2) return code - 32;
  if (code == 0x3C2) return 0x3A3;  // final sigma
  if (code == 0x3AC) return 0x386;
  if (code >= 0x3AD && code <= 0x3AF) return code - 37;
  if (code == 0x3CC) return 0x38C;
  if (code == 0x3CD || code == 0x3CE) return code - 63;
  // Cyrillic: U+0430 gives U+0410, and U+0450 to U+045F give U+0400 to U+040F.
  if (code >= 0x430 && code <= 0x44F) return code - 32;
  if (code >= 0x450 && code <= 0x45F) return code - 80;
  if (code >= 0x2170 && code <= 0x217F) return code - 16;
  if (code >= 0x24D0 && code <= 0x24E9) return code - 26;
  if (code >= 0xFF41 && code <= 0xFF5A) return code - 32;
  return code;
}

// Three bytes are enough because UpperOf never returns a code point of U+10000 or above.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace

std::string FoldCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // Only one- to three-byte sequences hold letters that fold; anything
    // else (four-byte sequences, stray bytes) is copied as it is.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : 0;
    bool folded = false;
    if (length > 0 && i + length <= utf8.size()) {
      // For "é" (C3 A9) the code is (0x03 << 6) | 0x29 = 0xE9. UpperOf gives 0xC9, which is
      // written as C3 89.
      std::uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : lead & 0x0F;
      bool valid = true;
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(utf8[i + k]);
        valid = valid && (next & 0xC0) == 0x80;
        code = (code << 6) | (next & 0x3F);
      }
      if (valid) {
        const std::uint32_t upper = UpperOf(code);
        if (upper != code) {
          AppendUtf8(out, upper);
        } else {
          out.append(utf8.substr(i, length));
        }
        i += length;
        folded = true;
      }
    }
    // A bad continuation byte or a truncated sequence copies only the lead byte, and the following
    // bytes are examined again on their own.
    if (!folded) out += utf8[i++];
  }
  return out;
}
