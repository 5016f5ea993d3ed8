#include "mariel.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>

#include "bytes.h"
#include "result.h"

namespace {

constexpr std::int32_t kFlagWordBytes = 4;
constexpr std::uint32_t kFirstFlagBit = 0x80000000u;
constexpr std::int32_t kItemsPerFlagWord = 32;

constexpr unsigned kLengthCodeOneByte = 14;   // length is the next byte
constexpr unsigned kLengthCodeTwoBytes = 15;  // length is the next uint16
constexpr unsigned kFirstExtendedDistanceCode = 10;

// The most packed bytes one group's items can take: 32 tokens with a
// two-byte length and a distance byte each. With this many bytes left after
// a flag word, the group's items read no byte past the packed data and need
// no check of their own.
constexpr std::int32_t kMaxGroupItemBytes = kItemsPerFlagWord * (1 + 2 + 1);

// Copies length bytes from target - distance to target in chunks of Step
// bytes, giving the bytes a forward byte-by-byte copy gives.
// REQUIRES: distance >= Step, length >= Step. Each chunk reads bytes that lie
// at least Step bytes behind the chunk's first byte, so they are final
// before the chunk is stored; the last chunk ends exactly at target + length
// and overlaps the one before it (rewriting the same values). Writes nothing
// outside target[0, length).
template <std::int32_t Step>
inline void CopyChunks(std::uint8_t* target, std::int32_t distance, std::int32_t length) {
  assert(distance >= Step && length >= Step);
  const std::uint8_t* source = target - distance;
  std::int32_t i = 0;
  for (; i + Step <= length; i += Step) std::memcpy(target + i, source + i, Step);
  if (i < length) std::memcpy(target + length - Step, source + length - Step, Step);
}

// Copies exactly `bytes` (1..16) bytes from source to target with at most
// two moves of 1, 2, 4 or 8 bytes.
// REQUIRES: the regions do not overlap.
inline void CopyShort(std::uint8_t* target, const std::uint8_t* source, std::int32_t bytes) {
  assert(bytes >= 1 && bytes <= 16);
  if (bytes >= 8) {
    std::memcpy(target, source, 8);
    std::memcpy(target + bytes - 8, source + bytes - 8, 8);
  } else if (bytes >= 4) {
    std::memcpy(target, source, 4);
    std::memcpy(target + bytes - 4, source + bytes - 4, 4);
  } else {
    target[0] = source[0];
    if (bytes > 1) {
      target[bytes - 1] = source[bytes - 1];
      target[1] = source[1];
    }
  }
}

// CopyBackReference with wide moves where the result is the same; stores
// exactly target[0, length). Most
// back-references of the corpus are 3 to 40 bytes at distances above 16
// (text, elf); the image kind has long runs at distances 1 to 4.
// REQUIRES: 0 <= distance <= bytes before target in the block, length >= 1.
inline void CopyBackReferenceFast(std::uint8_t* target, std::int32_t distance, std::int32_t length) {
  if (distance >= length && length <= 16) {
    // No overlap: the source lies wholly before the target. Distance 0 has
    // length 0 here, which the caller skips.
    CopyShort(target, target - distance, length);
  } else if (distance >= 16) {
    CopyChunks<16>(target, distance, length);
  } else if (distance >= 8) {
    CopyChunks<8>(target, distance, length);
  } else if (distance == 1) {
    std::memset(target, target[-1], static_cast<std::size_t>(length));
  } else if (distance == 0) {
    // Every byte is copied onto itself, so the bytes keep the zeros of the
    // fresh block. The fast path may have stored ahead of the write
    // position, so the zeros are written rather than assumed.
    std::memset(target, 0, static_cast<std::size_t>(length));
  } else {
    // 2 <= distance < 8 and overlapping: the last `distance` bytes repeat.
    // Byte by byte until a multiple of the distance of at least 8 bytes
    // stands behind the write position, then 8-byte chunks at that
    // multiple, which names the same bytes of the repeating pattern.
    const std::int32_t period = distance * ((8 + distance - 1) / distance);  // 8..14
    const std::int32_t head = period - distance;
    if (length - head < 8) {
      for (std::int32_t i = 0; i < length; ++i) target[i] = target[i - distance];
      return;
    }
    for (std::int32_t i = 0; i < head; ++i) target[i] = target[i - distance];
    CopyChunks<8>(target + head, period, length - head);
  }
}

}  // namespace

void CopyBackReference(std::uint8_t* target, std::int32_t distance, std::int32_t length) {
  const std::uint8_t* source = target - distance;
  for (std::int32_t i = 0; i < length; ++i) target[i] = source[i];
}

namespace {

// How an item read with every read checked ended.
enum class ItemEnd {
  Next,     // decoded; the stream may go on
  Fail,     // the packed bytes ran out, or the item cannot be applied: false
  Stop,     // a back-reference overshooting by more than one byte ends the stream
  Stopped,  // the output's sink stopped (windowed decoding only)
};

// The output of DecodeItemChecked in one block: the item's bytes go to
// output[produced] on, and Copy moves a back-reference's bytes with the
// forward byte-by-byte result. REQUIRES of Copy: 0 <= distance <= produced,
// length >= 1, room for length bytes.
template <void (*CopyFunction)(std::uint8_t*, std::int32_t, std::int32_t)>
struct BlockWriter {
  std::uint8_t* output;
  void Literal(std::uint8_t byte, std::int32_t produced) { output[produced] = byte; }
  bool Copy(std::int32_t distance, std::int32_t length, std::int32_t produced) {
    CopyFunction(output + produced, distance, length);
    return true;
  }
};

// Decodes the item at packed[consumed] (a back-reference when reference,
// otherwise a literal) through writer, checking every read against
// packedSize and every store against unpackedSize, and advances consumed and
// produced.
// REQUIRES: 0 <= consumed <= packedSize, 0 <= produced <= unpackedSize; the
// writer holds the output so far (its last 1535 bytes, or all of it, lie
// before the write position) and takes one literal or a copy of up to
// unpackedSize - produced bytes.
template <class Writer>
inline ItemEnd DecodeItemChecked(bool reference, Writer& writer, const std::uint8_t* packed,
                                 std::int32_t unpackedSize, std::int32_t packedSize, std::int32_t& produced,
                                 std::int32_t& consumed) {
  if (consumed == packedSize) return ItemEnd::Fail;
  const unsigned byte = packed[consumed++];
  if (!reference) {
    if (produced == unpackedSize) return ItemEnd::Fail;  // only when unpackedSize is 0
    writer.Literal(static_cast<std::uint8_t>(byte), produced);
    ++produced;
    return ItemEnd::Next;
  }
  const unsigned lengthCode = byte >> 4;
  const unsigned distanceCode = byte & 0x0F;
  std::int32_t length = static_cast<std::int32_t>(lengthCode) + 1;
  if (lengthCode == kLengthCodeOneByte) {
    if (consumed == packedSize) return ItemEnd::Fail;
    length = packed[consumed++];
  } else if (lengthCode == kLengthCodeTwoBytes) {
    if (packedSize - consumed < 2) return ItemEnd::Fail;
    length = ReadLe16(packed + consumed);
    consumed += 2;
  }
  std::int32_t distance = static_cast<std::int32_t>(distanceCode) + 1;
  if (distanceCode >= kFirstExtendedDistanceCode) {
    if (consumed == packedSize) return ItemEnd::Fail;
    distance = static_cast<std::int32_t>(distanceCode - kFirstExtendedDistanceCode) * 256 + packed[consumed++];
  }

  const std::int32_t room = unpackedSize - produced;
  if (length > room) {
    // One byte too many is cut silently; more ends the stream, which then
    // fails unless the output was already complete.
    if (length - room > 1) return ItemEnd::Stop;
    length = room;
  }
  if (length > 0) {
    // The block holds no bytes before its first one: such a reference has
    // no source. Distance 0 reads the very bytes it writes.
    if (distance > produced) return ItemEnd::Fail;
    if (!writer.Copy(distance, length, produced)) return ItemEnd::Stopped;
    produced += length;
  }
  return ItemEnd::Next;
}

}  // namespace

bool UnpackMarielPlain(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                       std::int32_t packedSize, ProgressReporter reporter) {
  if (unpackedSize < 0 || packedSize < 0) return false;
  if (packedSize == 0) return unpackedSize == 0;  // no item, no report

  std::int32_t produced = 0;
  std::int32_t consumed = 0;
  std::uint32_t flags = 0;
  std::uint32_t mask = 0;  // the flag bit of the next item; 0: read a flag word
  // Invariants: 0 <= consumed <= packedSize and 0 <= produced <= unpackedSize,
  // so the differences below neither wrap nor go negative.
  do {
    if (mask == 0) {
      if (packedSize - consumed < kFlagWordBytes) return false;
      flags = ReadLe32(packed + consumed);
      consumed += kFlagWordBytes;
      mask = kFirstFlagBit;
      Report(reporter, consumed, packedSize);
    }
    BlockWriter<CopyBackReference> writer{output};
    const ItemEnd end =
        DecodeItemChecked((flags & mask) != 0, writer, packed, unpackedSize, packedSize, produced, consumed);
    if (end == ItemEnd::Fail) return false;
    if (end == ItemEnd::Stop) break;
    mask >>= 1;
  } while (produced < unpackedSize && consumed < packedSize);

  assert(consumed <= packedSize && produced <= unpackedSize);
  return consumed == packedSize && produced == unpackedSize;
}

namespace {

// A group's items as bits: the flag word in the upper half, one item per bit
// from bit 63 down, and a sentinel bit below the last item. Shifting out the
// items one run at a time leaves the sentinel alone at bit 63 when the group
// is done; countl_zero never sees zero.
constexpr std::uint64_t kGroupSentinel = std::uint64_t{1} << 31;
constexpr std::uint64_t kGroupDone = std::uint64_t{1} << 63;

inline std::uint64_t GroupBits(std::uint32_t flags) { return (std::uint64_t{flags} << 32) | kGroupSentinel; }

// The fast path moves 16 bytes at a time without trimming the last move to
// the item's end: up to 15 bytes past the bytes a back-reference produces,
// up to 32 past a run of literals. These stores land in output not yet
// produced, which the following items overwrite, so they need room, not
// care: a back-reference takes the fast path only with at least
// kSpareOutput bytes after it, a run of literals only with kRunOutput bytes
// in front of it.
constexpr std::int32_t kSpareOutput = 16;
constexpr std::int32_t kRunOutput = kItemsPerFlagWord + kSpareOutput;

// Packed bytes after a flag word that let its group's items be read
// unchecked: the items take at most kMaxGroupItemBytes, and a run of
// literals reads 32 bytes from its start, at most kMaxGroupItemBytes - 1
// bytes in.
constexpr std::int32_t kFastInputMargin = kMaxGroupItemBytes + kItemsPerFlagWord;

inline void Move16(std::uint8_t* target, const std::uint8_t* source) { std::memcpy(target, source, 16); }

// A back-reference at distance >= 16 in 16-byte moves. Each move reads bytes
// at least 16 behind its first store, so they are final when it reads them.
// Stores up to 15 bytes past target + length.
inline void CopyFarOverlong(std::uint8_t* target, std::int32_t distance, std::int32_t length) {
  assert(distance >= 16);
  const std::uint8_t* source = target - distance;
  Move16(target, source);
  for (std::int32_t i = 16; i < length; i += 16) Move16(target + i, source + i);
}

// The output of the windowed decoding (UnpackMarielInPieces) in one buffer:
//
//   [history: kMarielHistoryBytes][window: windowBytes, or the entry if less]
//   ^buffer                       ^start                                      ^end
//
// When an item does not fit before end, the window slides: its finished
// bytes [start, out) go to the sink and the last kMarielHistoryBytes of them,
// all that a back-reference can reach, move to the history. The fast path
// takes an item only when its stores (those past the item's end included)
// stay before end, so the buffer needs no slack; a back-reference longer
// than the room left is copied across slides, in parts. The bytes from out on
// are never read before they are written: a back-reference reads only
// behind out, and distance 0 stores its zeros (CopyBackReferenceFast), so
// the buffer needs no clearing either.
struct MarielWindow {
  std::uint8_t* buffer = nullptr;
  std::uint8_t* start = nullptr;
  std::uint8_t* end = nullptr;
  std::int32_t startProduced = 0;  // entry bytes before start
  PieceSink sink = nullptr;
  void* context = nullptr;
  bool stopped = false;  // the sink returned false
};

// Hands [window.start, out) to the sink in pieces of at most
// kMaxPieceBytes; false, and stopped, when the sink stops.
bool HandOut(MarielWindow& window, const std::uint8_t* out) {
  for (const std::uint8_t* piece = window.start; piece < out;) {
    const std::size_t count = std::min(static_cast<std::size_t>(out - piece), kMaxPieceBytes);
    if (!window.sink(window.context, piece, count)) {
      window.stopped = true;
      return false;
    }
    piece += count;
  }
  return true;
}

// Hands out the window's finished bytes [start, out) and starts the next
// window at start, behind the last kMarielHistoryBytes of them; returns the
// new write position, start, or null when the sink stops.
// REQUIRES: at least kMarielHistoryBytes bytes in [start, out).
std::uint8_t* Slide(MarielWindow& window, std::uint8_t* out) {
  assert(out - window.start >= kMarielHistoryBytes);
  if (!HandOut(window, out)) return nullptr;
  std::memcpy(window.buffer, out - kMarielHistoryBytes, kMarielHistoryBytes);
  window.startProduced += static_cast<std::int32_t>(out - window.start);
  return window.start;
}

// Where the entry's end lies in the window, or end when it lies beyond it.
std::uint8_t* WindowLimit(const MarielWindow& window, std::int32_t unpackedSize) {
  const std::int32_t left = unpackedSize - window.startProduced;
  return left <= window.end - window.start ? window.start + left : window.end;
}

// The careful path's output in a window: a literal needs one byte, which
// the caller makes sure of; a back-reference is copied in parts, with a
// slide whenever the window is full.
struct WindowWriter {
  MarielWindow& window;
  std::uint8_t* out;  // the caller takes it back after the item
  void Literal(std::uint8_t byte, std::int32_t) { *out++ = byte; }
  // REQUIRES as BlockWriter's Copy, except for the room: the entry is not
  // complete while the window is full, so [start, end) holds the whole
  // window, at least kMarielHistoryBytes.
  bool Copy(std::int32_t distance, std::int32_t length, std::int32_t) {
    for (;;) {
      const std::int32_t room = static_cast<std::int32_t>(window.end - out);
      if (length <= room) {
        CopyBackReferenceFast(out, distance, length);
        out += length;
        return true;
      }
      if (room > 0) {
        CopyBackReferenceFast(out, distance, room);
        out += room;
        length -= room;
      }
      out = Slide(window, out);
      if (out == nullptr) return false;
    }
  }
};

// UnpackMariel (Windowed false: into output, unpackedSize bytes) and
// UnpackMarielInPieces (Windowed true: through window, output unused) in one
// loop; the window adds a slide where an item does not fit and nothing to
// the whole-block instance (callgrind: the same instruction counts as the
// decoder before the window, on every stream of decode_bench and
// stage_bench). Answers as UnpackMariel; false also when the window's sink
// stops (window->stopped).
// REQUIRES: unpackedSize >= 0, packedSize > 0.
template <bool Windowed>
bool UnpackMarielCore(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                      std::int32_t packedSize, ProgressReporter& reporter, MarielWindow* window) {
  std::int32_t produced = 0;
  std::int32_t consumed = 0;
  // The write position, the entry's first byte (floor: a back-reference
  // must not reach before it) and where the fast path must stop. Whole: the
  // block. Windowed: out stays across groups; after the first slide the
  // history lies before start and floor is the buffer's first byte, which
  // no distance reaches.
  std::uint8_t* out = nullptr;
  const std::uint8_t* floor = nullptr;
  std::uint8_t* outputEnd = nullptr;
  // Windowed: the window's bounds and entry bytes before start, in locals
  // that change only at a slide (recomputed for every group, they cost 22
  // instructions a group, 35 % more on a stream of literals; callgrind).
  std::uint8_t* windowStart = nullptr;
  std::uint8_t* windowEnd = nullptr;
  std::int32_t startProduced = 0;
  auto afterSlide = [&] {
    startProduced = window->startProduced;
    floor = startProduced == 0 ? windowStart : window->buffer;
    outputEnd = WindowLimit(*window, unpackedSize);
  };
  if constexpr (Windowed) {
    windowStart = window->start;
    windowEnd = window->end;
    out = windowStart;
    afterSlide();
  } else {
    out = output;
    floor = output;
    outputEnd = output + unpackedSize;
  }
  // Invariants: 0 <= consumed <= packedSize and 0 <= produced <= unpackedSize,
  // so the differences below neither wrap nor go negative. Each pass of the
  // outer loop reads one flag word and decodes up to 32 items; after every
  // item, decoding goes on only while produced < unpackedSize and
  // consumed < packedSize, as in UnpackMarielPlain.
  for (;;) {
    if (packedSize - consumed < kFlagWordBytes) return false;
    std::uint64_t bits = GroupBits(ReadLe32(packed + consumed));
    consumed += kFlagWordBytes;
    Report(reporter, consumed, packedSize);

    if (packedSize - consumed >= kFastInputMargin) {
      // Fast path: the group's items cannot run out of packed bytes, and
      // consumed stays below packedSize after each of them. An item whose
      // output would come near outputEnd leaves the rest of the group to
      // the careful path below, which starts again at that item; so here
      // produced stays below unpackedSize as well. The stores past each
      // item's end and one 16-byte move for the common copy remove the
      // length-dependent branches, which mispredicted on most items: 178 ->
      // 257 MB/s on text-like and 213 -> 255 on binary-like streams
      // (bench/stage_bench; the plain decoder 108 and 158), `pak test` of
      // the corpus as one entry 340 -> 180 ms.
      const std::uint8_t* in = packed + consumed;
      if constexpr (!Windowed) out = output + produced;
      for (;;) {  // windowed: again after each slide
        for (;;) {
          // The literals before the next back-reference (or the end of the
          // group): a run of 0 to 32.
          if (outputEnd - out < kRunOutput) break;
          const int run = std::countl_zero(bits);
          Move16(out, in);
          if (run > 16) Move16(out + 16, in + 16);
          out += run;
          in += run;
          bits <<= run;
          if (bits == kGroupDone) break;

          // A back-reference: the top bit is set.
          const std::uint8_t* const item = in;
          const unsigned token = *in++;
          const unsigned lengthCode = token >> 4;
          const unsigned distanceCode = token & 0x0F;
          std::int32_t length = static_cast<std::int32_t>(lengthCode) + 1;
          if (lengthCode >= kLengthCodeOneByte) [[unlikely]] {
            if (lengthCode == kLengthCodeOneByte) {
              length = *in++;
            } else {
              length = ReadLe16(in);
              in += 2;
            }
          }
          // Almost every distance takes the extension byte (the short codes
          // reach only 1..10): read it anyway and select, without a branch.
          const bool extended = distanceCode >= kFirstExtendedDistanceCode;
          const std::int32_t distance =
              extended ? static_cast<std::int32_t>(distanceCode - kFirstExtendedDistanceCode) * 256 + *in
                       : static_cast<std::int32_t>(distanceCode) + 1;
          in += extended;
          if (outputEnd - out - kSpareOutput < length) {
            in = item;
            break;
          }
          if (distance > out - floor) [[unlikely]] {
            if (length > 0) return false;  // reaches before the first output byte
          } else if (distance >= 16) [[likely]] {
            if (length <= 16) [[likely]] {
              Move16(out, out - distance);
            } else {
              CopyFarOverlong(out, distance, length);
            }
          } else if (length > 0) {
            CopyBackReferenceFast(out, distance, length);
          }
          out += length;
          bits <<= 1;
        }
        if constexpr (Windowed) {
          // An item stopped by the window's end (the entry's lies at or
          // beyond it): slide, and try it again. One that does not fit a
          // fresh window, or that stops within the first
          // kMarielHistoryBytes of one, is the careful path's, as is the
          // entry's end.
          if (bits != kGroupDone && outputEnd == windowEnd && out - windowStart >= kMarielHistoryBytes) {
            out = Slide(*window, out);
            if (out == nullptr) return false;
            afterSlide();
            continue;
          }
        }
        break;
      }
      consumed = static_cast<std::int32_t>(in - packed);
      if constexpr (Windowed) {
        produced = startProduced + static_cast<std::int32_t>(out - windowStart);
      } else {
        produced = static_cast<std::int32_t>(out - output);
      }
      // produced equals unpackedSize only when both are 0: the first run of
      // literals then left at once.
      assert(consumed < packedSize && (produced < unpackedSize || unpackedSize == 0));
    }

    // Careful path: the group near the end of the packed data, or the rest
    // of a group whose output came near the entry's end. Every read is
    // checked and every store is exact.
    for (; bits != kGroupDone; bits <<= 1) {
      ItemEnd end = ItemEnd::Next;
      if constexpr (Windowed) {
        // A full window slides before an item, so that a literal has room.
        // The one item decoded with the entry complete, the first of an
        // empty entry, writes nothing and needs none.
        if (out == windowEnd && produced < unpackedSize) out = Slide(*window, out);
        if (out != nullptr) {
          WindowWriter writer{*window, out};
          end = DecodeItemChecked((bits & kGroupDone) != 0, writer, packed, unpackedSize, packedSize, produced,
                                  consumed);
          out = end == ItemEnd::Stopped ? nullptr : writer.out;
        }
        if (out == nullptr) return false;  // the sink stopped
        afterSlide();  // if there was one
      } else {
        BlockWriter<CopyBackReferenceFast> writer{output};
        end = DecodeItemChecked((bits & kGroupDone) != 0, writer, packed, unpackedSize, packedSize, produced,
                                consumed);
      }
      if (end == ItemEnd::Fail) return false;
      if (end == ItemEnd::Stop) goto Finish;
      if (produced == unpackedSize || consumed == packedSize) goto Finish;
    }
  }
Finish:
  assert(consumed <= packedSize && produced <= unpackedSize);
  return consumed == packedSize && produced == unpackedSize;
}

}  // namespace

bool UnpackMariel(std::uint8_t* output, const std::uint8_t* packed, std::int32_t unpackedSize,
                  std::int32_t packedSize, ProgressReporter reporter) {
  if (unpackedSize < 0 || packedSize < 0) return false;
  if (packedSize == 0) return unpackedSize == 0;  // no item, no report
  return UnpackMarielCore<false>(output, packed, unpackedSize, packedSize, reporter, nullptr);
}

std::size_t MarielPiecesBytes(std::int32_t unpackedSize, std::size_t windowBytes) {
  if (unpackedSize < 0) return 0;
  return kMarielHistoryBytes + std::min(static_cast<std::size_t>(unpackedSize), windowBytes);
}

ResultCode UnpackMarielInPieces(const std::uint8_t* packed, std::int32_t unpackedSize, std::int32_t packedSize,
                                ProgressReporter reporter, PieceSink sink, void* context, std::size_t windowBytes) {
  assert(windowBytes >= kMarielHistoryBytes);
  if (unpackedSize < 0 || packedSize < 0) return BrokenData;
  if (packedSize == 0) return unpackedSize == 0 ? Success : BrokenData;  // no item, no report

  const std::size_t bufferBytes = MarielPiecesBytes(unpackedSize, windowBytes);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bufferBytes]);
  if (buffer == nullptr) throw ESpiError(OutOfMemory);
  MarielWindow window;
  window.buffer = buffer.get();
  window.start = window.buffer + kMarielHistoryBytes;
  window.end = window.buffer + bufferBytes;
  window.sink = sink;
  window.context = context;

  if (!UnpackMarielCore<true>(nullptr, packed, unpackedSize, packedSize, reporter, &window)) {
    return window.stopped ? Aborted : BrokenData;
  }
  // The last window's bytes, up to the entry's end.
  return HandOut(window, WindowLimit(window, unpackedSize)) ? Success : Aborted;
}
