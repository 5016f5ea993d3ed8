// The translator's round trip as a user runs it: extract, edit, repack; and
// create from folders. One table row per trap where an edit could be lost,
// a file read that must never be, or a result depend on -j.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli_tree.h"
#include "host.h"
#include "listing.h"
#include "main.h"
#include "wbmread_fixture.h"

namespace fs = std::filesystem;

namespace {

// "{A}", "{D}", "{B}" in text replaced by the original archive, the folder
// and the output archive.
std::string Expand(std::string text, const std::string& a, const std::string& d, const std::string& b) {
  for (const auto& [key, value] : {std::pair{"{A}", a}, {"{D}", d}, {"{B}", b}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, 3, value);
  }
  return text;
}

void FlipFirstByte(const std::string& path) {
  std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty());
  bytes[0] = static_cast<std::uint8_t>(~bytes[0]);
  WriteFileBytes(path, bytes);
}

using Step = std::function<void(const std::string& d)>;

// One way an edit could be lost or a file read that must not be: what is
// done to a fresh extract of A.pak in {D}, the repack command, and what
// must come of it.
struct Trap {
  const char* name;
  Step before;
  std::string command;
  int status;
  std::string out;      // exactly
  std::string errHas;   // a part of stderr
  std::map<std::string, std::optional<std::string>> entries;  // in {B} afterwards: raw name -> contents, or gone
};

const std::string kExtract = "x -q {A} -o {D}";

// Runs each trap on a fresh extract of a below root: entries not named
// keep their packed bytes; named ones hold the edit or are gone; nothing is
// written on a failure, and no temporary file is left.
void RunTraps(const std::string& root, const std::string& a, const std::vector<Trap>& traps) {
  const auto original = PackedByName(a);
  int row = 0;
  for (const Trap& trap : traps) {
    SCOPED_TRACE(trap.name);
    const std::string d = root + "/d" + std::to_string(row);
    const std::string b = root + "/b" + std::to_string(row++) + ".pak";
    ASSERT_EQ(RunPak(Expand(kExtract, a, d, b)).status, 0);
    trap.before(d);
    const PakRun run = RunPak(Expand(trap.command, a, d, b));
    EXPECT_EQ(run.status, trap.status) << run.err;
    EXPECT_EQ(run.out, trap.out);
    EXPECT_NE(run.err.find(trap.errHas), std::string::npos) << run.err;
    if (trap.status != 0 || trap.command.find(" -n ") != std::string::npos) {
      EXPECT_FALSE(fs::exists(b));
      continue;
    }
    auto expected = original;
    auto got = PackedByName(b);
    for (const auto& [name, contents] : trap.entries) {
      EXPECT_EQ(got.contains(name), contents.has_value()) << name;
      if (contents) {
        EXPECT_EQ(RunPak("cat " + b + " '" + name + "'").out, *contents) << name;
      }
      expected.erase(name);
      got.erase(name);
    }
    EXPECT_EQ(got, expected);
  }
  for (const auto& item : fs::directory_iterator(root)) {
    EXPECT_EQ(item.path().filename().string().find(".pak."), std::string::npos) << item.path() << " left behind";
  }
}

// MixedEntries(8): D0\F0.TXT None, F1.TXT Mariel, F2.TXT Cocotte,
// D1\F3.TXT NotCode, F4.TXT None, F5.TXT Mariel, D0\F6.TXT Cocotte, F7.TXT
// NotCode.
TEST(PakRoundTrip, EveryTrap) {
  const std::string root = TestFolder("PakRoundTrip");
  const std::string a = root + "/A.pak";
  WriteFileBytes(a, WritePak(3, MixedEntries(8)));
  const std::string& extract = kExtract;
  const std::string f7 = RunPak("cat " + a + " F7.TXT").out;
  ASSERT_FALSE(f7.empty());
  // Edits that keep the size: only the bytes tell them.
  std::string flipped5 = RunPak("cat " + a + " F5.TXT").out, flipped6 = RunPak("cat " + a + " 'D0\\F6.TXT'").out;
  flipped5[0] = static_cast<char>(~flipped5[0]);
  flipped6[0] = static_cast<char>(~flipped6[0]);
  const auto edit = [](const char* file, const char* text) {
    return [=](const std::string& d) { Put(d + "/" + file, text); };
  };
  const std::vector<Trap> traps = {
      {"no manifest: the original is the base", edit("F1.TXT", "edited one"), "repack {A} {D} -o {B}", 0,
       "changed F1.TXT\n", "1 changed", {{"F1.TXT", "edited one"}}},
      {"an edit in a folder extracted over",
       [&](const std::string& d) {
         FlipFirstByte(d + "/D0/F6.TXT");
         // The second extract skips the existing files; the edit must not count as the original.
         EXPECT_EQ(RunPak(Expand(extract + " --manifest {D}/.pak-manifest", a, d, "")).status, 1);
       },
       "repack {A} {D} -o {B}", 0, "changed D0/F6.TXT\n", "", {{"D0\\F6.TXT", flipped6}}},
      {"an edit of the same size, found by the manifest's hash",
       [&](const std::string& d) {
         ASSERT_EQ(RunPak(Expand(extract + " -f --manifest {D}/.pak-manifest", a, d, "")).status, 0);
         FlipFirstByte(d + "/D0/F6.TXT");
       },
       "repack {A} {D} -o {B}", 0, "changed D0/F6.TXT\n", "", {{"D0\\F6.TXT", flipped6}}},
      {"an edit of the same size, found by decoding", [](const std::string& d) { FlipFirstByte(d + "/F5.TXT"); },
       "repack {A} {D} -o {B}", 0, "changed F5.TXT\n", "", {{"F5.TXT", flipped5}}},
      {"a new file is added", [](const std::string& d) { Put(d + "/NEW/N.TXT", "new"), Put(d + "/Z.TXT", "z"); },
       "repack {A} {D} -o {B}", 0, "added NEW/N.TXT\nadded Z.TXT\n", "2 added",
       {{"NEW\\N.TXT", "new"}, {"Z.TXT", "z"}}},
      {"a removed file stops the repack", [](const std::string& d) { fs::remove(d + "/F5.TXT"); },
       "repack {A} {D} -o {B}", 2, "", "the entry F5.TXT has no file", {}},
      {"--delete-missing drops it", [](const std::string& d) { fs::remove(d + "/D1/F3.TXT"); },
       "repack --delete-missing {A} {D} -o {B}", 0, "deleted D1/F3.TXT\n", "", {{"D1\\F3.TXT", std::nullopt}}},
      {"a partial extract: --keep-missing",
       [](const std::string& d) {
         fs::remove_all(d);
         Put(d + "/F5.TXT", "five");
       },
       "repack --keep-missing {A} {D} -o {B}", 0, "changed F5.TXT\n", "D0\\F0.TXT: kept as it was", {{"F5.TXT", "five"}}},
      {"a renamed file", [](const std::string& d) { fs::rename(d + "/F7.TXT", d + "/G7.TXT"); },
       "repack --delete-missing {A} {D} -o {B}", 0, "deleted F7.TXT\nadded G7.TXT\n", "",
       {{"F7.TXT", std::nullopt}, {"G7.TXT", f7}}},
      {"--dry-run says and writes nothing", edit("F2.TXT", "two"), "repack -n {A} {D} -o {B}", 0,
       "changed F2.TXT\n", "nothing written", {}},
      {"a manifest path out of the folder",
       [&](const std::string& d) {
         ASSERT_EQ(RunPak(Expand(extract + " -f --manifest {D}.m", a, d, "")).status, 0);
         std::string text = Slurp(d + ".m");
         const std::size_t at = text.find("\tF1.TXT\n");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 8, "\t../../../../etc/hostname\n");
         Put(d + ".m", text);
       },
       "repack --manifest {D}.m {A} {D} -o {B}", 2, "", "is not where extract writes that entry", {}},
      {"a name without an exact code page 932 form", edit("\xC2\xA5.TXT", "yen"), "repack {A} {D} -o {B}", 2, "",
       "cannot be added", {}},
      {"a name extract would write otherwise", edit("CON.TXT", "device"), "repack {A} {D} -o {B}", 2, "",
       "pak would extract this name as %43ON.TXT", {}},
      {"an escaped name is the raw name", edit("%43ON.TXT", "device"), "repack {A} {D} -o {B}", 0,
       "added %43ON.TXT\n", "", {{"CON.TXT", "device"}}},
      {"a second name differing in case", edit("f1.txt", "lower"), "repack {A} {D} -o {B}", 2, "", "ignoring case", {}},
  };
  RunTraps(root, a, traps);
}

// Links and FIFOs in the folder stop the repack before anything is written.
TEST(PakRoundTrip, LinksAndFifosInTheFolder) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine shows a symbolic link as what it points to, and lists a FIFO as a plain file; "
                    "Windows folders hold no FIFOs";
  }
  const std::string root = TestFolder("PakRoundTripLinks");
  const std::string a = root + "/A.pak";
  WriteFileBytes(a, WritePak(3, MixedEntries(8)));
  const std::vector<Trap> traps = {
      {"a link in place of a file", [](const std::string& d) { fs::remove(d + "/F4.TXT"), fs::create_symlink("/etc/passwd", d + "/F4.TXT"); },
       "repack {A} {D} -o {B}", 2, "", "F4.TXT: is a symbolic link", {}},
      {"a link to /dev/zero", [](const std::string& d) { fs::remove(d + "/F4.TXT"), fs::create_symlink("/dev/zero", d + "/F4.TXT"); },
       "repack {A} {D} -o {B}", 2, "", "is a symbolic link", {}},
      {"a FIFO in place of a file", [](const std::string& d) { fs::remove(d + "/F4.TXT"), mkfifo((d + "/F4.TXT").c_str(), 0600); },
       "repack {A} {D} -o {B}", 2, "", "F4.TXT: is a FIFO", {}},
      {"a FIFO as a new file", [](const std::string& d) { mkfifo((d + "/NEW.TXT").c_str(), 0600); },
       "repack {A} {D} -o {B}", 2, "", "NEW.TXT: is a FIFO", {}},
      {"a linked folder", [](const std::string& d) { fs::create_directory_symlink("/etc", d + "/ETC"); },
       "repack {A} {D} -o {B}", 2, "", "ETC: is a symbolic link", {}},
  };
  RunTraps(root, a, traps);
}

// The manifest and generated images never take an entry's place, nor an
// entry theirs, and the tree is the same for any -j.
TEST(PakRoundTrip, GeneratedFilesNeverCollideWithEntries) {
  const std::string root = TestFolder("PakRoundTripClash");
  PakBuilder builder(3);
  builder.Add({.name = ".pak-manifest", .data = Bytes("game data")});
  builder.Add({.name = "A", .extension = "WBM", .data = WbmBytes(4, 2)});
  builder.Add({.name = "A", .extension = "png", .data = Bytes("an entry named A.png")});
  builder.Add({.name = "d", .data = Bytes("a file d")});
  builder.Add({.name = "d\\f", .data = Bytes("needs d as a folder")});
  builder.Add({.name = "F", .extension = "TXT", .data = Bytes("text")});
  const std::string a = root + "/A.pak";
  WriteFileBytes(a, builder.Build());

  std::map<std::string, std::string> first;
  for (const char* jobs : {"1", "4", "4"}) {
    const std::string d = root + "/j" + jobs;
    // The second -j 4 run goes over the first one's files with -f.
    const PakRun run =
        RunPak("x -q -f --images png -j " + std::string(jobs) + " " + a + " -o " + d + " --manifest " + d + "/.pak-manifest");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("skipped .pak-manifest: the manifest"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("no image for A.WBM: the entry A.png has the same path"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("skipped d\\f: the entry d is a file where a folder is needed"), std::string::npos)
        << run.err;
    auto tree = Tree(d);
    EXPECT_EQ(tree["A.png"], "an entry named A.png");
    EXPECT_EQ(tree["d"], "a file d");
    EXPECT_TRUE(tree[".pak-manifest"].starts_with("pak-manifest 2\n"));
    tree.erase(".pak-manifest");
    if (first.empty()) first = tree;
    EXPECT_EQ(tree, first) << "-j " << jobs;
  }

  // The entry whose path the manifest took is kept as it was.
  const std::string d = root + "/j1";
  Put(d + "/F.TXT", "new text");
  const PakRun repack = RunPak("repack " + a + " " + d + " -o " + root + "/B.pak");
  EXPECT_EQ(repack.status, 0) << repack.err;
  EXPECT_EQ(repack.out, "changed F.TXT\n");
  EXPECT_EQ(RunPak("cat " + root + "/B.pak .pak-manifest").out, "game data");
  EXPECT_EQ(RunPak("cat " + root + "/B.pak 'd\\f'").out, "needs d as a folder");

  // Without a manifest the entry .pak-manifest is an ordinary file: not
  // taken for a manifest, repacked unchanged.
  const std::string plain = root + "/plain";
  ASSERT_EQ(RunPak("x -q " + a + " -o " + plain).status, 1);
  EXPECT_EQ(Slurp(plain + "/.pak-manifest"), "game data");
  ASSERT_EQ(RunPak("repack " + a + " " + plain + " -o " + root + "/C.pak").status, 0);
  EXPECT_TRUE(ReadFileBytes(root + "/C.pak") == ReadFileBytes(a));
}

// A link planted at the manifest's path is neither followed nor replaced.
TEST(PakRoundTrip, ManifestNeverFollowsALink) {
  if (UnderWine()) GTEST_SKIP() << "Wine shows a symbolic link as the file it points to";
  const std::string root = TestFolder("PakRoundTripManifestLink");
  PakBuilder builder(3);
  builder.Add({.name = "F", .extension = "TXT", .data = Bytes("text")});
  const std::string a = root + "/A.pak";
  WriteFileBytes(a, builder.Build());
  const std::string planted = root + "/planted";
  fs::create_directories(planted);
  Put(root + "/outside", "outside");
  fs::create_symlink(root + "/outside", planted + "/.pak-manifest");
  EXPECT_EQ(RunPak("x -q " + a + " -o " + planted + " --manifest " + planted + "/.pak-manifest").status, 2);
  EXPECT_EQ(Slurp(root + "/outside"), "outside");
  EXPECT_TRUE(fs::is_symlink(planted + "/.pak-manifest"));
}

// create names entries by their paths and walks folders in sorted order;
// every name comes back exactly or is refused.
TEST(PakCreateTree, FoldersAndNames) {
  const std::string root = TestFolder("PakCreateTree");
  const std::string src = root + "/src";
  Put(src + "/BG/NIGHT/SKY.WBM", "night");
  Put(src + "/BG/DAY/SKY.WBM", "day");
  Put(src + "/A.TXT", "a");
  Put(src + "/\xE8\xA1\xA8/\xE8\xA1\xA8.TXT", "table");  // 表: its second byte is 0x5C
  const auto names = [](const std::string& archive) {
    std::string listed;
    for (const auto& [name, packed] : PackedByName(archive)) listed += name + ";";
    return listed;
  };
  struct Case {
    std::string arguments;
    int status;
    std::string names;  // sorted by raw bytes
  };
  const Case cases[] = {
      {"-C " + src + " .", 0, "A.TXT;BG\\DAY\\SKY.WBM;BG\\NIGHT\\SKY.WBM;\x95\x5c\\\x95\x5c.TXT;"},
      {"-C " + src, 0, "A.TXT;BG\\DAY\\SKY.WBM;BG\\NIGHT\\SKY.WBM;\x95\x5c\\\x95\x5c.TXT;"},
      {"-C " + root + " src/BG/DAY/SKY.WBM src/BG/NIGHT/SKY.WBM", 0, "src\\BG\\DAY\\SKY.WBM;src\\BG\\NIGHT\\SKY.WBM;"},
      {"-C " + root + " ./src/BG", 0, "src\\BG\\DAY\\SKY.WBM;src\\BG\\NIGHT\\SKY.WBM;"},
      {"-C " + src + " BG/DAY/SKY.WBM BG/DAY", 2, ""},  // the same name twice
      {src + "/A.TXT", 2, ""},                           // absolute
  };
  int row = 0;
  for (const Case& c : cases) {
    const std::string archive = root + "/c" + std::to_string(row++) + ".pak";
    const PakRun run = RunPak("create " + archive + " " + c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
    EXPECT_EQ(names(archive), c.names) << c.arguments;
  }
  // A folder through create and back through extract is the same tree.
  ASSERT_EQ(RunPak("x -q " + root + "/c0.pak -o " + root + "/back").status, 0);
  EXPECT_EQ(Tree(root + "/back"), Tree(src));
  // The archive written inside the folder being stored is not stored in itself.
  ASSERT_EQ(RunPak("create " + src + "/SELF.pak -C " + src).status, 0);
  ASSERT_EQ(RunPak("create -f " + src + "/SELF.pak -C " + src).status, 0);
  EXPECT_EQ(names(src + "/SELF.pak"), cases[0].names);
  fs::remove(src + "/SELF.pak");

  // Names that would change: best-fit conversions, no form in code page 932.
  for (const char* name : {"\xC2\xA5.txt", "a\xC2\xA5" "b.txt", "\xE2\x80\xBEx.txt", "\xF0\x9F\x98\x80.txt"}) {
    const std::string folder = root + "/names";
    fs::remove_all(folder);
    Put(folder + "/" + name, "x");
    const PakRun run = RunPak("create " + root + "/n.pak -C " + folder + " .");
    EXPECT_EQ(run.status, 2) << name;
    EXPECT_NE(run.err.find("cannot be an entry name"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(root + "/n.pak")) << name;
  }
}

// A link met in a folder stops create; one named on the command line is
// followed; a FIFO is refused.
TEST(PakCreateTree, LinksAndFifos) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine shows a symbolic link as what it points to; Windows folders hold no FIFOs";
  }
  const std::string root = TestFolder("PakCreateTreeLinks");
  const std::string src = root + "/src";
  Put(src + "/A.TXT", "a");
  Put(src + "/BG/DAY/SKY.WBM", "day");
  fs::create_symlink(src + "/A.TXT", root + "/link.txt");
  fs::create_symlink("/etc/passwd", src + "/BG/PASSWD");
  const PakRun walked = RunPak("create " + root + "/l.pak -C " + src);
  EXPECT_EQ(walked.status, 2);
  EXPECT_NE(walked.err.find("BG/PASSWD: is a symbolic link"), std::string::npos) << walked.err;
  EXPECT_FALSE(fs::exists(root + "/l.pak"));
  ASSERT_EQ(RunPak("create " + root + "/l.pak -C " + root + " link.txt").status, 0);
  EXPECT_EQ(RunPak("cat " + root + "/l.pak link.txt").out, "a");
  mkfifo((root + "/fifo").c_str(), 0600);
  EXPECT_EQ(RunPak("create " + root + "/f.pak -C " + root + " fifo").status, 2);
}

std::string SameSizeEdit(std::string text) {
  text.back() = 'X';
  return text;
}

using GetArchiveInfoFn = std::int32_t(SPI_CALL*)(const char*, std::int32_t, std::uint32_t, HostBlock*);
using GetFileFn = std::int32_t(SPI_CALL*)(const char*, std::int32_t, char*, std::uint32_t, ProgressCallback,
                                          std::int32_t);

// Extract without a manifest, edit one entry of each method, repack: the
// plug-in reads the edits back under their old methods, every other entry
// keeps its packed bytes.
TEST(PakRoundTrip, EditsOfEveryMethodReadBackThroughThePlugIn) {
  const std::string root = TestFolder("PakRoundTripPlugIn");
  const std::string a = root + "/A.pak";
  WriteFileBytes(a, WritePak(3, MixedEntries(8)));
  const std::string d = root + "/D";
  ASSERT_EQ(RunPak("x -q " + a + " -o " + d).status, 0);
  const std::map<std::string, std::string> edits = {
      {"D0\\F0.TXT", "none, edited"}, {"F1.TXT", "mariel, edited mariel, edited"},
      {"F5.TXT", SameSizeEdit(RunPak("cat " + a + " F5.TXT").out)},
      {"F2.TXT", std::string(70000, 'c')}, {"D1\\F3.TXT", "notcode, edited"}};
  for (const auto& [name, text] : edits) {
    std::string path = name;
    for (char& c : path) c = c == '\\' ? '/' : c;
    Put(d + "/" + path, text);
  }
  const std::string b = root + "/B.pak";
  const PakRun run = RunPak("repack " + a + " " + d + " -o " + b);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "changed D0/F0.TXT\nchanged F1.TXT\nchanged F2.TXT\nchanged D1/F3.TXT\nchanged F5.TXT\n");

  Module module(PAKREAD_MODULE);
  ASSERT_TRUE(module.Loaded());
  const auto getArchiveInfo = module.Get<GetArchiveInfoFn>("GetArchiveInfo");
  const auto getFile = module.Get<GetFileFn>("GetFile");
  HostBlock before = nullptr, after = nullptr;
  const std::string hostA = HostPath(root, "A.pak"), hostB = HostPath(root, "B.pak");
  ASSERT_EQ(getArchiveInfo(hostA.c_str(), 0, 0, &before), 0);
  ASSERT_EQ(getArchiveInfo(hostB.c_str(), 0, 0, &after), 0);
  const auto packedA = PackedByName(a), packedB = PackedByName(b);
  for (std::size_t i = 0; i < 8; ++i) {
    FileInfoRecord old, now;
    std::memcpy(&old, static_cast<const std::uint8_t*>(before) + i * sizeof old, sizeof old);
    std::memcpy(&now, static_cast<const std::uint8_t*>(after) + i * sizeof now, sizeof now);
    const std::string name = now.fileName;
    EXPECT_EQ(name, old.fileName);
    EXPECT_STREQ(now.methodName, old.methodName) << name;
    EXPECT_EQ(now.timestamp, old.timestamp) << name;
    EXPECT_EQ(now.auxValue, old.auxValue) << name;
    if (!edits.contains(name)) {
      EXPECT_EQ(packedB.at(name), packedA.at(name)) << name;
      continue;
    }
    HostBlock block = nullptr;
    ASSERT_EQ(getFile(hostB.c_str(), static_cast<std::int32_t>(now.position), reinterpret_cast<char*>(&block), 0x100,
                      nullptr, 0),
              0)
        << name;
    EXPECT_EQ(std::string(static_cast<const char*>(block), module.Size(block)), edits.at(name)) << name;
    module.Free(block);
  }
  module.Free(before);
  module.Free(after);
}

}  // namespace
