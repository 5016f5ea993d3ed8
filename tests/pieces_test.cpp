// DecodeEntryInPieces against DecodeEntry: the same result or exception,
// the same progress reports and, on success, pieces that concatenate to
// DecodeEntry's block. The Mariel window and the Cocotte buffer also run
// small, so that they slide or flush many times within streams of a few
// hundred kilobytes: references across a slide at distance 1535, distance
// 0 after one, items longer than the room left, the end of the entry in
// every position. Last, entries of tens of megabytes from a few packed
// bytes decode within the memory PiecesWorkingBytes announces, counted by
// the operator new of this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "cocotte/cocotte_decoder.h"
#include "extract.h"
#include "main.h"
#include "mariel.h"
#include "pieces.h"
#include "progress_recorder.h"
#include "result.h"
#include "stream_writers.h"

// ---------------------------------------------------------------------------
// Heap bytes in use through operator new, and their peak: what a decoding
// allocates beyond its caller. Each block carries its size in front.

namespace {

constexpr std::size_t kSizeHeader = 16;  // keeps malloc's alignment
std::size_t heapInUse = 0;
std::size_t heapPeak = 0;

// Not inlined: GCC would otherwise pair each inlined free with the
// operator new[] of the caller and warn of a mismatch.
[[gnu::noinline]] void* CountedAlloc(std::size_t size) noexcept {
  void* block = std::malloc(size + kSizeHeader);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  heapInUse += size;
  heapPeak = std::max(heapPeak, heapInUse);
  return static_cast<char*>(block) + kSizeHeader;
}

[[gnu::noinline]] void CountedFree(void* bytes) noexcept {
  if (bytes == nullptr) return;
  void* block = static_cast<char*>(bytes) - kSizeHeader;
  heapInUse -= *static_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
  void* bytes = CountedAlloc(size);
  if (bytes == nullptr) throw std::bad_alloc();
  return bytes;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* bytes) noexcept { CountedFree(bytes); }
void operator delete[](void* bytes) noexcept { CountedFree(bytes); }
void operator delete(void* bytes, std::size_t) noexcept { CountedFree(bytes); }
void operator delete[](void* bytes, std::size_t) noexcept { CountedFree(bytes); }
void operator delete(void* bytes, const std::nothrow_t&) noexcept { CountedFree(bytes); }
void operator delete[](void* bytes, const std::nothrow_t&) noexcept { CountedFree(bytes); }

namespace {

using Bytes = std::vector<std::uint8_t>;

// "what 12 34" without string concatenation (which GCC 12 misreads as an
// overlapping copy under -Werror=restrict).
template <class A, class B = int, class C = int>
std::string Label(const char* format, A a, B b = 0, C c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, static_cast<long long>(a), static_cast<long long>(b),
                static_cast<long long>(c));
  return text;
}

PakEntry Entry(std::uint8_t method, std::uint32_t unpackedSize, std::uint32_t packedSize) {
  PakEntry entry{};
  entry.method = method;
  entry.unpackedSize = unpackedSize;
  entry.packedSize = packedSize;
  return entry;
}

PakEntry Entry(std::uint8_t method, std::uint32_t unpackedSize, const Bytes& packed) {
  return Entry(method, unpackedSize, static_cast<std::uint32_t>(packed.size()));
}

// What a decoding gave: the result it returned, or kThrew plus the code of
// the ESpiError that left it; the reports; the bytes (DecodeEntry's block,
// or the pieces one after the other).
constexpr int kThrew = 1000;
struct Outcome {
  int result = 0;
  Reports reports;
  Bytes bytes;
  std::size_t pieces = 0;
};

// An empty stream inside the archive has an address all the same.
const std::uint8_t kNothing = 0;
const std::uint8_t* Address(const Bytes& packed) { return packed.empty() ? &kNothing : packed.data(); }

// DecodeEntry of a copy of packed sized exactly (so that the sanitizer
// build sees a read past it) into a block of exactly the entry's size,
// with a recording callback that asks to stop at call abortAtCall (0: never).
Outcome Whole(const PakEntry& entry, const Bytes& packed, int abortAtCall = 0) {
  const Bytes input(packed);
  Outcome outcome;
  // Sizes of 2^31 and more fail before the block is touched.
  outcome.bytes.assign(entry.unpackedSize <= INT32_MAX ? entry.unpackedSize : 0, 0);
  const ProgressReporter reporter = Reporter(abortAtCall);
  try {
    outcome.result = DecodeEntry(entry, outcome.bytes.data(), Address(input), reporter.callback, reporter.userData);
  } catch (const ESpiError& error) {
    outcome.result = kThrew + error.code;
  }
  outcome.reports = recorder.reports;
  return outcome;
}

struct Collector {
  Bytes bytes;
  std::size_t pieces = 0;
  std::size_t stopAtPiece = 0;  // the piece the sink refuses, counted from 1; 0: none
};

bool Collect(void* context, const std::uint8_t* bytes, std::size_t count) {
  Collector& collector = *static_cast<Collector*>(context);
  EXPECT_GT(count, 0u);
  EXPECT_LE(count, kMaxPieceBytes);
  collector.bytes.insert(collector.bytes.end(), bytes, bytes + count);
  return ++collector.pieces != collector.stopAtPiece;
}

// The entry decoded in pieces: by DecodeEntryInPieces when window is 0,
// otherwise by the Mariel or Cocotte decoder with a window (or buffer) of
// that many bytes.
Outcome InPieces(const PakEntry& entry, const Bytes& packed, std::size_t window = 0, int abortAtCall = 0,
                 std::size_t stopAtPiece = 0) {
  const Bytes input(packed);
  Collector collector;
  collector.stopAtPiece = stopAtPiece;
  Outcome outcome;
  const ProgressReporter reporter = Reporter(abortAtCall);
  const auto unpackedSize = static_cast<std::int32_t>(entry.unpackedSize);
  const auto packedSize = static_cast<std::int32_t>(entry.packedSize);
  try {
    if (window == 0) {
      outcome.result = DecodeEntryInPieces(entry, Address(input), Collect, &collector, reporter.callback,
                                           reporter.userData);
    } else if (entry.method == MethodMariel) {
      outcome.result =
          UnpackMarielInPieces(Address(input), unpackedSize, packedSize, reporter, Collect, &collector, window);
    } else {
      CocotteDecoder decoder;
      outcome.result = decoder.DecodeInPieces(Address(input), unpackedSize, packedSize, reporter, Collect,
                                              &collector, static_cast<std::int32_t>(window));
    }
  } catch (const ESpiError& error) {
    outcome.result = kThrew + error.code;
  }
  outcome.reports = recorder.reports;
  outcome.bytes = std::move(collector.bytes);
  outcome.pieces = collector.pieces;
  return outcome;
}

// Both ways on one input; returns the pieces' outcome.
Outcome ExpectSame(const PakEntry& entry, const Bytes& packed, const std::string& what, std::size_t window = 0,
                   int abortAtCall = 0) {
  const Outcome whole = Whole(entry, packed, abortAtCall);
  Outcome pieces = InPieces(entry, packed, window, abortAtCall);
  EXPECT_EQ(pieces.result, whole.result) << what;
  EXPECT_EQ(pieces.reports, whole.reports) << what;
  if (whole.result == Success) {
    EXPECT_TRUE(pieces.bytes == whole.bytes) << what;
  }
  return pieces;
}

// The overshoot by one (cut), by two (fails) and one byte too many
// announced, beside the stream's own size.
void ExpectSameAroundSize(std::uint8_t method, const Bytes& packed, std::size_t size, const std::string& what,
                          std::size_t window = 0) {
  for (int delta : {0, -1, -2, 1}) {
    if (static_cast<std::int64_t>(size) + delta < 0) continue;
    const auto unpackedSize = static_cast<std::uint32_t>(static_cast<std::int64_t>(size) + delta);
    ExpectSame(Entry(method, unpackedSize, packed), packed, what + Label(" size%+lld", delta), window);
  }
}

// ---------------------------------------------------------------------------
// Streams

// Literal runs and back-references of every copy regime (distance 0, 1, the
// overlapping short ones, 16 and above, up to 1535; lengths 0 to 33, now
// and then up to 4000 and, rarely, 65535), producing exactly outputBytes.
MarielWriter MixedMariel(std::uint64_t seed, std::size_t outputBytes) {
  static const std::int32_t kDistances[] = {0, 1, 2, 3, 5, 8, 15, 16, 17, 255, 256, 1024, 1534, 1535};
  static const std::int32_t kLengths[] = {0, 1, 2, 3, 4, 14, 15, 16, 17, 31, 33};
  static const std::int32_t kLongLengths[] = {255, 256, 1000, 4000, 65535};
  std::uint64_t state = seed;
  MarielWriter writer;
  while (writer.Output().size() < outputBytes) {
    const auto produced = static_cast<std::int32_t>(writer.Output().size());
    const auto left = static_cast<std::int32_t>(outputBytes - writer.Output().size());
    if (produced == 0 || RandomBelow(state, 3) == 0) {
      for (std::int32_t n = std::min(1 + RandomBelow(state, 40), left); n > 0; --n) {
        writer.Literal(static_cast<std::uint8_t>(NextRandom(state)));
      }
      continue;
    }
    const std::int32_t distance =
        std::min(kDistances[RandomBelow(state, static_cast<std::int32_t>(std::size(kDistances)))], produced);
    const std::int32_t length =
        RandomBelow(state, 40) == 0
            ? kLongLengths[RandomBelow(state, static_cast<std::int32_t>(std::size(kLongLengths)) - (RandomBelow(state, 8) != 0))]
            : kLengths[RandomBelow(state, static_cast<std::int32_t>(std::size(kLengths)))];
    writer.Copy(distance, std::min(length, left));
  }
  return writer;
}

// 1535 literals, then back-references at distance 1535 and 0 between
// single literals: whatever item a slide comes before, the next ones reach
// across it as far as a reference can, and write zeros after it.
MarielWriter HistoryMariel(std::uint64_t seed, std::size_t outputBytes) {
  std::uint64_t state = seed;
  MarielWriter writer;
  for (int i = 0; i < kMarielHistoryBytes; ++i) writer.Literal(static_cast<std::uint8_t>(NextRandom(state)));
  while (writer.Output().size() < outputBytes) {
    writer.Copy(kMarielHistoryBytes, 1 + RandomBelow(state, 40));
    writer.Copy(0, 1 + RandomBelow(state, 20));
    writer.Literal(static_cast<std::uint8_t>(NextRandom(state)));
  }
  return writer;
}

// Back-references of 65,535 bytes behind literal runs of 0 to 69 bytes, so
// that they begin at every distance from the end of a window.
MarielWriter LongItemMariel(std::uint64_t seed, int items) {
  std::uint64_t state = seed;
  MarielWriter writer;
  writer.Literal(0x11);
  for (int i = 0; i < items; ++i) {
    for (std::int32_t n = RandomBelow(state, 70); n > 0; --n) {
      writer.Literal(static_cast<std::uint8_t>(NextRandom(state)));
    }
    const auto produced = static_cast<std::int32_t>(writer.Output().size());
    writer.Copy(std::min(1 + RandomBelow(state, kMarielHistoryBytes), produced), 65535);
  }
  return writer;
}

// Blocks of blockBytes of data, coded where that is shorter (kind Auto).
CocotteWriter& CocotteOf(CocotteWriter& writer, const Bytes& data, std::size_t blockBytes,
                         CocotteWriter::Kind kind = CocotteWriter::Kind::Auto) {
  return writer.Blocks(data, blockBytes, kind);
}

// ---------------------------------------------------------------------------
// Every method through DecodeEntryInPieces, at the sizes where the default
// window and buffer fill.

TEST(Pieces, EveryMethodMatchesDecodeEntry) {
  struct Row {
    const char* what;
    std::uint8_t method;
    std::uint32_t unpackedSize;
    Bytes packed;
  };
  const Bytes abc = {0x00, 0x00, 0x00, 0x10, 0x61, 0x62, 0x63, 0x52};
  const std::vector<Row> rows = {
      {"none", MethodNone, 3, {1, 2, 3}},
      {"none, empty", MethodNone, 0, {}},
      {"none, sizes differ", MethodNone, 2, {1, 2, 3}},
      {"notcode", MethodNotCode, 3, {0x00, 0x5A, 0xFF}},
      {"notcode, sizes differ", MethodNotCode, 4, {0x00, 0x5A, 0xFF}},
      {"method 4", 4, 3, {1, 2, 3}},
      {"mariel, empty", MethodMariel, 0, {}},
      {"mariel, empty stream for 3 bytes", MethodMariel, 3, {}},
      {"mariel abc", MethodMariel, 9, abc},
      {"mariel abc cut by one", MethodMariel, 8, abc},
      {"mariel abc overshot by two", MethodMariel, 7, abc},
      {"mariel, distance 0", MethodMariel, 4, {0x00, 0x00, 0x00, 0x80, 0x3A, 0x00}},
      {"mariel, size 0, cut to nothing", MethodMariel, 0, {0x00, 0x00, 0x00, 0x80, 0x00}},
      {"mariel, size 0, literal", MethodMariel, 0, {0x00, 0x00, 0x00, 0x00, 0x41}},
      {"mariel, flag word cut", MethodMariel, 1, {0x00, 0x00}},
      // Literal A, then length 1 at distance 2: before the first byte.
      {"mariel, reaches before the entry", MethodMariel, 2, {0x00, 0x00, 0x00, 0x40, 0x41, 0x01}},
      {"mariel, 2^31 announced", MethodMariel, 0x80000000u, abc},
      {"cocotte, empty", MethodCocotte, 0, {}},
      {"cocotte, one stored byte", MethodCocotte, 1, {0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78}},
      {"cocotte banana", MethodCocotte, 6, {0x0C, 0x00, 0x06, 0x00, 0x03, 0x01, 0x6E, 0x00, 0x63, 0x63, 0x00, 0x00}},
      {"cocotte, two stored blocks", MethodCocotte, 6,
       {0x09, 0x00, 0x03, 0x00, 0x00, 0x00, 0x63, 0x62, 0x63, 0x09, 0x00, 0x03, 0x00, 0x03, 0x00, 0x03, 0x03, 0x03}},
      {"cocotte, coded 100 bytes", MethodCocotte, 100,
       {0x17, 0x00, 0x64, 0x00, 0x00, 0x1B, 0x4C, 0xF1, 0xEC, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x6C, 0x00, 0x00, 0x13}},
      {"cocotte, one byte short", MethodCocotte, 101,
       {0x17, 0x00, 0x64, 0x00, 0x00, 0x1B, 0x4C, 0xF1, 0xEC, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x6C, 0x00, 0x00, 0x13}},
      {"cocotte, payload cut", MethodCocotte, 100, {0x17, 0x00, 0x64, 0x00, 0x00, 0x1B, 0x4C}},
      {"cocotte, 2^31 announced", MethodCocotte, 0x80000000u, {0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x78}},
  };
  for (const Row& row : rows) ExpectSame(Entry(row.method, row.unpackedSize, row.packed), row.packed, row.what);

  // Stored entries of more than one piece.
  const Bytes stored = RandomBytes(1, 2 * kMaxPieceBytes + 5);
  for (std::uint8_t method : {MethodNone, MethodNotCode}) {
    const PakEntry entry = Entry(method, static_cast<std::uint32_t>(stored.size()), stored);
    EXPECT_EQ(ExpectSame(entry, stored, Label("stored, method %lld", method)).pieces, 3u);
  }

  // Mariel at sizes 1, the window and the window plus one, and three
  // windows and a bit.
  for (std::size_t size : {std::size_t{1}, kMarielWindowBytes - 1, kMarielWindowBytes, kMarielWindowBytes + 1,
                           3 * kMarielWindowBytes + 1234}) {
    const MarielWriter writer = MixedMariel(size, size);
    ExpectSameAroundSize(MethodMariel, writer.Bytes(), size, Label("mariel %lld", size));
  }
  // Cocotte at sizes 1, the buffer and the buffer plus one, in blocks of
  // text and of noise (which are stored).
  for (std::size_t size : {std::size_t{1}, kMaxPieceBytes - 1, kMaxPieceBytes, kMaxPieceBytes + 1}) {
    const Bytes data = size % 2 == 0 ? WordSoup(size, size) : RandomBytes(size, size);
    CocotteWriter writer;
    CocotteOf(writer, data, 32770);
    ExpectSameAroundSize(MethodCocotte, writer.Bytes(), size, Label("cocotte %lld", size));
  }
}

// ---------------------------------------------------------------------------
// Small windows: many slides per stream.

constexpr std::size_t kMarielWindows[] = {kMarielHistoryBytes, kMarielHistoryBytes + 1, 1600, 4096, 70000};

TEST(Pieces, MarielWindowsSlideAcrossEveryItem) {
  std::uint64_t seed = 1;
  for (std::size_t window : kMarielWindows) {
    const std::vector<std::pair<const char*, MarielWriter>> streams = {
        {"mixed", MixedMariel(++seed, 200000 + static_cast<std::size_t>(RandomBelow(seed, 5000)))},
        {"history", HistoryMariel(++seed, 100000)},
        {"long items", LongItemMariel(++seed, 6)},
    };
    for (const auto& [what, writer] : streams) {
      const std::size_t size = writer.Output().size();
      const std::string label = what + Label(" window %lld", window);
      ExpectSameAroundSize(MethodMariel, writer.Bytes(), size, label, window);
      const PakEntry entry = Entry(MethodMariel, static_cast<std::uint32_t>(size), writer.Bytes());
      const std::size_t pieces = InPieces(entry, writer.Bytes(), window).pieces;
      EXPECT_GE(pieces, size / window) << label;
      // Items of at most 40 bytes leave a window only when it is full to
      // within the fast path's margin.
      if (std::string(what) == "history") {
        EXPECT_LE(pieces, size / (window - 64) + 1) << label;
      }
    }
  }
  // Literals only, so that near the end of the packed bytes the careful
  // path fills the window to its last byte: the entry ends just before, at
  // and just after the end of a window.
  for (std::size_t window : {std::size_t{kMarielHistoryBytes}, std::size_t{4096}}) {
    for (std::size_t size : {window - 1, window, window + 1, 2 * window - 1, 2 * window, 2 * window + 1}) {
      MarielWriter writer;
      for (std::uint8_t byte : RandomBytes(size, size)) writer.Literal(byte);
      ExpectSameAroundSize(MethodMariel, writer.Bytes(), size, Label("literals %lld window %lld", size, window),
                           window);
    }
  }
  // The entry's end at every place of the last window: the stream cut to
  // each size (the last back-reference cut to fit) from a little below to a
  // little beyond two windows.
  const std::size_t window = 2000;
  for (std::size_t size = 2 * window - 300; size <= 2 * window + 300; ++size) {
    const MarielWriter writer = MixedMariel(99, size);
    ExpectSame(Entry(MethodMariel, static_cast<std::uint32_t>(size), writer.Bytes()), writer.Bytes(),
               Label("end at %lld", size), window);
  }
}

TEST(Pieces, BrokenMarielStreamsFailAsDecodeEntry) {
  const MarielWriter writer = MixedMariel(7, 30000);
  const Bytes& packed = writer.Bytes();
  const auto size = static_cast<std::uint32_t>(writer.Output().size());
  // The packed bytes running out in every kind of item: every cut of the
  // last 400 bytes, and every 97th before.
  for (std::size_t length = 0; length <= packed.size(); length += length + 400 < packed.size() ? 97 : 1) {
    const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(length));
    ExpectSame(Entry(MethodMariel, size, cut), cut, Label("cut at %lld", length), kMarielHistoryBytes);
  }
  // Random and mutated streams: references before the entry, overshoots of
  // every size in every window, bytes left over.
  std::uint64_t state = 5;
  for (int round = 0; round < 1500; ++round) {
    const std::size_t window = kMarielWindows[RandomBelow(state, static_cast<std::int32_t>(std::size(kMarielWindows)))];
    const Bytes random = RandomBytes(NextRandom(state), static_cast<std::size_t>(RandomBelow(state, 3000)));
    ExpectSame(Entry(MethodMariel, static_cast<std::uint32_t>(RandomBelow(state, 20000)), random), random,
               Label("random %lld", round), window);
    Bytes mutated = packed;
    for (int flips = 1 + RandomBelow(state, 3); flips > 0; --flips) {
      mutated[static_cast<std::size_t>(RandomBelow(state, static_cast<std::int32_t>(mutated.size())))] ^=
          static_cast<std::uint8_t>(1 + RandomBelow(state, 255));
    }
    ExpectSame(Entry(MethodMariel, size + RandomBelow(state, 3) - 1, mutated), mutated,
               Label("mutated %lld", round), window);
  }
}

TEST(Pieces, CocotteBuffersFlushBetweenBlocks) {
  // Blocks of every size up to the largest, stored and coded, so that a
  // buffer of one block's size flushes at nearly every block.
  CocotteWriter writer;
  std::uint64_t state = 3;
  for (std::size_t blockBytes : {32770, 1, 0, 17000, 32770, 32769, 5, 32770, 20000}) {
    const Bytes data = RandomBelow(state, 2) == 0 ? WordSoup(NextRandom(state), blockBytes)
                                                 : BinaryLike(NextRandom(state), blockBytes);
    writer.Block(data, RandomBelow(state, 3) == 0 ? CocotteWriter::Kind::Stored : CocotteWriter::Kind::Auto);
  }
  const Bytes& packed = writer.Bytes();
  const std::size_t size = writer.Output().size();
  for (std::int32_t buffer : {32770, 40000, 65540, 150000}) {
    ExpectSameAroundSize(MethodCocotte, packed, size, Label("buffer %lld", buffer), static_cast<std::size_t>(buffer));
    const Outcome pieces = InPieces(Entry(MethodCocotte, static_cast<std::uint32_t>(size), packed), packed,
                                    static_cast<std::size_t>(buffer));
    EXPECT_GE(pieces.pieces, size / static_cast<std::size_t>(buffer)) << buffer;
    // Cut anywhere, and mutated.
    for (int round = 0; round < 60; ++round) {
      const auto length = static_cast<std::size_t>(RandomBelow(state, static_cast<std::int32_t>(packed.size())));
      const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(length));
      ExpectSame(Entry(MethodCocotte, static_cast<std::uint32_t>(size), cut), cut, Label("cut at %lld", length),
                 static_cast<std::size_t>(buffer));
      Bytes mutated = packed;
      mutated[static_cast<std::size_t>(RandomBelow(state, static_cast<std::int32_t>(mutated.size())))] ^=
          static_cast<std::uint8_t>(1 + RandomBelow(state, 255));
      ExpectSame(Entry(MethodCocotte, static_cast<std::uint32_t>(size), mutated), mutated,
                 Label("mutated %lld", round), static_cast<std::size_t>(buffer));
    }
  }
}

// The host's abort at each report, and the sink's at each piece: the same
// exception as DecodeEntry, or Aborted returned with no report after it.
TEST(Pieces, CallbackAndSinkStopTheDecoding) {
  const MarielWriter mariel = MixedMariel(11, 50000);
  CocotteWriter cocotte;
  CocotteOf(cocotte, WordSoup(12, 100000), 32770);
  const Bytes stored = RandomBytes(13, 3 * kMaxPieceBytes);
  struct Row {
    const char* what;
    PakEntry entry;
    const Bytes& packed;
    std::size_t window;
  };
  const std::vector<Row> rows = {
      {"mariel", Entry(MethodMariel, static_cast<std::uint32_t>(mariel.Output().size()), mariel.Bytes()),
       mariel.Bytes(), 4096},
      {"cocotte", Entry(MethodCocotte, static_cast<std::uint32_t>(cocotte.Output().size()), cocotte.Bytes()),
       cocotte.Bytes(), 32770},
      {"none", Entry(MethodNone, static_cast<std::uint32_t>(stored.size()), stored), stored, 0},
      {"notcode", Entry(MethodNotCode, static_cast<std::uint32_t>(stored.size()), stored), stored, 0},
  };
  for (const Row& row : rows) {
    for (int abortAtCall = 1; abortAtCall <= 4; ++abortAtCall) {
      ExpectSame(row.entry, row.packed, row.what + Label(" abort at %lld", abortAtCall), row.window, abortAtCall);
    }
    const Outcome all = InPieces(row.entry, row.packed, row.window);
    ASSERT_EQ(all.result, Success) << row.what;
    for (std::size_t stopAt = 1; stopAt <= 2; ++stopAt) {
      const Outcome stopped = InPieces(row.entry, row.packed, row.window, 0, stopAt);
      EXPECT_EQ(stopped.result, Aborted) << row.what << stopAt;
      EXPECT_EQ(stopped.pieces, stopAt) << row.what;
      // No report after the piece the sink refused.
      EXPECT_LT(stopped.reports.size(), all.reports.size() + (all.reports.empty() ? 1 : 0)) << row.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Bounded memory

struct Expecting {
  std::uint8_t value = 0;
  std::uint64_t received = 0;
  std::uint64_t wrong = 0;
  std::size_t largest = 0;
};

// Checks every byte against one value instead of keeping them.
bool Expect(void* context, const std::uint8_t* bytes, std::size_t count) {
  Expecting& expecting = *static_cast<Expecting*>(context);
  for (std::size_t i = 0; i < count; ++i) expecting.wrong += bytes[i] != expecting.value;
  expecting.received += count;
  expecting.largest = std::max(expecting.largest, count);
  return true;
}

// A Cocotte entry of blocks of zeros in a few hundred kilobytes: a block of
// 31,998 bytes is 32,000 symbols, 16 of the model's 2000-symbol intervals
// once they reach their longest, so after the first few blocks each one
// meets the model in the same state and codes to the same bytes; the
// stream is those first blocks and then copies of the last.
Bytes ZeroCocotte(std::size_t blocks) {
  constexpr std::size_t kBlockBytes = 31998;
  CocotteWriter writer;
  Bytes previous;
  std::size_t blockStart = 0;
  std::size_t written = 0;
  while (written < blocks) {
    writer.Block(Bytes(kBlockBytes, 0), CocotteWriter::Kind::Coded);
    ++written;
    const Bytes block(writer.Bytes().begin() + static_cast<std::ptrdiff_t>(blockStart), writer.Bytes().end());
    blockStart = writer.Bytes().size();
    if (block == previous) break;
    previous = block;
  }
  Bytes packed = writer.Bytes();
  for (; written < blocks; ++written) packed.insert(packed.end(), previous.begin(), previous.end());
  return packed;
}

// A Mariel stream of one literal x and then `copies` back-references of
// 65,535 bytes at distance 1 (token F0, two length bytes, no distance
// byte): 1 + 65,535 * copies bytes of x from 3 bytes per reference.
// MarielWriter would hold the output too.
Bytes MarielRun(std::size_t copies) {
  Bytes packed;
  std::size_t flagAt = 0;
  for (std::size_t item = 0; item <= copies; ++item) {
    if (item % 32 == 0) {
      flagAt = packed.size();
      packed.insert(packed.end(), 4, 0);
    }
    if (item == 0) {
      packed.push_back('x');
      continue;
    }
    WriteLe32(&packed[flagAt], ReadLe32(&packed[flagAt]) | 0x80000000u >> (item % 32));
    packed.insert(packed.end(), {0xF0, 0xFF, 0xFF});
  }
  return packed;
}

TEST(Pieces, LargeEntriesDecodeInBoundedMemory) {
  const Bytes mariel = MarielRun(1024);  // 67.1 MB from 3.3 KB
  const Bytes cocotte = ZeroCocotte(768);  // 24.6 MB
  struct Row {
    const char* what;
    PakEntry entry;
    const Bytes& packed;
    std::uint8_t value;
  };
  const std::vector<Row> rows = {
      {"mariel", Entry(MethodMariel, 1 + 1024 * 65535, mariel), mariel, 'x'},
      {"cocotte", Entry(MethodCocotte, 768 * 31998, cocotte), cocotte, 0},
  };
  for (const Row& row : rows) {
    EXPECT_LT(row.packed.size() * 64, row.entry.unpackedSize) << row.what;
    EXPECT_LE(PiecesWorkingBytes(row.entry), kMaxPieceBytes + 4096) << row.what;
    Expecting expecting;
    expecting.value = row.value;
    const std::size_t before = heapInUse;
    heapPeak = heapInUse;
    const ResultCode result = DecodeEntryInPieces(row.entry, row.packed.data(), Expect, &expecting, nullptr, 0);
    const std::size_t allocated = heapPeak - before;
    EXPECT_EQ(result, Success) << row.what;
    EXPECT_EQ(expecting.received, row.entry.unpackedSize) << row.what;
    EXPECT_EQ(expecting.wrong, 0u) << row.what;
    EXPECT_LE(expecting.largest, kMaxPieceBytes) << row.what;
    EXPECT_GT(allocated, 0u) << row.what;
    EXPECT_LE(allocated, PiecesWorkingBytes(row.entry)) << row.what;
  }
}

}  // namespace
