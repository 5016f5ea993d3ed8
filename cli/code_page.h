// Conversion between UTF-8 and the code page of entry names, through the
// system's own converter: iconv on POSIX systems (glibc's names: CP932,
// LATIN1, ...), MultiByteToWideChar and WideCharToMultiByte on Windows
// (Windows code pages: CP932, UTF-8, 1252, ...). A code page number N is
// taken on both (CPN; 65001 is UTF-8).
//
// Both converters decode code page 932 alike except for the byte 0x80,
// which glibc refuses and Windows takes for U+0080: the Windows side
// refuses it too, so that a name decodes (and is escaped) the same on both
// systems.
//
// One header, two implementations: code_page_posix.cpp and
// code_page_windows.cpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class CodePage {
 public:
  // Throws std::invalid_argument, with words for the user, when the system
  // has no converter for name.
  explicit CodePage(const std::string& name);
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;
  ~CodePage();

  const std::string& Name() const { return name_; }

  // The character at the start of bytes: the bytes it takes, with its UTF-8
  // form in utf8; 0 when no character starts there (a byte that is none,
  // or a character cut short by the end of bytes).
  std::size_t DecodeOne(std::string_view bytes, std::string& utf8);

  // All of bytes as UTF-8, when every byte belongs to a character.
  std::optional<std::string> Decode(std::string_view bytes);

  // All of utf8 in this code page; none when a character has no form there
  // or utf8 is not valid UTF-8. A converter may store a character as
  // another one (a best-fit mapping): callers that need the same text back
  // decode the result and compare (EncodeNameExactly in names.h).
  std::optional<std::string> Encode(std::string_view utf8);

 private:
  std::string name_;
  void* decoder_ = nullptr;  // POSIX: the iconv handles, one each way
  void* encoder_ = nullptr;
  unsigned number_ = 0;      // Windows: the code page's number
};

// What --name-encoding takes, for the options' help.
const char* CodePageNamesHelp();
