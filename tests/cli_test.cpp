// The pak tool as a user runs it: command lines with their exit status and
// output, over archives from the fixture builder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <string>

#include "host.h"
#include "pak_builder.h"
#include "pak_tool.h"
#include "text.h"

namespace {

// Checks the pak tool as a user meets it. Unit tests pin the name decoding and column widths that
// its listings rely on. Each fixture's SetUp builds archives with PakBuilder and writes them into
// a fresh TestFolder. Tests then run the tool as a child process through RunPak and compare its
// exit status and standard output. The expected statuses are 0 for success, 1 when extract or
// create leaves some named entries unwritten, 2 for missing or broken input and refused names, 3
// for a file that is not an archive, and 64 for a bad command line.
TEST(Cp932ToUtf8, DecodesAndReplaces) {
  // Each case pairs the raw name bytes, as an archive stores them, with the UTF-8 text they must
  // decode to.
  struct Case {
    std::string bytes;
    std::string utf8;
  };
  // The cases cover plain ASCII, two-byte characters, a trail byte that equals the backslash code,
  // a lone backslash, a lead byte cut off at the end of the input, a byte that starts no
  // character, and a one-byte katakana. The last three each check a separate branch of the
  // decoder; U+FFFD (EF BF BD) stands in for each byte that does not decode.
  const Case cases[] = {
      {"README.TXT", "README.TXT"},
      {"\x8c\xa9\x96\x7b", "見本"},
      {"\x95\x5c", "表"},           // trail byte 0x5C
      {"a\\b", "a\\b"},             // 0x5C alone stays a backslash
      {"\x82", "\xEF\xBF\xBD"},     // lead byte at the end
      {"\x80x", "\xEF\xBF\xBDx"},   // no character
      {"\xb1", "ｱ"},                // half-width katakana
  };
  // On a mismatch HexOf prints the input bytes, because the raw name is not readable text.
  for (const Case& c : cases) EXPECT_EQ(Cp932ToUtf8(c.bytes), c.utf8) << HexOf(c.bytes);
}

// The width counts terminal columns, not bytes or code points. In "見本.TXT", each of the two wide
// characters counts 2 and each of the four ASCII characters counts 1, so the width is 8. The
// half-width katakana counts 1, although it takes three bytes in UTF-8.
TEST(DisplayWidth, WideCharactersTakeTwoColumns) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("見本.TXT"), 8u);
  EXPECT_EQ(DisplayWidth("ｱ"), 1u);
  // PadRight pads by columns: "見" already fills 2 of the 4 columns, so it gets two spaces and not
  // three.
  EXPECT_EQ(PadRight("見", 4), "見  ");
}

// Builds five inputs for the list command: a good archive, the same bytes behind 7 zero bytes, a
// file of text, a good archive cut short by one byte, and a path that is never written.
class PakList : public testing::Test {
 protected:
  void SetUp() override {
    folder = TestFolder("PakList");
    PakBuilder builder(3);
    // This time is second 1000000000 of the Unix epoch. The JSON test expects it back both as
    // "timestamp" and as "time".
    builder.Add({.name = "README", .extension = "TXT", .data = {1, 2, 3}, .auxFlag = 1, .auxValue = 5,
                 .fileTime = FileTimeOf(2001, 9, 9, 1, 46, 40)});
    // This entry has a control byte at the end of its name, method 1 and no file time. list does
    // not decode data, so it still lists the entry with packed size 1 and unpacked size 9,
    // timestamp 0 and a null time.
    builder.Add({.name = std::string("\x8c\xa9\x96\x7b\x01", 5), .extension = "", .data = {4}, .method = 1,
                 .unpackedSize = 9});
    archive = HostPath(folder, "a.pak");
    WriteFileBytes(archive, builder.Build());
    // offset.bin holds 7 zero bytes followed by the same archive bytes. "--offset 7" must then
    // give exactly the same listing, positions included.
    std::vector<std::uint8_t> shifted(7, 0);
    const std::vector<std::uint8_t> bytes = builder.Build();
    shifted.resize(7 + bytes.size());
    std::copy(bytes.begin(), bytes.end(), shifted.begin() + 7);
    offsetArchive = HostPath(folder, "offset.bin");
    WriteFileBytes(offsetArchive, shifted);
    notPak = HostPath(folder, "not.pak");
    // Nine bytes of plain text: too little to be an archive. list must answer 3, not 2.
    WriteFileBytes(notPak, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'a', 'k'});
    broken = HostPath(folder, "broken.pak");
    // Dropping only the final byte of a good archive makes it broken rather than foreign, so list
    // must answer 2.
    std::vector<std::uint8_t> cut = bytes;
    cut.resize(cut.size() - 1);
    WriteFileBytes(broken, cut);
  }
  std::string folder, archive, offsetArchive, notPak, broken;
};

// name_hex keeps the stored bytes exactly. name shows them decoded, with the control byte 0x01
// written as %01.
TEST_F(PakList, JsonKeepsRawBytesAndDecodesNames) {
  const PakRun run = RunPak("list --json " + archive);
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "[\n"
            "  {\"name_hex\": \"524541444d452e545854\", \"name\": \"README.TXT\", \"method\": \"None\", "
            "\"position\": 20, \"packed_size\": 3, \"unpacked_size\": 3, \"timestamp\": 1000000000, "
            "\"time\": \"2001-09-09T01:46:40\", \"aux_value\": 5},\n"
            "  {\"name_hex\": \"8ca9967b01\", \"name\": \"見本%01\", \"method\": \"Mariel\", "
            "\"position\": 68, \"packed_size\": 1, \"unpacked_size\": 9, \"timestamp\": 0, \"time\": null, "
            "\"aux_value\": 0}\n"
            "]\n");
  EXPECT_EQ(RunPak("list --json --offset 7 " + offsetArchive).out, run.out);
}

// Only one part of the output is checked, so column widths and escaping are tested without pinning
// the whole table.
TEST_F(PakList, StatusAndTable) {
  struct Case {
    std::string arguments;
    int status;
    std::string contains;
  };
  // The status codes split the cases: a missing file or an offset past the end of the file gives
  // 2, like a broken archive. A missing archive argument or an unknown command gives 64.
  const Case cases[] = {
      {"list " + archive, 0, "README.TXT                 None                3            3 2001-09-09T01:46:40"},
      {"l " + archive, 0, "見本%01"},  // control characters are escaped in the table, as in file names
      {"list " + notPak, 3, ""},
      {"list " + broken, 2, ""},
      {"list " + folder + "/missing.pak", 2, ""},
      {"list --offset 100000 " + archive, 2, ""},
      {"list", 64, ""},
      {"frobnicate", 64, ""},
  };
  for (const Case& c : cases) {
    const PakRun run = RunPak(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    // For the failing cases contains is empty, and find("") returns 0, so only the status is
    // checked there.
    EXPECT_NE(run.out.find(c.contains), std::string::npos) << c.arguments << "\n" << run.out;
  }
}

// The length comes from strlen, so the vector has no terminating NUL, and a text with an embedded
// zero byte would be cut short.
std::vector<std::uint8_t> Bytes(const char* text) { return std::vector<std::uint8_t>(text, text + std::strlen(text)); }

// Good entries of every method, a broken one, and names that must never
// become paths.
class PakExtract : public testing::Test {
 protected:
  // The archive holds one entry of each kind that extract must handle, plus BROKEN. BROKEN has
  // ABC's Mariel stream cut after its first literal byte, so it cannot reach its unpacked size of
  // 9.
  void SetUp() override {
    folder = TestFolder("PakExtract");
    PakBuilder builder(2);
    builder.Add({.name = "PLAIN", .extension = "TXT", .data = Bytes("plain")});
    // Method 3 stores the bitwise complement of the data: 0x00, 0x5A and 0xFF come out as 0xFF,
    // 0xA5 and 0x00.
    builder.Add({.name = "NOT", .extension = "BIN", .data = {0x00, 0x5A, 0xFF}, .method = 3});
    builder.Add({.name = "ABC", .extension = "TXT", .data = {0, 0, 0, 0x10, 'a', 'b', 'c', 0x52}, .method = 1, .unpackedSize = 9});
    builder.Add({.name = "\x8c\xa9\x96\x7b", .extension = "TXT", .data = Bytes("mihon")});
    builder.Add({.name = "BROKEN", .extension = "TXT", .data = {0, 0, 0, 0x10, 'a'}, .method = 1, .unpackedSize = 9});
    archive = HostPath(folder, "a.pak");
    WriteFileBytes(archive, builder.Build());

    // Four names that would point above the output folder, to an absolute path or to a drive, next
    // to one ordinary name. Only SAFE.TXT may be written.
    PakBuilder hostile(2);
    hostile.Add({.name = "..", .data = Bytes("x")});
    hostile.Add({.name = "..\\..\\x", .data = Bytes("x")});
    hostile.Add({.name = "/etc/x", .data = Bytes("x")});
    hostile.Add({.name = "C:x", .data = Bytes("x")});
    hostile.Add({.name = "SAFE", .extension = "TXT", .data = Bytes("safe")});
    hostileArchive = HostPath(folder, "hostile.pak");
    WriteFileBytes(hostileArchive, hostile.Build());
  }
  std::string folder, archive, hostileArchive;
};

TEST_F(PakExtract, ExtractsEveryGoodEntryAndReportsTheBrokenOne) {
  const std::string out = folder + "/out";
  // Status 2 comes from BROKEN, but the four good entries must still be written. No partial file
  // may be left behind for the broken one.
  EXPECT_EQ(RunPak("extract " + archive + " -o " + out).status, 2);
  EXPECT_EQ(Slurp(out + "/PLAIN.TXT"), "plain");
  EXPECT_EQ(Slurp(out + "/NOT.BIN"), std::string("\xFF\xA5\x00", 3));
  EXPECT_EQ(Slurp(out + "/ABC.TXT"), "abcabcabc");
  EXPECT_EQ(Slurp(out + "/見本.TXT"), "mihon");
  EXPECT_FALSE(std::filesystem::exists(out + "/BROKEN.TXT"));

  // Named entries only; an existing file is kept without -f.
  const std::string named = folder + "/named";
  EXPECT_EQ(RunPak("x " + archive + " ABC.TXT 見本.TXT -o " + named).status, 0);
  // Exactly the two named entries are written, so naming entries filters what extract writes.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(named), std::filesystem::directory_iterator()), 2);
  WriteFileBytes(named + "/ABC.TXT", Bytes("edited"));
  // The existing file is refused rather than overwritten, with status 1. The check that follows
  // proves its contents were not touched.
  EXPECT_EQ(RunPak("x " + archive + " ABC.TXT -o " + named).status, 1);
  EXPECT_EQ(Slurp(named + "/ABC.TXT"), "edited");
  EXPECT_EQ(RunPak("x " + archive + " ABC.TXT -f -o " + named).status, 0);
  EXPECT_EQ(Slurp(named + "/ABC.TXT"), "abcabcabc");
  // A name that no entry has is also status 1 for extract, while cat answers 2 for the same case.
  EXPECT_EQ(RunPak("x " + archive + " NOPE.TXT -o " + named).status, 1);
}

TEST_F(PakExtract, NeverWritesOutsideTheFolder) {
  // The output folder sits two levels below the test folder. A name with ".." would land in deep/
  // or in the test folder itself, so both are checked for x.
  const std::string out = folder + "/deep/out";
  std::filesystem::create_directories(out);
  EXPECT_EQ(RunPak("extract " + hostileArchive + " -o " + out).status, 1);
  EXPECT_EQ(Slurp(out + "/SAFE.TXT"), "safe");
  // Only SAFE.TXT may exist in out: no rejected name may leave a file or a folder there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 1);
  EXPECT_FALSE(std::filesystem::exists(folder + "/x"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/deep/x"));
}

// A symbolic link planted under an entry's name is not followed, even with -f.
TEST_F(PakExtract, NeverFollowsALinkPlantedAtAnEntry) {
  // Under Wine the link shows up as an ordinary file, so this check would not test link handling.
  if (UnderWine()) GTEST_SKIP() << "Wine shows a symbolic link as the file it points to";
  const std::string out = folder + "/deep/out";
  std::filesystem::create_directories(out);
  const std::string target = folder + "/victim.txt";
  WriteFileBytes(target, Bytes("victim"));
  std::filesystem::create_symlink(target, out + "/SAFE.TXT");
  // Both runs must fail, with and without -f. The victim file keeps its bytes, which shows the
  // link was neither written through nor followed.
  EXPECT_NE(RunPak("extract " + hostileArchive + " SAFE.TXT -o " + out).status, 0);
  EXPECT_NE(RunPak("extract " + hostileArchive + " SAFE.TXT -f -o " + out).status, 0);
  EXPECT_EQ(Slurp(target), "victim");
}

TEST_F(PakExtract, TestAndCat) {
  const PakRun test = RunPak("test " + archive);
  // test reports each entry that fails to decode on its own line, then a count of good entries
  // over all entries, and returns 2 when any entry fails.
  EXPECT_EQ(test.status, 2);
  EXPECT_EQ(test.out, "BROKEN.TXT: broken data: the entry does not decode\n4 of 5 entries OK\n");
  // The hostile archive decodes cleanly: test checks the data only, not whether the names would be
  // safe as paths.
  EXPECT_EQ(RunPak("t " + hostileArchive).status, 0);
  EXPECT_EQ(RunPak("test " + folder + "/a.pak.missing").status, 2);
  WriteFileBytes(folder + "/text.pak", Bytes("just some text"));
  // Text that is no archive gives 3, the same as in list.
  EXPECT_EQ(RunPak("test " + folder + "/text.pak").status, 3);

  EXPECT_EQ(RunPak("cat " + archive + " ABC.TXT").out, "abcabcabc");
  EXPECT_EQ(RunPak("cat " + archive + " 見本.TXT").out, "mihon");
  // cat answers 2 both for an entry that does not decode and for a name that no entry has.
  EXPECT_EQ(RunPak("cat " + archive + " BROKEN.TXT").status, 2);
  EXPECT_EQ(RunPak("cat " + archive + " NOPE").status, 2);
}

// pak create: names, methods, refusals, and archives that the reader takes
// back byte for byte.
class PakCreate : public testing::Test {
 protected:
  // The input files cover four cases: a large text that packs well, a non-ASCII name, an empty
  // file and 70,000 bytes that do not shrink. inputs names them relative to the -C folder.
  void SetUp() override {
    folder = TestFolder("PakCreate");
    std::string text;
    // 3000 lines drawn from only 97 different texts, so any of the packing methods shrinks it
    // well.
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 97) + " of the script\n";
    Put("SCRIPT.TXT", text);
    Put("見本.TXT", "mihon");
    Put("EMPTY", "");
    std::string noise;
    std::uint32_t state = 1;
    // A linear congruential sequence in 32-bit unsigned arithmetic, which wraps by design. Each
    // byte is bits 24–31 of the new state, which gives data that does not shrink. Starting from
    // state 1 makes the file the same on every run.
    for (int i = 0; i < 70000; ++i) noise += static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    Put("NOISE.BIN", noise);
    inputs = " -C " + folder + " SCRIPT.TXT 見本.TXT EMPTY NOISE.BIN";
  }
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
  }
  std::string folder, inputs;
};

// Five methods times two formats gives ten archives. Each one must pass test, and cat must return
// every input file byte for byte, including the empty file.
TEST_F(PakCreate, EveryMethodRoundTrips) {
  for (const char* method : {"auto", "none", "notcode", "mariel", "cocotte"}) {
    for (const char* format : {"2", "3"}) {
      const std::string archive = folder + "/" + method + format + ".pak";
      ASSERT_EQ(RunPak(std::string("create --method ") + method + " --format " + format + " " + archive + inputs).status,
                0)
          << method;
      EXPECT_EQ(RunPak("test " + archive).status, 0) << method;
      for (const char* name : {"SCRIPT.TXT", "見本.TXT", "EMPTY", "NOISE.BIN"}) {
        // The outputs are compared with == inside EXPECT_TRUE, so a failure prints only the method
        // and the name and not up to 70,000 bytes of data.
        EXPECT_TRUE(RunPak("cat " + archive + " " + name).out == Slurp(folder + "/" + name)) << method << " " << name;
      }
    }
  }
  // auto stores what does not shrink and packs what does.
  const PakRun list = RunPak("list " + folder + "/auto3.pak");
  // The spaces match the list table's column layout, so the search hits only the method column of
  // that row.
  EXPECT_NE(list.out.find("NOISE.BIN                  None"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("SCRIPT.TXT                 None"), std::string::npos) << list.out;
  // Version 3 keeps the files' modification times.
  const PakRun json = RunPak("list --json " + folder + "/auto3.pak");
  struct stat info;
  ASSERT_EQ(stat((folder + "/SCRIPT.TXT").c_str(), &info), 0);
  // st_mtime counts whole seconds. The archive's timestamp must equal it exactly.
  EXPECT_NE(json.out.find("\"timestamp\": " + std::to_string(info.st_mtime)), std::string::npos) << json.out;
}

// The files put here are a 22-byte base name, a four-letter extension, a name with a four-byte
// UTF-8 character, and "script.txt", which differs from SCRIPT.TXT only in case.
TEST_F(PakCreate, RefusesWhatCannotBeStored) {
  Put("A_NAME_OF_22_BYTES_XYZ.TXT", "x");
  Put("NAME.TEXT", "x");
  Put("emoji-\xF0\x9F\x98\x80", "x");
  Put("script.txt", "x");
  const std::string archive = folder + "/out.pak";
  struct Case {
    std::string arguments;
    int status;
  };
  const std::string in = " -C " + folder + " ";
  // Every refused name, duplicate or path gives 2. An unknown method or format is a usage error
  // and gives 64.
  const Case cases[] = {
      {"create " + archive + in + "A_NAME_OF_22_BYTES_XYZ.TXT", 2},
      {"create " + archive + in + "NAME.TEXT", 2},
      {"create " + archive + in + "emoji-\xF0\x9F\x98\x80", 2},
      {"create " + archive + in + "SCRIPT.TXT SCRIPT.TXT", 2},
      {"create " + archive + in + "SCRIPT.TXT script.txt", 2},  // one name to the game, whatever the case
      {"create " + archive + in + "missing.txt", 2},
      {"create " + archive + " " + folder + "/SCRIPT.TXT", 2},  // absolute: named relative to -C only
      {"create " + archive + in + "../PakCreate/SCRIPT.TXT", 2},
      {"create --method zip " + archive + in + "EMPTY", 64},
      {"create --format 4 " + archive + in + "EMPTY", 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunPak(c.arguments).status, c.status) << c.arguments;
    // A refused create must leave no archive at all, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(archive)) << c.arguments;
  }
  // An existing archive is replaced only with --force; no temporary file is left.
  ASSERT_EQ(RunPak("create " + archive + in + "EMPTY").status, 0);
  // Without --force an existing archive is refused with 2. The listing that follows shows that the
  // archive still holds only EMPTY.
  EXPECT_EQ(RunPak("create " + archive + in + "SCRIPT.TXT").status, 2);
  EXPECT_EQ(RunPak("list " + archive).out.find("SCRIPT"), std::string::npos);
  EXPECT_EQ(RunPak("create --force " + archive + in + "SCRIPT.TXT").status, 0);
  EXPECT_NE(RunPak("list " + archive).out.find("SCRIPT"), std::string::npos);
  // No file whose name starts with "out.pak." may remain in the folder after either run.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().find("out.pak."), std::string::npos) << entry.path();
  }
}

}  // namespace
