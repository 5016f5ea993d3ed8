// The native tool and pak.exe under Wine side by side. From the same files
// each side creates the same archive, byte for byte; an archive extracted
// on either side gives the same tree (names, contents, times) and repacked
// on the other side gives the same bytes; both read every one- and
// two-byte name alike. The Windows stage runs this with PAK_TOOL naming
// the script that runs pak.exe and PAK_NATIVE_TOOL the native pak;
// elsewhere there is nothing to compare with, and it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli_tree.h"
#include "host.h"
#include "names.h"
#include "text.h"
#include "wbmread_fixture.h"

namespace fs = std::filesystem;

namespace {

// Sets a file's modification time (seconds since 1970), so that both sides
// store the same time.
void SetTime(const std::string& path, std::int64_t seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Every file and folder below root with its contents, and for files their
// modification time.
std::map<std::string, std::string> TreeWithTimes(const std::string& root) {
  std::map<std::string, std::string> tree = Tree(root);
  for (auto& [path, contents] : tree) {
    struct stat info;
    const std::string full = root + "/" + path;
    if (lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      contents += " @" + std::to_string(info.st_mtime);
    }
  }
  return tree;
}

class CrossCheck : public testing::Test {
 protected:
  void SetUp() override {
    const char* native = std::getenv("PAK_NATIVE_TOOL");
    if (!UnderWine() || native == nullptr || *native == '\0') {
      GTEST_SKIP() << "compares the native pak with pak.exe under Wine: runs in the Windows stage";
    }
    nativeTool = native;
  }

  // Runs arguments on both sides; the same status on both is expected.
  std::pair<PakRun, PakRun> Both(const std::string& native, const std::string& windows) {
    PakRun first = RunTool(nativeTool, native);
    PakRun second = RunPak(windows);
    EXPECT_EQ(first.status, second.status) << native << "\n" << first.err << "\n" << second.err;
    return {first, second};
  }

  // A tree of files to store: texts of every size class, noise, an empty
  // file, an image and its colour table, code page 932 names (one with a
  // second byte 0x5C as a folder), and every double-byte character of code
  // page 932 that a name can hold exactly, eight to a file name. Every file
  // has a fixed time.
  void MakeSource(const std::string& src) {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i % 113) + " of the scenario\n";
    Put(src + "/SCENARIO/START.TXT", text);
    Put(src + "/SCENARIO/SHORT.TXT", "short");
    Put(src + "/EMPTY", "");
    std::string noise;
    std::uint32_t state = 7;
    for (int i = 0; i < 50000; ++i) noise += static_cast<char>((state = state * 1103515245 + 12345) >> 24);
    Put(src + "/NOISE.BIN", noise);
    WriteFileBytes(src + "/CG/TITLE.WBM", WbmBytes(40, 30));
    WriteFileBytes(src + "/CG/TITLE.ACT", ColorTable(768));
    Put(src + "/見本.TXT", "mihon");
    Put(src + "/表/表.TXT", "hyou");
    std::vector<std::string> characters;
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
      if (lead > 0x9F && lead < 0xE0) continue;
      for (int trail = 0x40; trail <= 0xFC; ++trail) {
        const std::string bytes = {static_cast<char>(lead), static_cast<char>(trail)};
        const std::string utf8 = Cp932ToUtf8(bytes);
        std::string why;
        if (utf8.find("\xEF\xBF\xBD") == std::string::npos && EncodeNameExactly(utf8, "CP932", why)) {
          characters.push_back(utf8);
        }
      }
    }
    ASSERT_GT(characters.size(), 7000u);
    // K\, a number of three base-36 digits and eight characters: 2 + 3 +
    // 16 bytes, a whole name field.
    for (std::size_t i = 0; i < characters.size(); i += 8) {
      static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
      const std::size_t n = i / 8;
      std::string name = {kDigits[n / 1296 % 36], kDigits[n / 36 % 36], kDigits[n % 36]};
      for (std::size_t k = i; k < i + 8 && k < characters.size(); ++k) name += characters[k];
      Put(src + "/K/" + name, name);
    }
    std::int64_t time = 1'000'000'000;
    for (const auto& item : fs::recursive_directory_iterator(src)) {
      if (item.is_regular_file()) SetTime(item.path().string(), time += 3607);
    }
  }

  std::string nativeTool;
};

TEST_F(CrossCheck, CreateWritesTheSameArchive) {
  const std::string root = TestFolder("CrossCreate");
  const std::string src = root + "/src";
  MakeSource(src);
  int row = 0;
  for (const std::string options :
       {"", "--format 2", "--method mariel --level 3", "--method-for '*.TXT=cocotte' --method-for 'K/*=none'"}) {
    SCOPED_TRACE(options);
    const std::string stem = root + "/c" + std::to_string(row++);
    const auto [native, windows] =
        Both("create -q " + options + " " + stem + "-native.pak -C " + src, "create -q " + options + " " + stem +
                                                                                "-windows.pak -C " + src);
    ASSERT_EQ(native.status, 0) << native.err;
    EXPECT_TRUE(ReadFileBytes(stem + "-native.pak") == ReadFileBytes(stem + "-windows.pak"));
  }
  // Names that cannot be stored exactly are refused alike: best-fit
  // conversions, characters without a code page 932 form, U+0080 (which
  // Windows' code page 932 has and glibc's has not).
  for (const char* name : {"\xC2\xA5.txt", "\xE2\x80\xBEx.txt", "\xE3\x80\x9C.txt", "\xE2\x80\x94.txt", "\xE2\x82\xAC.txt",
                           "\xC2\x80.txt", "\xF0\x9F\x98\x80.txt"}) {
    SCOPED_TRACE(HexOf(name));
    const std::string folder = root + "/refused";
    fs::remove_all(folder);
    Put(folder + "/" + name, "x");
    const auto [native, windows] =
        Both("create " + root + "/n.pak -C " + folder, "create " + root + "/w.pak -C " + folder);
    EXPECT_EQ(native.status, 2);
    EXPECT_NE(windows.err.find("cannot be an entry name"), std::string::npos) << windows.err;
  }
}

TEST_F(CrossCheck, ExtractAndRepackAcrossSides) {
  const std::string root = TestFolder("CrossRoundTrip");
  const std::string src = root + "/src";
  MakeSource(src);
  // An archive of the tree, and one of names that are escaped or meet:
  // characters Windows forbids, devices, controls, case twins (A-Z and
  // full-width), a second byte 0x5C.
  ASSERT_EQ(RunTool(nativeTool, "create -q " + root + "/tree.pak -C " + src).status, 0);
  PakBuilder names(3);
  const char* rawNames[] = {"WHAT?.TXT", "CON.TXT", "a\x01" "b", "END.", "case.txt", "CASE.TXT",
                            "\x82\x60", "\x82\x81", "\x95\x5c\\\x95\x5c.TXT", "D\\F"};
  std::int64_t time = 1'100'000'000;
  for (const char* name : rawNames) {
    names.Add({.name = name, .data = Bytes(std::string("entry ") + name),
               .fileTime = FileTimeOfLocal(time += 86'400, 0)});
  }
  for (const PakWriteEntry& entry : MixedEntries(6)) {
    names.Add({.name = entry.name, .extension = entry.extension, .data = entry.packed, .method = entry.method,
               .unpackedSize = entry.unpackedSize, .auxFlag = entry.auxFlag, .auxValue = entry.auxValue,
               .fileTime = entry.fileTime});
  }
  WriteFileBytes(root + "/names.pak", names.Build());

  for (const char* leaf : {"tree.pak", "names.pak"}) {
    SCOPED_TRACE(leaf);
    const std::string a = root + "/" + leaf;
    const std::string d1 = a + ".native", d2 = a + ".windows";
    const auto [x1, x2] = Both("x -q -j 2 --images png " + a + " -o " + d1, "x -q -j 2 --images png " + a + " -o " + d2);
    EXPECT_EQ(x1.err, x2.err);
    auto tree1 = TreeWithTimes(d1), tree2 = TreeWithTimes(d2);
    // The PNGs and the manifest are written now, with the time of the run.
    for (auto* tree : {&tree1, &tree2}) {
      for (auto& [path, contents] : *tree) {
        if (path.ends_with(".png") || path == ".pak-manifest") contents.erase(contents.rfind(" @"));
      }
    }
    EXPECT_EQ(tree1, tree2);
    const auto [l1, l2] = Both("list --json " + a, "list --json " + a);
    EXPECT_EQ(l1.out, l2.out);

    // Unchanged, each side's repack of the other side's folder is the
    // original itself; edited the same way, the two sides write the same
    // archive.
    const auto [same1, same2] = Both("repack " + a + " " + d2 + " -o " + a + ".same1", "repack " + a + " " + d1 +
                                                                                         " -o " + a + ".same2");
    ASSERT_EQ(same1.status, 0) << same1.err;
    EXPECT_TRUE(ReadFileBytes(a + ".same1") == ReadFileBytes(a));
    EXPECT_TRUE(ReadFileBytes(a + ".same2") == ReadFileBytes(a));
    for (const std::string& d : {d1, d2}) {
      Put(d + "/NEW/ADDED.TXT", "added on both sides");
      SetTime(d + "/NEW/ADDED.TXT", 1'234'567'890);
      const std::string edited = std::string(leaf) == "tree.pak" ? "/SCENARIO/SHORT.TXT" : "/F1.TXT";
      Put(d + edited, "edited on both sides");
    }
    const auto [b1, b2] =
        Both("repack " + a + " " + d2 + " -o " + a + ".b1", "repack " + a + " " + d1 + " -o " + a + ".b2");
    ASSERT_EQ(b1.status, 0) << b1.err;
    EXPECT_EQ(b1.out, b2.out);
    EXPECT_TRUE(ReadFileBytes(a + ".b1") == ReadFileBytes(a + ".b2"));
  }
}

// Every name of one byte, and of a code page 932 lead byte and any second
// byte: listed, tested and extracted alike. Each lead byte's names lie in
// a folder of their own (XX\ and the name): Wine checks a new file's name
// against every name in its folder, which a folder of thousands would make
// slow beyond the test's time limit.
TEST_F(CrossCheck, EveryShortNameAlike) {
  const std::string root = TestFolder("CrossNames");
  PakBuilder builder(2);
  for (int first = 1; first <= 0xFF; ++first) {
    builder.Add({.name = "00\\" + std::string(1, static_cast<char>(first)), .data = Bytes("one")});
    if ((first >= 0x81 && first <= 0x9F) || (first >= 0xE0 && first <= 0xFC)) {
      for (int second = 1; second <= 0xFF; ++second) {
        const std::string name = {static_cast<char>(first), static_cast<char>(second)};
        builder.Add({.name = HexOf(name.substr(0, 1)) + "\\" + name, .data = Bytes(HexOf(name))});
      }
    }
  }
  const std::string a = root + "/names.pak";
  WriteFileBytes(a, builder.Build());
  const auto [l1, l2] = Both("list --json " + a, "list --json " + a);
  EXPECT_EQ(l1.out, l2.out);
  const auto [t1, t2] = Both("test " + a, "test " + a);
  EXPECT_EQ(t1.out, t2.out);
  const auto [x1, x2] = Both("x -q " + a + " -o " + root + "/native", "x -q " + a + " -o " + root + "/windows");
  EXPECT_EQ(x1.err, x2.err);
  EXPECT_EQ(Tree(root + "/native"), Tree(root + "/windows"));
}

}  // namespace
