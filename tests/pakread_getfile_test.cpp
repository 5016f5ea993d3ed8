// GetFile as a host calls it: every method to memory and to a file, the
// progress reports, the abort, and every failure of the table, each with
// what it leaves behind (block, output file, host variable).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host.h"
#include "module_suite.h"
#include "pak_builder.h"
#include "progress_recorder.h"


namespace {

using GetFileFn = std::int32_t(SPI_CALL*)(const char*, std::int32_t, char*, std::uint32_t, ProgressCallback, std::int32_t);

// Runs the module's GetFile export the way a host calls it. SetUp builds one archive with an entry
// per Sample and records where each entry sits. Each test calls the export with memory output
// (flag 0x100) or file output (flag 0), with or without the recording progress callback, and
// checks both the result code and what the call left behind. kUntouched is a value the module
// never returns as a block, so finding it still in the host variable after a call proves the
// variable was not written.
HostBlock const kUntouched = reinterpret_cast<HostBlock>(static_cast<std::uintptr_t>(0x5A5A5A5A));

// One archive with an entry per case; entry i is found at PositionOf(i).
struct Sample {
  const char* what;
  PakFixtureEntry entry;
  // The expected GetFile result: 0 on success, 2 or 3 for the failing samples. output is checked
  // only when result is 0.
  std::int32_t result;
  std::vector<std::uint8_t> output;  // for Success
};

std::vector<Sample> Samples() {
  // The stream is a zero flag word, 32 literal bytes ("a" to "z" then "a" to "f"), a second zero
  // flag word and the literal 'A'. The expected output is therefore bytes 4 to 35 of the stream
  // followed by 'A', 33 bytes in all, which matches unpackedSize.
  std::vector<std::uint8_t> mariel33 = Hex("00000000");
  for (int i = 0; i < 32; ++i) mariel33.push_back(static_cast<std::uint8_t>('a' + i % 26));
  for (std::uint8_t b : Hex("00000000 41")) mariel33.push_back(b);
  std::vector<std::uint8_t> mariel33Out(mariel33.begin() + 4, mariel33.begin() + 36);
  mariel33Out.push_back('A');
  return {
      {"None", {.name = "NONE", .data = Text("plain"), .method = 0}, 0, Text("plain")},
      {"NotCode", {.name = "NOT", .data = Hex("00 5A FF"), .method = 3}, 0, Hex("FF A5 00")},
      {"Mariel", {.name = "MAR", .data = Hex("00000010 616263 52"), .method = 1, .unpackedSize = 9}, 0,
       Text("abcabcabc")},
      {"Mariel, two flag words", {.name = "MAR2", .data = mariel33, .method = 1, .unpackedSize = 33}, 0, mariel33Out},
      {"Cocotte, stored banana", {.name = "BAN", .data = Hex("0C00 0600 0301 6E00 6363 0000"), .method = 2, .unpackedSize = 6},
       0, Text("banana")},
      {"Cocotte, two stored blocks",
       {.name = "ABC2", .data = Hex("0900 0300 0000 636263 0900 0300 0300 030303"), .method = 2, .unpackedSize = 6}, 0,
       Text("abcabc")},
      {"Cocotte, coded block",
       {.name = "A100", .data = Hex("1700 6400 001B4CF1EC000000000000000000196C000013"), .method = 2, .unpackedSize = 100},
       0, std::vector<std::uint8_t>(100, 'a')},
      {"None, empty", {.name = "EMPTY", .data = {}, .method = 0}, 0, {}},
      {"None, sizes differ", {.name = "BADNONE", .data = Text("abc"), .method = 0, .unpackedSize = 2}, 2, {}},
      {"NotCode, sizes differ", {.name = "BADNOT", .data = Text("abc"), .method = 3, .unpackedSize = 4}, 2, {}},
      {"method 4", {.name = "M4", .data = Text("abc"), .method = 4}, 2, {}},
      {"method 255", {.name = "M255", .data = Text("abc"), .method = 255}, 2, {}},
      {"Mariel, truncated", {.name = "MART", .data = Hex("00000010 616263"), .method = 1, .unpackedSize = 9}, 3, {}},
      {"Mariel, a byte too many", {.name = "MARX", .data = Hex("00000010 616263 52 00"), .method = 1, .unpackedSize = 9},
       3, {}},
      {"Cocotte, one byte short of the size", {.name = "BANS", .data = Hex("0C00 0600 0301 6E00 6363 0000"), .method = 2,
                                               .unpackedSize = 7}, 3, {}},
      {"Cocotte, block header cut", {.name = "COCT", .data = Hex("0C00 06"), .method = 2, .unpackedSize = 6}, 3, {}},
      {"Cocotte, coded payload cut", {.name = "COCP", .data = Hex("0700 6400 001B4C"), .method = 2, .unpackedSize = 100},
       3, {}},
      {"data beyond the file", {.name = "FAR", .data = Text("abc"), .method = 0, .dataOffset = 0x7FFFFFF0}, 3, {}},
  };
}

class GetFileExport : public ModuleSuite {
 protected:
  // The module is loaded once for the whole suite and unloaded after its last test. Each test only
  // looks up GetFile again.
  static void SetUpTestSuite() { LoadModule(PAKREAD_MODULE); }
  static void TearDownTestSuite() { UnloadModule(); }
  void SetUp() override {
    ModuleSuite::SetUp();
    getFile = module_->Get<GetFileFn>("GetFile");
    ASSERT_NE(getFile, nullptr);
    PakBuilder builder(3);
    for (const Sample& sample : samples) builder.Add(sample.entry);
    // positions[i] belongs to samples[i]. Tests that pick a sample by index, such as
    // positions[12], depend on the order in Samples.
    for (std::size_t i = 0; i < samples.size(); ++i) positions.push_back(static_cast<std::int32_t>(builder.PositionOf(i)));
    archive = HostPath(folder, "archive.pak");
    WriteFileBytes(archive, builder.Build());
    Reporter();
  }

  std::int32_t ToMemory(std::int32_t position, HostBlock* block, std::uint32_t flag = 0x100) {
    // For memory output the address of the host variable goes through as the destination. The
    // module stores the new block's handle there.
    return getFile(archive.c_str(), position, reinterpret_cast<char*>(block), flag, Record, recorder.userData);
  }

  GetFileFn getFile = nullptr;
  const std::vector<Sample> samples = Samples();
  std::vector<std::int32_t> positions;
  std::string archive;
};

TEST_F(GetFileExport, EveryCaseToMemoryAndToAFile) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& sample = samples[i];
    HostBlock block = kUntouched;
    EXPECT_EQ(ToMemory(positions[i], &block), sample.result) << sample.what;
    const std::string out = HostPath(folder, "out" + std::to_string(i) + ".bin");
    // The same entry is then sent to a file: flag 0, the output path as the destination, and no
    // callback.
    EXPECT_EQ(getFile(archive.c_str(), positions[i], const_cast<char*>(out.c_str()), 0, nullptr, 0), sample.result)
        << sample.what;
    if (sample.result != 0) {
      // On any failure both outputs must be untouched: the host variable still holds kUntouched,
      // and no output file exists, not even an empty one.
      EXPECT_EQ(block, kUntouched) << sample.what << ": the host variable was written";
      EXPECT_FALSE(FileExists(out)) << sample.what << ": an output file was created";
      continue;
    }
    ASSERT_NE(block, kUntouched);
    // LocalSize must equal the output length exactly, which is 0 for the empty entry.
    ASSERT_EQ(module_->Size(block), sample.output.size()) << sample.what;
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + sample.output.size()), sample.output) << sample.what;
    // The block is freed before the next sample, so blocks do not pile up across the loop.
    module_->Free(block);
    EXPECT_EQ(ReadFileBytes(out), sample.output) << sample.what;
  }
}

TEST_F(GetFileExport, ProgressReports) {
  struct Case {
    const char* name;
    Reports expected;
  };
  // Each report pairs a position with the entry's packed size: 8 bytes for MAR, 4 + 32 + 5 = 41
  // for MAR2, 2+2+2+3+2+2+2+3 = 18 for ABC2, and 23 for A100. Mariel reports after each four-byte
  // flag word, at 4 and at 36 + 4 = 40. Cocotte reports at the start of each block, at 0 and at 9.
  // NONE and NOT make no report.
  const Case cases[] = {
      {"NONE", {}},
      {"NOT", {}},
      {"MAR", {{4, 8}}},
      {"MAR2", {{4, 41}, {40, 41}}},
      {"ABC2", {{0, 18}, {9, 18}}},
      {"A100", {{0, 23}}},
  };
  for (const Case& c : cases) {
    std::size_t i = 0;
    while (samples[i].entry.name != c.name) ++i;
    Reporter(0, 77);
    HostBlock block = nullptr;
    ASSERT_EQ(ToMemory(positions[i], &block), 0) << c.name;
    module_->Free(block);
    EXPECT_EQ(recorder.reports, c.expected) << c.name;
  }
}

TEST_F(GetFileExport, AbortFreesTheBlockAndCreatesNoFile) {
  struct Case {
    const char* name;
    int abortAt;
  };
  for (const Case& c : {Case{"MAR", 1}, Case{"MAR2", 2}, Case{"ABC2", 1}, Case{"ABC2", 2}}) {
    std::size_t i = 0;
    while (samples[i].entry.name != c.name) ++i;
    // The callback aborts at report number abortAt. The call must then return 1, and exactly
    // abortAt reports must have been recorded.
    Reporter(c.abortAt);
    HostBlock block = kUntouched;
    EXPECT_EQ(ToMemory(positions[i], &block), 1) << c.name;
    // After an abort no block reaches the host, and the file run below must leave no file behind.
    // Both checks use the same abort point.
    EXPECT_EQ(block, kUntouched) << c.name;
    EXPECT_EQ(static_cast<int>(recorder.reports.size()), c.abortAt) << c.name;
    Reporter(c.abortAt);
    const std::string out = HostPath(folder, "aborted.bin");
    EXPECT_EQ(getFile(archive.c_str(), positions[i], const_cast<char*>(out.c_str()), 0, Record, recorder.userData), 1)
        << c.name;
    EXPECT_FALSE(FileExists(out)) << c.name;
  }
}

TEST_F(GetFileExport, KindsAndInputFailures) {
  const std::int32_t good = positions[0];   // None "plain"
  const std::int32_t bad = positions[12];   // Mariel, truncated
  const std::string empty = HostPath(folder, "empty.pak");
  WriteFileBytes(empty, {});
  const std::string tiny = HostPath(folder, "tiny.pak");
  WriteFileBytes(tiny, Text("HyPack"));
  const std::string shifted = HostPath(folder, "shifted.pak");
  std::vector<std::uint8_t> shiftedBytes = ReadFileBytes(archive);
  // 100 zero bytes go before the archive. Moving the position by 100 does not make it readable:
  // the result is 2, because the header is looked for at the start of the file.
  shiftedBytes.insert(shiftedBytes.begin(), 100, 0);
  WriteFileBytes(shifted, shiftedBytes);
  const std::vector<std::uint8_t> memory = ReadFileBytes(archive);

  struct Case {
    const char* what;
    const char* source;
    std::int32_t length;
    std::uint32_t flag;
    std::int32_t result;
  };
  // An unsupported output kind (high byte) or input kind (low byte) gives -1. The exception is the
  // broken entry, which gives 3: the entry is decoded before the output kind is refused. An
  // archive that does not open gives 6. A 6-byte file gives 2. A position past the end of the
  // file, or a negative one, gives 3.
  const Case cases[] = {
      {"output kind 2", archive.c_str(), good, 0x200, -1},
      {"output kind 7", archive.c_str(), good, 0x700, -1},
      {"output kind 2, broken entry", archive.c_str(), bad, 0x200, 3},
      {"input kind 1", reinterpret_cast<const char*>(memory.data()), static_cast<std::int32_t>(memory.size()), 0x101, -1},
      {"input kind 2", archive.c_str(), good, 0x102, -1},
      {"missing archive", "no-such-folder\\missing.pak", good, 0x100, 6},
      {"empty archive", empty.c_str(), 0, 0x100, 6},
      {"6-byte archive", tiny.c_str(), 0, 0x100, 2},
      {"archive at offset 100", shifted.c_str(), good + 100, 0x100, 2},
      {"position beyond the file", archive.c_str(), 0x7FFFFF00, 0x100, 3},
      {"negative position", archive.c_str(), -4, 0x100, 3},
  };
  for (const Case& c : cases) {
    HostBlock block = kUntouched;
    EXPECT_EQ(getFile(c.source, c.length, reinterpret_cast<char*>(&block), c.flag, nullptr, 0), c.result) << c.what;
    EXPECT_EQ(block, kUntouched) << c.what;
  }
}

TEST_F(GetFileExport, OutputFileReplacedOrRefused) {
  const std::string out = HostPath(folder, "existing.bin");
  WriteFileBytes(out, std::vector<std::uint8_t>(1000, 'x'));
  // The existing 1000-byte file is replaced whole. What remains is the 5 bytes of "plain", with no
  // leftover tail.
  EXPECT_EQ(getFile(archive.c_str(), positions[0], const_cast<char*>(out.c_str()), 0, nullptr, 0), 0);
  EXPECT_EQ(ReadFileBytes(out), Text("plain"));
  const std::string unreachable = HostPath(folder, "missing-folder/out.bin");
  // A path whose folder does not exist cannot be opened for writing, so the result is 6.
  EXPECT_EQ(getFile(archive.c_str(), positions[0], const_cast<char*>(unreachable.c_str()), 0, nullptr, 0), 6);
}

TEST_F(GetFileExport, FifoArchiveOrOutputNeverBlocks) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows folder holds no FIFO; the native platform layer refuses one as a file that cannot "
                  "be opened";
#else
  // The FIFO as the archive: a file that does not open.
  const std::string pipe = HostPath(folder, "pipe.pak");
  ASSERT_TRUE(MakeFifo(pipe));
  HostBlock block = kUntouched;
  std::int32_t result = 0;
  // A FIFO opened as the archive would block until a writer appears. ReturnsBesideFifo must see
  // the call return on its own within 30 seconds, with 6 as for any archive that does not open.
  EXPECT_TRUE(ReturnsBesideFifo(pipe, [&] {
    result = getFile(pipe.c_str(), positions[0], reinterpret_cast<char*>(&block), 0x100, nullptr, 0);
  }));
  EXPECT_EQ(result, 6);
  EXPECT_EQ(block, kUntouched);

  // The FIFO as the output file: refused, and left as it was.
  const std::string out = HostPath(folder, "out.bin");
  ASSERT_TRUE(MakeFifo(out));
  EXPECT_TRUE(ReturnsBesideFifo(out, [&] {
    result = getFile(archive.c_str(), positions[0], const_cast<char*>(out.c_str()), 0, nullptr, 0);
  }));
  EXPECT_EQ(result, 6);
  // The refused output leaves the FIFO in place as a FIFO. It is neither replaced by a regular
  // file nor removed.
  EXPECT_TRUE(std::filesystem::is_fifo(out));
#endif
}

}  // namespace
