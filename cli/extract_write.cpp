/*
 * Decodes planned entries into files, with several workers sharing one ExtractRun. Each worker
 * takes the next plan index from an atomic counter. ExtractOne then reads the entry and begins a
 * file below the root. It checks the disk budget and takes its memory share, and TakePiece streams
 * the decoded pieces into the file, the hash and the held image. The file is committed, with the
 * entry's time, only after a whole successful decode, and the PNG is converted last. The warnings,
 * failures and announced fields are atomics that all workers update. Each plan is written only by
 * the worker that took it.
 */
#include "extract_write.h"

#include <algorithm>
#include <string>

#include "interrupt.h"
#include "manifest.h"
#include "names.h"
#include "png_output.h"
#include "safe_output.h"

namespace {

// A WBM entry is held whole for its PNG only up to this size; a larger one
// (the largest real image is 12 + 65535 x 65535 bytes) gets no PNG here.
constexpr std::uint64_t kLargestImageHeld = std::uint64_t{256} << 20;

// What the decoder's pieces go through: the file, the manifest's hash, the
// image bytes, the status line.
struct Sink {
  FileBelow* file = nullptr;
  Fnv1a64Stream* hash = nullptr;
  std::vector<std::uint8_t>* image = nullptr;
  Console* console = nullptr;
  unsigned worker = 0;
  // Bytes of this entry written so far, for the worker's status line.
  std::uint64_t done = 0;
  // Set when the file write fails. A write failure and a decoder failure both abort the decode,
  // and this flag tells them apart.
  bool writeFailed = false;
  std::string error;
};

bool TakePiece(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& sink = *static_cast<Sink*>(context);
  // Returning false aborts the decode. Because the stop flag is checked on every piece, an
  // interrupt stops a large entry midway.
  if (StopFlag().load()) return false;
  if (!sink.file->Write({bytes, count}, sink.error)) {
    sink.writeFailed = true;
    return false;
  }
  // The hash and the image take a piece only after it was written to the file.
  if (sink.hash != nullptr) sink.hash->Add({bytes, count});
  if (sink.image != nullptr) sink.image->insert(sink.image->end(), bytes, bytes + count);
  sink.done += count;
  sink.console->Partial(sink.worker, sink.done);
  return true;
}

// Force wins when both -f and keep are set.
Existing ExistingOf(const ExtractOptions& options) {
  return options.force ? Existing::Replace : options.keep ? Existing::Keep : Existing::Refuse;
}

// Says what became of a file that was not written; true when the outcome
// is a warning (exists, link), false for a failure.
void ReportNotWritten(ExtractRun& run, WriteOutcome outcome, const std::string& shown, const std::string& error) {
  switch (outcome) {
    // With keep, an existing file is passed over silently and is no warning.
    case WriteOutcome::Exists:
      if (!run.options->keep) {
        run.console->Warn("files skipped: they exist", "pak: skipped " + shown + ": file exists (use -f to overwrite)");
        run.warnings = true;
      }
      break;
    case WriteOutcome::IsSymlink:
      run.console->Warn("files skipped: a symbolic link stands there",
                        "pak: skipped " + shown + ": a symbolic link stands there; it is never followed or replaced");
      run.warnings = true;
      break;
    case WriteOutcome::Failed:
      run.console->Say("pak: " + shown + ": " + error);
      run.failures = true;
      break;
    case WriteOutcome::Written:
      break;
  }
}

// NAME.png beside the extracted WBM entry; its hash into *pngHash when
// written.
void ConvertImage(ExtractRun& run, const SafePath& path, std::span<const std::uint8_t> bytes, std::uint64_t* pngHash) {
  const std::string shown = path.Joined();
  // The size fits in 32 bits because images are held only up to kLargestImageHeld. For example,
  // 256 << 20 is 268435456, which is well below 2^32.
  const InputSource input{bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0};
  WbmImage image;
  // The entry's own file is already committed, so a bad image is only a warning.
  if (ReadWbmImage(input, image) != Success) {
    run.console->Warn("images not converted", "pak: " + shown + ": not a WBM image; no PNG written");
    run.warnings = true;
    return;
  }
  std::vector<std::uint8_t> png;
  std::string error;
  if (!EncodePng(image, run.colors, png, error)) {
    run.console->Say("pak: " + shown + ": " + error);
    run.failures = true;
    return;
  }
  const std::vector<std::string> target = ImagePathOf(path);
  // The PNG gets no file time and follows the same policy for existing files as entries do.
  const WriteOutcome outcome = WriteBelow(*run.root, target, png, ExistingOf(*run.options), std::nullopt, error);
  if (outcome != WriteOutcome::Written) {
    ReportNotWritten(run, outcome, JoinComponents(target), error);
  } else if (pngHash != nullptr) {
    *pngHash = Fnv1a64(png);
  }
}

// Gives back what a job took from the budgets, on every path.
struct Reservation {
  MemoryBudget* memory = nullptr;
  std::uint64_t memoryCost = 0;
  std::atomic<std::uint64_t>* announced = nullptr;
  std::uint64_t bytes = 0;
  // The destructor runs on every return from ExtractOne. A job refused for disk space never set
  // memory, so it gives back only its announced bytes.
  ~Reservation() {
    if (memory != nullptr) memory->Release(memoryCost);
    if (announced != nullptr) *announced -= bytes;
  }
};

void ExtractOne(ExtractRun& run, EntryPlan& plan, std::uint64_t* hash, std::uint64_t* pngHash, unsigned worker) {
  const ExtractOptions& options = *run.options;
  ArchiveEntry entry;
  std::string error;
  if (!run.archive->ReadEntry(plan.index, entry, error)) {
    plan.state = EntryState::Failed;
    run.console->Say("pak: " + run.archive->Path() + ": " + error);
    run.failures = true;
    return;
  }
  const SafePath path = MakeSafePath(entry.name);
  const std::string shown = path.Joined();
  FileBelow file;
  const WriteOutcome begun = file.Begin(*run.root, path.components, ExistingOf(options), error);
  if (begun != WriteOutcome::Written) {
    plan.state = begun == WriteOutcome::Failed ? EntryState::Failed : EntryState::Skipped;
    ReportNotWritten(run, begun, shown, error);
    return;
  }

  const std::uint64_t size = entry.fields.unpackedSize;
  // The image is held only when colours were loaded, the plan gave the image a path free of
  // conflict, and the entry is at most 256 MiB. A larger WBM is still extracted, just without a
  // PNG.
  const bool image = run.haveColors && plan.claim.HasImage() && size <= kLargestImageHeld;
  Reservation reservation;
  reservation.announced = &run.announced;
  reservation.bytes = size;
  // The result is the total that all running jobs announce, this entry included. For example, with
  // 4 GB free, a running 3 GB job and a new 2 GB entry give 5 GB, so the new entry is refused
  // "beside the entries being written".
  const std::uint64_t announced = run.announced += size;
  if (const std::optional<std::uint64_t> free = file.FreeBytes(); free && announced > *free) {
    plan.state = EntryState::Failed;
    run.console->Say("pak: " + shown + ": no room: the entry announces " + std::to_string(size) + " bytes, the disk has " +
                     std::to_string(*free) + " free" +
                     (announced > size ? " beside the entries being written" : "") + "; not written");
    run.failures = true;
    return;
  }
  reservation.memory = run.memory;
  // The cost is the packed bytes plus the decoder's working bytes plus, for an image, the whole
  // unpacked entry.
  reservation.memoryCost = entry.fields.packedSize + PiecesWorkingBytes(entry.fields) + (image ? size : 0);
  run.memory->Acquire(reservation.memoryCost);

  run.console->Current(shown);
  Fnv1a64Stream stream;
  std::vector<std::uint8_t> imageBytes;
  Sink sink;
  sink.file = &file;
  sink.hash = hash != nullptr ? &stream : nullptr;
  sink.image = image ? &imageBytes : nullptr;
  sink.console = run.console;
  sink.worker = worker;
  // The packed buffer is reused across entries by the same worker thread. It is dropped after an
  // entry that grew it past 64 MiB, so one large entry does not keep that memory for the rest of
  // the run.
  thread_local std::vector<std::uint8_t> packed;
  const DecodeOutcome outcome = run.archive->Decode(entry, packed, TakePiece, &sink);
  if (packed.capacity() > (std::size_t{64} << 20)) std::vector<std::uint8_t>().swap(packed);
  // Clears this worker's partial count on the status line, whatever the outcome.
  run.console->Partial(worker, 0);
  // An abort caused by an interrupt leaves the state NotAttempted, so the summary counts the entry
  // as not attempted. The file is never committed.
  if (outcome.result == Aborted && StopFlag().load() && !sink.writeFailed) return;  // not attempted
  // This is checked before the decode result, because a failed write makes the decoder report
  // Aborted.
  if (sink.writeFailed) {
    plan.state = EntryState::Failed;
    run.console->Say("pak: " + shown + ": " + sink.error);
    run.failures = true;
    return;
  }
  if (outcome.result != Success) {
    plan.state = EntryState::Failed;
    run.console->Say("pak: " + shown + ": " + outcome.Text() +
                     (options.verbose ? " (code " + std::to_string(outcome.result) + ")" : ""));
    run.failures = true;
    return;
  }
  std::optional<std::int64_t> mtime;
  // Only version 3 archives carry a time, and the values 0 and -1 are not used as times.
  if (!options.noMtime && run.archive->Version() == 3 && entry.timestamp != 0 && entry.timestamp != -1) {
    mtime = entry.timestamp;
  }
  const WriteOutcome committed = file.Commit(mtime, error);
  if (committed != WriteOutcome::Written) {
    // The target can still turn out to exist or be a link at commit, which gives Skipped rather
    // than Failed.
    plan.state = committed == WriteOutcome::Failed ? EntryState::Failed : EntryState::Skipped;
    ReportNotWritten(run, committed, shown, error);
    return;
  }
  plan.state = EntryState::Done;
  if (hash != nullptr) *hash = stream.Value();
  run.console->EntryDone(worker, size);
  // The entry stays Done whatever becomes of its PNG.
  if (image) ConvertImage(run, path, imageBytes, pngHash);
}

}  // namespace

void ExtractWorker(ExtractRun& run, unsigned worker) {
  while (!StopFlag().load()) {
    // fetch_add hands each index to exactly one worker, so no plan is processed twice.
    const std::size_t k = run.next.fetch_add(1);
    if (k >= run.plans->size()) return;
    EntryPlan& plan = (*run.plans)[k];
    if (plan.state != EntryState::NotAttempted) continue;  // refused before the run
    ExtractOne(run, plan, run.hashes != nullptr ? &(*run.hashes)[k] : nullptr,
               run.imageHashes != nullptr ? &(*run.imageHashes)[k] : nullptr, worker);
    // Other workers see the flag at their next piece or their next take.
    if (plan.state == EntryState::Failed && run.options->failFast) StopFlag().store(true);
  }
}
