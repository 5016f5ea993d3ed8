// Decoding one entry in pieces: the entry's bytes handed to a sink in
// order, a piece at a time, for outputs that are files and pipes (the
// tool's test, cat and extract). Memory stays within a window that does not
// grow with the entry's size; the plug-in's GetFile, which must return one
// block, decodes into that block with DecodeEntry instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "main.h"
#include "progress.h"
#include "result.h"

// Takes the next count bytes of the entry (count > 0); returns false to
// stop, which ends the decoding with Aborted. The bytes are valid during
// the call only.
using PieceSink = bool (*)(void* context, const std::uint8_t* bytes, std::size_t count);

// Largest piece handed to a sink.
constexpr std::size_t kMaxPieceBytes = std::size_t{1} << 20;

// Decodes entry from its packedSize bytes at packed (null when they do not
// lie within the archive). Results as DecodeEntry's for every input:
// Success exactly when DecodeEntry succeeds, and then the pieces,
// concatenated, are exactly its output, unpackedSize bytes in all; on any
// other result the pieces handed out so far are to be discarded. Aborted
// when the sink stops; progress reports as DecodeEntry's. Lets
// ESpiError(Aborted, BrokenData, OutOfMemory) pass as DecodeEntry does.
ResultCode DecodeEntryInPieces(const PakEntry& entry, const std::uint8_t* packed, PieceSink sink, void* context,
                               ProgressCallback callback, std::int32_t userData);

// The most DecodeEntryInPieces allocates for entry, beyond the packed bytes
// the caller holds: for callers that share memory among several decodings.
std::uint64_t PiecesWorkingBytes(const PakEntry& entry);
