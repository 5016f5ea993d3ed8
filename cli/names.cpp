#include "names.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

void AppendEscape(std::string& out, unsigned char byte) {
  char escape[4];
  std::snprintf(escape, sizeof escape, "%%%02X", byte);
  out += escape;
}

bool IsDeviceName(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  std::string upper;
  for (const char c : stem) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // Windows also reserves COM and LPT with a superscript 1, 2 or 3.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// The decoded character is a control: C0, DEL, or C1 (U+0080 to U+009F).
bool IsControl(std::string_view utf8) {
  if (utf8.size() == 1) return static_cast<unsigned char>(utf8[0]) < 0x20 || utf8[0] == 0x7F;
  return utf8.size() == 2 && static_cast<unsigned char>(utf8[0]) == 0xC2 &&
         static_cast<unsigned char>(utf8[1]) <= 0x9F;
}

// Converts all of text with iconv from one encoding to another; none when
// a character has no form in the target or the input is malformed.
std::optional<std::string> ConvertStrictly(std::string_view text, const char* to, const char* from) {
  iconv_t handle = iconv_open(to, from);
  if (handle == reinterpret_cast<iconv_t>(-1)) {
    throw std::invalid_argument(std::string("iconv does not know the name encoding ") +
                                (std::string_view(to) == "UTF-8" ? from : to));
  }
  std::string out;
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  bool ok = true;
  char buffer[256];
  for (bool flushed = false; ok && !flushed;) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    // A last call without input flushes a stateful encoding's shift state.
    const std::size_t done =
        inLeft > 0 ? iconv(handle, &in, &inLeft, &outPtr, &outLeft) : iconv(handle, nullptr, nullptr, &outPtr, &outLeft);
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) ok = false;
    if (done != static_cast<std::size_t>(-1) && inLeft == 0 && outPtr == buffer) flushed = true;
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
  }
  iconv_close(handle);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> EncodeNameExactly(std::string_view utf8, const std::string& encoding, std::string& why) {
  const std::optional<std::string> raw = ConvertStrictly(utf8, encoding.c_str(), "UTF-8");
  if (!raw) {
    why = "the name has no " + encoding + " form";
    return std::nullopt;
  }
  const std::optional<std::string> back = ConvertStrictly(*raw, "UTF-8", encoding.c_str());
  if (!back || *back != utf8) {
    why = "the name has no exact " + encoding + " form" + (back ? " (it would read back as " + *back + ")" : "");
    return std::nullopt;
  }
  return raw;
}

std::string DecodeNameEscaped(std::string_view raw, const std::string& encoding) {
  // Listing millions of entries decodes millions of names: one converter per
  // thread and encoding, kept open.
  struct Cached {
    std::string encoding;
    iconv_t handle = reinterpret_cast<iconv_t>(-1);
    ~Cached() {
      if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
    }
  };
  thread_local Cached cached;
  if (cached.handle == reinterpret_cast<iconv_t>(-1) || cached.encoding != encoding) {
    iconv_t opened = iconv_open("UTF-8", encoding.c_str());
    if (opened == reinterpret_cast<iconv_t>(-1)) {
      throw std::invalid_argument("iconv does not know the name encoding " + encoding);
    }
    if (cached.handle != reinterpret_cast<iconv_t>(-1)) iconv_close(cached.handle);
    cached.handle = opened;
    cached.encoding = encoding;
  }
  iconv_t handle = cached.handle;
  std::string out;
  // Most names hold no '%', no control byte and decode whole: one call.
  if (std::none_of(raw.begin(), raw.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '%' || byte < 0x20 || byte == 0x7F;
      })) {
    iconv(handle, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(raw.data());
    std::size_t inLeft = raw.size();
    char buffer[256];
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    if (iconv(handle, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0 &&
        iconv(handle, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1)) {
      const std::string_view whole(buffer, static_cast<std::size_t>(outPtr - buffer));
      bool c1 = false;
      for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
        c1 = c1 || (static_cast<unsigned char>(whole[i]) == 0xC2 && static_cast<unsigned char>(whole[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(whole[i + 1]) <= 0x9F);
      }
      if (!c1) return std::string(whole);
    }
  }
  std::size_t start = 0;
  // One character at a time so that an undecodable byte is escaped alone and
  // '%' (decoded) is escaped too; names are at most 25 bytes.
  while (start < raw.size()) {
    if (raw[start] == '%') {
      out += "%25";
      ++start;
      continue;
    }
    bool decoded = false;
    for (std::size_t length = 1; length <= 4 && start + length <= raw.size() && !decoded; ++length) {
      iconv(handle, nullptr, nullptr, nullptr, nullptr);
      char* in = const_cast<char*>(raw.data() + start);
      std::size_t inLeft = length;
      char buffer[32];
      char* outPtr = buffer;
      std::size_t outLeft = sizeof buffer;
      const std::size_t done = iconv(handle, &in, &inLeft, &outPtr, &outLeft);
      if (done != static_cast<std::size_t>(-1) && inLeft == 0) {
        outLeft = sizeof buffer - static_cast<std::size_t>(outPtr - buffer);
        iconv(handle, nullptr, nullptr, &outPtr, &outLeft);
        const std::string_view character(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (IsControl(character)) {
          for (std::size_t k = 0; k < length; ++k) AppendEscape(out, static_cast<unsigned char>(raw[start + k]));
        } else {
          out += character;
        }
        start += length;
        decoded = true;
      } else if (errno != EINVAL) {
        break;  // EILSEQ: no character starts here
      }
    }
    if (!decoded) AppendEscape(out, static_cast<unsigned char>(raw[start++]));
  }
  return out;
}

std::string SafePath::Joined() const {
  std::string out;
  for (const std::string& component : components) out += (out.empty() ? "" : "/") + component;
  return out;
}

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
  if (first.size() >= 2 && first[1] == ':' &&
      ((first[0] >= 'A' && first[0] <= 'Z') || (first[0] >= 'a' && first[0] <= 'z'))) {
    path.refused = "drive letter";
    return path;
  }
  for (const std::string& part : parts) {
    if (part == "..") {
      path.refused = "\"..\" component";
      path.components.clear();
      return path;
    }
    if (part.empty() || part == ".") continue;
    std::string safe;
    for (std::size_t i = 0; i < part.size(); ++i) {
      const auto byte = static_cast<unsigned char>(part[i]);
      const bool c1 = byte == 0xC2 && i + 1 < part.size() && static_cast<unsigned char>(part[i + 1]) <= 0x9F &&
                      static_cast<unsigned char>(part[i + 1]) >= 0x80;
      if (byte < 0x20 || byte == 0x7F || (i == 0 && IsDeviceName(part))) {
        AppendEscape(safe, byte);
        path.escaped = true;
      } else if (c1) {
        AppendEscape(safe, byte);
        AppendEscape(safe, static_cast<unsigned char>(part[++i]));
        path.escaped = true;
      } else {
        safe += part[i];
      }
    }
    path.components.push_back(std::move(safe));
  }
  if (path.components.empty() || parts.back().empty() || parts.back() == ".") {
    path.refused = "no file name";
    path.components.clear();
  }
  return path;
}

std::optional<std::string> RawNameOfPath(const std::vector<std::string>& components, const std::string& encoding,
                                         std::string& why) {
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
      if (percent + 2 >= component.size() || hex(component[percent + 1]) < 0 || hex(component[percent + 2]) < 0) {
        why = "a '%' that starts no escape %XX (pak writes a '%' of an entry name as %25)";
        return std::nullopt;
      }
      raw += static_cast<char>(hex(component[percent + 1]) * 16 + hex(component[percent + 2]));
      start = percent + 3;
    }
  }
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
