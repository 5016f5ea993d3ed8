// Entry names as file names: decoding with reversible escapes, and the
// rules that keep every extracted file inside the output folder.
//
// Rules, in order:
//  1. The raw name bytes are decoded with the chosen code page (CP932 by
//     default) into UTF-8. A byte that does not decode becomes %XX (upper-
//     case hex), the raw bytes of a control character (C0, DEL, and the C1
//     controls U+0080 to U+009F) become %XX each, and '%' itself becomes
//     %25, so every %XX in a file name is an escape and the raw bytes can be
//     told from the file name.
//  2. The decoded text is split on both '/' and '\' (decoding comes first:
//     a double-byte character's second byte may be 0x5C).
//  3. Refused (the entry is skipped with a warning): an empty name; a name
//     starting with a separator (absolute or UNC); a first component of the
//     form "X:" with a drive letter; any ".." component; a name with no
//     file part. Empty and "." components are dropped.
//  4. Escaped in each component, so that every system can hold the file
//     under exactly this name and the same tree is written everywhere:
//     control characters left (C0, DEL, C1) become %XX of their UTF-8
//     bytes; the characters a Windows file name may not hold (< > : " | ?
//     *) become %XX, and so does a dot or space that ends a component
//     ("A." -> "A%2E": Windows would drop it); a component that Windows
//     takes for a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9,
//     LPT1-9 and COM or LPT with a superscript 1, 2 or 3; any case; the
//     part before the first dot, trailing spaces ignored, so "CON .TXT"
//     too) gets its first character %-escaped ("CON.TXT" -> "%43ON.TXT").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Decodes raw with the code page named encoding (code_page.h) as in rule
// 1. Throws std::invalid_argument when the system does not know encoding.
std::string DecodeNameEscaped(std::string_view raw, const std::string& encoding);

// Encodes UTF-8 text in the code page named encoding for storing as an
// entry name, or none with why set: a character without a form there, or
// one the converter would store as another character (a best-fit mapping,
// such as U+00A5 YEN SIGN to the byte 0x5C, which reads back as a
// backslash). What this returns always decodes back to exactly utf8.
std::optional<std::string> EncodeNameExactly(std::string_view utf8, const std::string& encoding, std::string& why);

// Components joined with separator.
std::string JoinComponents(const std::vector<std::string>& components, char separator = '/');

struct SafePath {
  std::vector<std::string> components;  // folders, then the file name
  const char* refused = nullptr;        // why the name cannot be a path (rule 3)
  bool escaped = false;                 // rule 1 or 4 changed more than '%'
  std::string Joined() const;           // components joined with '/'
};

// Applies rules 2 to 4 to a name decoded by DecodeNameEscaped.
SafePath MakeSafePath(std::string_view decoded);

// The raw entry name that extract writes as the file at components (below
// its output folder): the inverse of DecodeNameEscaped and MakeSafePath.
// An escape %XX becomes the byte XX, other text is encoded exactly
// (EncodeNameExactly) and the components are joined with '\'. None with
// why set when no raw name maps to exactly this path: then why says so,
// and what extract would call the file instead when there is such a name.
std::optional<std::string> RawNameOfPath(const std::vector<std::string>& components, const std::string& encoding,
                                         std::string& why);

// The UTF-8 text with each letter that has an upper-case form in it, as
// Windows file systems compare names: A-Z and a-z, the Latin-1 and Latin
// Extended-A letters, Greek, Cyrillic, Roman numerals, circled and
// full-width letters (the letters of code page 932 and the Windows Latin
// code pages). Other text is kept as it is.
std::string FoldCase(std::string_view utf8);
