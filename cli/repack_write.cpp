// pak repack's last step: NEW written as a stream (repack.h).
#include <algorithm>
#include <iostream>

#include "command.h"
#include "console.h"
#include "interrupt.h"
#include "packing.h"
#include "repack.h"
#include "safe_output.h"
#include "text.h"

// Writes NEW from the fates worked out in planning. When no entry changed, none was deleted and
// nothing is added, ORIGINAL is copied byte for byte. Otherwise the header goes first, then the
// packed data of each entry that is not deleted, in entry order: copied from ORIGINAL when Kept,
// repacked from a replacement or DIR's file when not. The additions follow, then the directory,
// and then the header is written again at offset 0. Every failure or interrupt returns before
// out.Commit.
int RepackRun::Write(std::size_t changed, std::size_t deleted, std::size_t keptAsIs) {
  std::string error;
  NewFile out;
  if (!out.Create(options.output, options.force, error)) return Fail(options.output, error, kExitData);
  std::vector<std::uint8_t> buffer;
  if (changed == 0 && deleted == 0 && additions.empty()) {
    // Pieces of at most 1 MiB: a 300 KiB archive is one read, a 3 MiB archive three; an empty
    // archive leaves the buffer empty and the loop never runs.
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(archive.Size(), std::uint64_t{1} << 20)));
    for (std::uint64_t at = 0; at < archive.Size();) {
      if (StopFlag().load()) {
        std::cerr << "pak: interrupted; nothing written\n";
        return kExitInterrupted;
      }
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(archive.Size() - at, buffer.size()));
      if (!archive.ReadAt(at, std::span(buffer.data(), count), error)) return Fail(options.original, error, kExitData);
      if (!out.Write(std::span(buffer.data(), count), error)) return Fail(options.output, error, kExitData);
      at += count;
    }
    if (!out.Commit(error)) return Fail(options.output, error, kExitData);
    std::cerr << "pak: wrote " << options.output << ": " << Count(entries.size(), "entry", "entries")
              << ", nothing changed (a copy of the original)\n";
    return kExitOk;
  }

  const int version = archive.Version();
  std::uint64_t bytesTotal = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fates[i].fate != Fate::Deleted) bytesTotal += entries[i].fields.unpackedSize;
  }
  for (const Addition& addition : additions) bytesTotal += addition.size;
  Console console(!options.quiet, 1);
  // Entries to be written: with 10 entries, 2 deleted and 1 addition the progress expects 9, and
  // bytesTotal above counts unpacked bytes for that same set.
  console.Start(entries.size() - deleted + additions.size(), bytesTotal);
  PakLayout layout(version);
  if (!out.Write(layout.Header(), error)) return Fail(options.output, error, kExitData);
  // Records the entry in layout before its bytes go out, so layout's offsets follow the stream,
  // and turns a length_error from Add into a data failure. It returns false on any failure or
  // interrupt; callers tell the two apart by asking StopFlag again.
  auto append = [&](const PakWriteEntry& entry, std::span<const std::uint8_t> packed, const std::string& shown) {
    try {
      layout.Add(entry, packed.size());
    } catch (const std::length_error& failure) {
      Fail(options.output, failure.what(), kExitData);
      return false;
    }
    if (!out.Write(packed, error)) {
      Fail(options.output, error, kExitData);
      return false;
    }
    if (StopFlag().load()) {
      console.Say("pak: interrupted at " + shown + "; nothing written");
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fates[i].fate == Fate::Deleted) continue;
    const PakEntry& fields = entries[i].fields;
    PakWriteEntry entry = WriteEntryOfStored(fields);
    const std::string shown = EscapeControls(entries[i].name);
    console.Current(shown);
    std::span<const std::uint8_t> packed;
    if (fates[i].fate == Fate::Kept) {
      // Packed data offsets count from the end of the 16-byte header.
      const std::uint64_t start = kPakHeaderBytes + std::uint64_t{fields.dataOffset};
      // Compared as packedSize against Size minus start so the sum never overflows: in a 1000-byte
      // archive an entry at dataOffset 900 starts at 916 and may hold at most 84 bytes.
      if (start > archive.Size() || fields.packedSize > archive.Size() - start) {
        return Fail(options.original, shown + ": packed data lie outside the archive; it cannot be copied",
                    kExitData);
      }
      buffer.resize(fields.packedSize);
      if (!archive.ReadAt(start, buffer, error)) return Fail(options.original, error, kExitData);
      // packed points into buffer, which the next Kept entry reuses, so it has to be appended
      // before the loop goes on.
      packed = buffer;
    } else {
      const std::optional<std::string> method = PackMethodName(fields.method);
      if (!method) return Fail(shown, "changed, but its method cannot be encoded", kExitData);
      std::vector<std::uint8_t> data;
      // A replacement is moved out, so it is used once; otherwise DIR's file is read again below
      // root without following links.
      if (fates[i].replacement) {
        data = std::move(*fates[i].replacement);
      } else {
        InputFile file;
        if (!file.OpenBelow(root, paths[i].components, error) || !file.ReadAll(data, INT32_MAX, error)) {
          return Fail(Shown(paths[i].components), error, kExitData);
        }
      }
      Pack(data, *method, 2, entry);
      packed = entry.packed;
    }
    if (!append(entry, packed, shown)) return StopFlag().load() ? kExitInterrupted : kExitData;
    console.EntryDone(0, fields.unpackedSize);
  }
  for (const Addition& addition : additions) {
    const std::string shown = Shown(addition.components);
    InputFile file;
    std::vector<std::uint8_t> data;
    if (!file.OpenBelow(root, addition.components, error) || !file.ReadAll(data, INT32_MAX, error)) {
      return Fail(shown, error, kExitData);
    }
    PakWriteEntry entry;
    entry.name = addition.fields.name;
    entry.extension = addition.fields.extension;
    // Only version 3 carries a file time, taken from the file's modification time.
    if (version == 3) entry.fileTime = StoredTimeOf(file.ModifiedSeconds());
    console.Current(shown);
    Pack(data, "auto", 2, entry);
    if (!append(entry, entry.packed, shown)) return StopFlag().load() ? kExitInterrupted : kExitData;
    console.EntryDone(0, data.size());
  }
  console.Finish();
  // The directory follows all the data, then the header is written over the first bytes now that
  // layout holds every entry; the output is committed only when both writes succeed.
  if (!out.Write(layout.Directory(), error) || !out.WriteAt(0, layout.Header(), error) || !out.Commit(error)) {
    return Fail(options.output, error, kExitData);
  }
  // Kept counts every entry neither changed nor deleted: 10 entries, 3 changed and 2 deleted give
  // 5 kept.
  std::cerr << "pak: wrote " << options.output << ": " << Count(layout.EntryCount(), "entry", "entries") << " (" << changed
            << " changed, " << additions.size() << " added, " << deleted << " deleted, "
            << entries.size() - changed - deleted << " kept"
            << (keptAsIs != 0 ? ", " + std::to_string(keptAsIs) + " of them without a file" : "") << ")\n";
  return kExitOk;
}
