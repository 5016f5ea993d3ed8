// Text helpers of the command-line tool: code page 932 names, escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Decodes code page 932 bytes to UTF-8; a byte sequence that does not
// decode becomes U+FFFD and decoding resumes at the next byte.
std::string Cp932ToUtf8(std::string_view bytes);

// Encodes UTF-8 text in code page 932; none when a character has no
// code page 932 form or the text is not valid UTF-8.
std::optional<std::string> Utf8ToCp932(std::string_view utf8);

// Lower-case hex of the bytes, two digits each.
std::string HexOf(std::string_view bytes);

// A JSON string literal, quotes included.
std::string JsonString(std::string_view utf8);

// The text with control characters (below 0x20, 0x7F, and the C1 controls
// U+0080 to U+009F as their two UTF-8 bytes) shown as \xNN, for a terminal.
std::string EscapeControls(std::string_view utf8);

// Terminal columns the UTF-8 text takes: 2 for East Asian wide and
// full-width characters, 1 for others.
std::size_t DisplayWidth(std::string_view utf8);

// The text followed by spaces up to width columns.
std::string PadRight(std::string_view utf8, std::size_t width);

// The longest start of the UTF-8 text that takes at most width columns
// (never a character cut in two).
std::string FitToWidth(std::string_view utf8, std::size_t width);

// "1 entry", "2 entries": count and the noun in the right number.
std::string Count(std::uint64_t count, std::string_view singular, std::string_view plural);

// The calendar fields that FILETIME ticks stand for, as stored (no time
// zone applied): "2026-12-11T09:00:00"; none for 0 (no time) and for ticks
// that no calendar time has (above 0x7FFFFFFFFFFFFFFF).
std::optional<std::string> StoredTimeText(std::uint64_t fileTime);

// The text with a-z made A-Z (the format's own case rule for names).
std::string UpperAscii(std::string text);
