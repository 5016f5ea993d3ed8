// The pak tool as a new user and as an attacker try it: one set of options,
// honest output and exit codes, nothing that blocks or reads what it must
// not, and memory that does not grow with what an archive announces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli_tree.h"
#include "host.h"
#include "wbmread_fixture.h"

namespace fs = std::filesystem;

namespace {

// Runs arguments with the address space limited to megabytes (ulimit -v),
// unless the build carries a sanitizer, whose shadow memory needs more
// address space than any sensible limit, or the tool is pak.exe under Wine,
// which reserves more address space for itself than any such limit: there
// only completion is checked.
PakRun RunPakLimited(const std::string& arguments, int megabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)megabytes;
  return RunPak(arguments);
#else
  if (UnderWine()) return RunPak(arguments);
  // One malloc arena: glibc reserves 64 MB of address space per arena, and
  // a thread of its own would take one.
  return RunPak(arguments, "export MALLOC_ARENA_MAX=1; ulimit -v " + std::to_string(megabytes * 1024) + ";");
#endif
}

class PakTool : public testing::Test {
 protected:
  void SetUp() override {
    folder = TestFolder("PakTool");
    PakBuilder builder(3);
    builder.Add({.name = "CON", .extension = "TXT", .data = Bytes("device\n")});
    builder.Add({.name = "D0\\F1", .extension = "TXT", .data = Bytes("one\n"), .fileTime = FileTimeOf(2026, 12, 11, 9, 0, 0)});
    builder.Add({.name = "D0\\F2", .extension = "TXT", .data = Bytes("two\n")});
    builder.Add({.name = "BROKEN", .data = {0, 0, 0, 0x10, 'a'}, .method = 1, .unpackedSize = 9});
    archive = folder + "/a.pak";
    WriteFileBytes(archive, builder.Build());
    std::vector<std::uint8_t> embedded(100, 0xEE);
    const std::vector<std::uint8_t> bytes = builder.Build();
    embedded.insert(embedded.end(), bytes.begin(), bytes.end());
    WriteFileBytes(folder + "/embedded.bin", embedded);
    PakBuilder one(2);
    one.Add({.name = "ONE", .extension = "TXT", .data = Bytes("1")});
    WriteFileBytes(folder + "/one.pak", one.Build());
    std::vector<std::uint8_t> wbm = WbmBytes(4, 2);
    wbm.resize(11);  // "!WBM" and a header cut short
    WriteFileBytes(folder + "/short.wbm", wbm);
  }
  std::string folder, archive;
};

TEST_F(PakTool, CommandLines) {
  const std::string a = archive;
  struct Case {
    std::string arguments;
    int status;
    std::string out;     // exactly, unless errHas is checked only ("*": anything)
    std::string errHas;  // a part of stderr ("" : stderr empty)
  };
  const Case cases[] = {
      {"--version", 0, "pak " PAK_VERSION "\n", ""},
      {"frobnicate x", 64, "", "unknown command 'frobnicate'"},
      {"list " + a + " NOPE", 1, "", "no entry matches NOPE"},
      {"list --json " + folder + "/one.pak",
       0,
       "[\n  {\"name_hex\": \"4f4e452e545854\", \"name\": \"ONE.TXT\", \"method\": \"None\", \"position\": 17, "
       "\"packed_size\": 1, \"unpacked_size\": 1, \"timestamp\": 0, \"time\": null, \"aux_value\": 0}\n]\n",
       ""},
      {"list --json " + a + " 'D0/F1.TXT' | grep -o '\"time\": \"[^\"]*\"'", 0, "\"time\": \"2026-12-11T09:00:00\"\n", ""},
      {"cat " + a + " 'd0/f?.txt' -i", 0, "one\ntwo\n", ""},           // '/' is '\', case ignored, in order
      {"cat " + a + " %43ON.TXT", 0, "device\n", ""},                  // the escaped name extract writes
      {"cat " + a + " NOPE", 2, "", "no entry matches NOPE"},
      {"test " + folder + "/one.pak", 0, "1 of 1 entry OK\n", ""},
      {"test -v " + a + " BROKEN", 2, "BROKEN: broken data: the entry does not decode (code 3)\n0 of 1 entry OK\n", ""},
      {"test --offset 100 " + folder + "/embedded.bin 'D0*'", 0, "2 of 2 entries OK\n", ""},
      {"list --offset 100 " + folder + "/embedded.bin NOPE", 1, "", "no entry matches"},
      {"identify " + folder + "/short.wbm", 3, "*", ""},
      {"list - < " + a + " CON.TXT | wc -l", 0, "2\n", ""},
      {"list " + a + " > /dev/full", 2, "", "standard output: No space left on device"},
      {"list --json " + a + " > /dev/full", 2, "", "standard output: No space left on device"},
      {"identify " + a + " > /dev/full", 2, "", "standard output"},
      {"test " + folder + "/one.pak > /dev/full", 2, "", "standard output"},
      {"cat " + a + " CON.TXT > /dev/full", 2, "", "standard output"},
      {"x -q " + a + " -o " + folder + "/x BROKEN 2>&1 | grep -c \"$(printf '\\033')\"", 1, "0\n", ""},  // no terminal control
  };
  for (const Case& c : cases) {
    const PakRun run = RunPak(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
    if (c.out != "*") {
      EXPECT_EQ(run.out, c.out) << c.arguments;
    }
    if (c.errHas.empty()) {
      EXPECT_EQ(run.err, "") << c.arguments;
    } else {
      EXPECT_NE(run.err.find(c.errHas), std::string::npos) << c.arguments << "\n" << run.err;
    }
  }
  EXPECT_NE(RunPak("identify " + folder + "/short.wbm").out.find("truncated"), std::string::npos);
  // create - writes the archive to standard output, never a file named "-".
  const PakRun created = RunPak("create - -C " + folder + " one.pak > " + folder + "/piped.pak");
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_FALSE(fs::exists("-"));
  EXPECT_EQ(RunPak("cat " + folder + "/piped.pak one.pak").out, Slurp(folder + "/one.pak"));
}

// Nothing opens a FIFO in a way that waits for a writer: each is refused
// at once as not a regular file (RunPak kills a hang after 60 s: 124).
TEST_F(PakTool, NothingBlocksOnAFifo) {
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(folder + "/images");
  WriteFileBytes(folder + "/images/A.WBM", WbmBytes(4, 2));
  ASSERT_EQ(mkfifo((folder + "/images/A.act").c_str(), 0600), 0);  // the colour table the search finds
  struct Case {
    std::string arguments;
    int status;
  };
  const Case cases[] = {
      {"identify " + fifo, 2},
      {"list " + fifo, 2},
      {"test " + fifo, 2},
      {"x " + fifo + " -o " + folder + "/out", 2},
      {"image " + fifo + " -o " + folder + "/f.png", 2},
      {"image " + folder + "/images/A.WBM --palette " + fifo + " -o " + folder + "/p.png", 2},
      {"image " + folder + "/images/A.WBM -o " + folder + "/found.png", 0},  // grey ramp, said on stderr
  };
  for (const Case& c : cases) {
    const PakRun run = RunPak(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.err;
  }
  EXPECT_NE(RunPak("list " + fifo).err.find("is a FIFO"), std::string::npos);
}

// pak image writes like extract: never through a link planted at the output,
// never over an existing file without -f.
TEST_F(PakTool, ImageOutputIsWrittenSafely) {
  const std::string image = folder + "/A.WBM";
  WriteFileBytes(image, WbmBytes(4, 2));
  Put(folder + "/old.png", "old");
  EXPECT_EQ(RunPak("image " + image + " -o " + folder + "/old.png").status, 1);
  EXPECT_EQ(RunPak("image -k " + image + " -o " + folder + "/old.png").status, 0);
  EXPECT_EQ(Slurp(folder + "/old.png"), "old");
  EXPECT_EQ(RunPak("image -f " + image + " -o " + folder + "/old.png").status, 0);
  EXPECT_EQ(Slurp(folder + "/old.png").substr(1, 3), "PNG");
  // Two images of the same name into one folder: the second is skipped.
  fs::create_directories(folder + "/day");
  fs::create_directories(folder + "/night");
  WriteFileBytes(folder + "/day/SKY.WBM", WbmBytes(4, 2));
  WriteFileBytes(folder + "/night/SKY.WBM", WbmBytes(2, 2));
  const PakRun both = RunPak("image " + folder + "/day/SKY.WBM " + folder + "/night/SKY.WBM -o " + folder + "/sky");
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.err.find("is already"), std::string::npos) << both.err;
  EXPECT_EQ(Tree(folder + "/sky").size(), 1u);
}

TEST_F(PakTool, ImageOutputNeverFollowsALink) {
  if (UnderWine()) GTEST_SKIP() << "Wine shows a symbolic link as the file it points to";
  const std::string image = folder + "/A.WBM";
  WriteFileBytes(image, WbmBytes(4, 2));
  Put(folder + "/victim", "victim");
  fs::create_symlink(folder + "/victim", folder + "/link.png");
  EXPECT_EQ(RunPak("image " + image + " -o " + folder + "/link.png").status, 1);
  EXPECT_EQ(RunPak("image -f " + image + " -o " + folder + "/link.png").status, 1);
  EXPECT_EQ(Slurp(folder + "/victim"), "victim");
  EXPECT_TRUE(fs::is_symlink(folder + "/link.png"));
}

// A file cut short by another process while pak reads it: an I/O error for
// the entry at hand, no crash (SIGBUS would end a mapped read with 135), no
// temporary file left.
TEST_F(PakTool, ArchiveCutShortWhileBeingRead) {
  std::uint32_t unpacked = 0;
  const std::vector<std::uint8_t> packed = LongMarielStream(48, unpacked);  // 100 MB from 4.6 KB
  PakBuilder builder(2);
  for (const char* name : {"BIG1", "BIG2", "BIG3", "BIG4", "BIG5", "BIG6"}) {
    builder.Add({.name = name, .data = packed, .method = 1, .unpackedSize = unpacked});
  }
  const std::string big = folder + "/big.pak";
  WriteFileBytes(big, builder.Build());
  const std::string out = folder + "/cut";
  const std::string tool = ToolUnderTest();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execl(tool.c_str(), tool.c_str(), "extract", "-q", "-j", "1", big.c_str(), "-o", out.c_str(), nullptr);
    _exit(127);
  }
  // Cut the archive while the first entry is being written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool writing = false;
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& item : fs::directory_iterator(out, error)) {
      if (item.path().filename().string().starts_with(".pak-")) writing = true;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(truncate(big.c_str(), 200), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  for (const auto& item : fs::directory_iterator(out)) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".pak-")) << item.path();
    EXPECT_EQ(fs::file_size(item.path()), unpacked) << item.path();
  }
}

// An archive of count entries that all point at one packed stream.
std::vector<std::uint8_t> Bomb(const std::vector<std::uint8_t>& packed, std::uint32_t unpacked, int count) {
  PakBuilder builder(2);
  builder.Add({.name = "BOMB0", .data = packed, .method = 1, .unpackedSize = unpacked});
  for (int i = 1; i < count; ++i) {
    builder.Add({.name = "BOMB" + std::to_string(i), .method = 1, .unpackedSize = unpacked,
                 .packedSize = static_cast<std::uint32_t>(packed.size()), .dataOffset = 0});
  }
  return builder.Build();
}

// Decompression bombs: entries that all point at one small stream and
// announce far more than it. test and extract -j 4 finish within a memory
// limit that one entry's output alone would pass (memory does not grow with
// an entry's size nor with -j); an extract whose entries announce more
// than any disk holds is refused before anything is written.
TEST_F(PakTool, DecompressionBombs) {
  std::uint32_t unpacked = 0;
  const std::vector<std::uint8_t> big = LongMarielStream(128, unpacked);  // 268 MB from 12 KB
  WriteFileBytes(folder + "/bomb.pak", Bomb(big, unpacked, 8));
  const PakRun test = RunPakLimited("test " + folder + "/bomb.pak", 160);
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out, "8 of 8 entries OK\n");
  EXPECT_NE(test.err.find("8 entries share packed bytes"), std::string::npos) << test.err;

  const std::vector<std::uint8_t> small = LongMarielStream(32, unpacked);  // 67 MB each
  WriteFileBytes(folder + "/four.pak", Bomb(small, unpacked, 4));
  const PakRun extract = RunPakLimited("x -q -j 4 " + folder + "/four.pak -o " + folder + "/bombs", 160);
  EXPECT_EQ(extract.status, 0) << extract.err;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fs::file_size(folder + "/bombs/BOMB" + std::to_string(i)), unpacked);
  fs::remove_all(folder + "/bombs");

  // 4,096 entries of 2 GB each: 8.8 TB announced.
  const std::vector<std::uint8_t> stream = LongMarielStream(1, unpacked);
  WriteFileBytes(folder + "/huge.pak", Bomb(stream, 0x7FFFFFFF, 4096));
  const PakRun refused = RunPak("x -q " + folder + "/huge.pak -o " + folder + "/huge");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("no room: the entries announce 8796093018112 bytes"), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::is_empty(folder + "/huge"));
}

// A directory of a million records (a sparse file of 48 MB: every entry
// empty and nameless): list and test walk it with memory that does not grow
// per entry, extract plans it in well under 100 bytes an entry, and one
// kind of warning is said 20 times, then counted.
TEST_F(PakTool, AMillionEntriesInBoundedMemory) {
  const std::string sparse = folder + "/sparse.pak";
  const std::uint32_t count = 1'000'000;
  std::vector<std::uint8_t> header = {'H', 'y', 'P', 'a', 'c', 'k', 0, 3, 0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) header.push_back(static_cast<std::uint8_t>(count >> (8 * k)));
  WriteFileBytes(sparse, header);
  ASSERT_EQ(truncate(sparse.c_str(), 16 + 48LL * count), 0);
  const PakRun list = RunPakLimited("list " + sparse + " | wc -l", 96);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "1000001\n");
  const PakRun test = RunPakLimited("test " + sparse + " | tail -1", 96);
  EXPECT_EQ(test.out, "1000000 of 1000000 entries OK\n") << test.err;
  const PakRun extract = RunPakLimited("x -q " + sparse + " -o " + folder + "/none", 160);
  EXPECT_EQ(extract.status, 1) << extract.err;
  EXPECT_NE(extract.err.find("999980 more not shown: names refused"), std::string::npos) << extract.err.substr(0, 400);
  EXPECT_LT(std::count(extract.err.begin(), extract.err.end(), '\n'), 30);
}

}  // namespace
