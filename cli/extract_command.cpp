// pak extract: entries decoded through the format core and written below a
// folder. Planning (which entries, which paths, what cannot be written) is
// in extract_plan.*, the jobs that decode and write in extract_write.*, the
// status line in console.*; this file holds the command and the steps
// around the jobs: colours for --images, the output folder, the manifest.
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive.h"
#include "command.h"
#include "console.h"
#include "entry_paths.h"
#include "extract_plan.h"
#include "extract_write.h"
#include "interrupt.h"
#include "manifest.h"
#include "memory_budget.h"
#include "names.h"
#include "safe_input.h"
#include "safe_output.h"
#include "text.h"
#include "wbm.h"

namespace {

// What the decoding jobs of one run may hold at once (packed bytes and
// decoders' windows). An entry that needs more runs alone.
constexpr std::uint64_t kJobMemoryBudget = std::uint64_t{256} << 20;

// The first 768 bytes of an entry, decoded in pieces.
struct TableSink {
  std::uint8_t table[kColorTableBytes];
  std::size_t got = 0;
};

bool TakeTablePiece(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& sink = *static_cast<TableSink*>(context);
  const std::size_t take = std::min(count, sizeof sink.table - sink.got);
  std::copy(bytes, bytes + take, sink.table + sink.got);
  sink.got += take;
  return sink.got < sizeof sink.table;  // enough: stop the decoding
}

// The colours for --images: --palette, else the archive's first ".act"
// entry, else the grey ramp (said on stderr); source says which, for the
// manifest.
bool LoadColors(const Archive& archive, const ExtractOptions& options, RGBQUAD (&colors)[kPaletteEntries],
                ImagesPalette& source) {
  std::string error;
  if (!options.palette.empty()) {
    InputFile file;
    std::uint8_t table[kColorTableBytes];
    if (!file.Open(options.palette, true, error) || file.ReadAt(0, table) != sizeof table) {
      Fail(options.palette, error.empty() ? "holds fewer than the 768 bytes of a colour table" : error, kExitData);
      return false;
    }
    FillColorsFromTable(table, colors);
    source.kind = ImagesPalette::File;
    source.table.assign(std::begin(table), std::end(table));
    return true;
  }
  DirectoryCursor cursor(archive);
  ArchiveEntry entry;
  while (cursor.Next(entry, error)) {
    if (!EndsWithNoCase(entry.name, ".act")) continue;
    TableSink sink;
    std::vector<std::uint8_t> packed;
    archive.Decode(entry, packed, TakeTablePiece, &sink);
    if (sink.got == sizeof sink.table) {
      FillColorsFromTable(sink.table, colors);
      std::cerr << "pak: images: colours from the entry " << EscapeControls(entry.name) << "\n";
      source.kind = ImagesPalette::Entry;
      source.entry = entry.index;
      source.table.assign(std::begin(sink.table), std::end(sink.table));
      return true;
    }
    std::cerr << "pak: images: the entry " << EscapeControls(entry.name) << " is no colour table\n";
    break;
  }
  std::cerr << "pak: images: no .act entry; used the grey ramp\n";
  FillGreyRamp(colors);
  source.kind = ImagesPalette::Grey;
  for (int n = 0; n < 256; ++n) source.table.insert(source.table.end(), 3, static_cast<std::uint8_t>(n));
  return true;
}

// Writes the manifest through a new temporary file renamed into place, so a
// link planted at its path is replaced, never followed. A file there that
// is not a manifest (an entry's file, say) is replaced only with -f.
bool WriteManifest(const ExtractOptions& options, const Archive& archive, const std::vector<EntryPlan>& plans,
                   const std::vector<std::uint64_t>& hashes, const std::vector<std::uint64_t>& imageHashes,
                   const std::optional<ImagesPalette>& palette, std::string& error) {
  const std::string& path = options.manifest;
  if (const PathStatus status = StatPath(path, false); status.kind != FileKind::Missing) {
    if (status.kind == FileKind::Link) {
      error = "a symbolic link stands there; it is never followed or replaced";
      return false;
    }
    InputFile existing;
    if (!existing.Open(path, false, error)) return false;
    static constexpr std::string_view kStart = "pak-manifest ";
    std::uint8_t start[kStart.size()] = {};
    const bool isManifest = existing.ReadAt(0, start) == kStart.size() &&
                            std::string_view(reinterpret_cast<const char*>(start), kStart.size()) == kStart;
    if (!isManifest && !options.force) {
      error = "exists and is not a pak manifest (use -f to replace it)";
      return false;
    }
  }
  Manifest manifest;
  manifest.archiveBytes = archive.Size();
  if (!archive.Hash(manifest.archiveHash, error)) return false;
  manifest.version = static_cast<unsigned>(archive.Version());
  manifest.nameEncoding = options.encoding;
  manifest.entries.reserve(archive.EntryCount());
  DirectoryCursor cursor(archive);
  ArchiveEntry entry;
  std::size_t k = 0;
  while (cursor.Next(entry, error)) {
    ManifestEntry line;
    line.index = entry.index;
    line.nameHex = HexOf(entry.rawName);
    line.method = entry.fields.method;
    line.auxFlag = entry.fields.auxFlag;
    line.auxValue = entry.fields.auxValue;
    line.fileTime = entry.FileTime();
    line.unpackedSize = entry.fields.unpackedSize;
    while (k < plans.size() && plans[k].index < entry.index) ++k;
    if (k < plans.size() && plans[k].index == entry.index && plans[k].state == EntryState::Done) {
      line.hash = hashes[k];
      const SafePath path = MakeSafePath(entry.name);
      line.path = path.Joined();
      if (!imageHashes.empty() && imageHashes[k] != 0) {
        manifest.images.push_back({entry.index, imageHashes[k], JoinComponents(ImagePathOf(path))});
      }
    }
    manifest.entries.push_back(std::move(line));
  }
  manifest.imagesPalette = palette;
  if (!error.empty()) return false;
  const std::string text = FormatManifest(manifest);
  return WriteFileAtomically(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true, error);
}

int RunExtract(const ExtractOptions& given) {
  // Converted images are recorded in a manifest, so that repack can take
  // edited PNGs back: DIR/.pak-manifest unless --manifest names another.
  ExtractOptions options = given;
  if (options.images == "png" && options.manifest.empty()) options.manifest = options.folder + "/.pak-manifest";
  Archive archive;
  if (const int status = archive.Open(options.archive, options.offset, options.encoding); status != kExitOk) {
    return status;
  }
  CatchInterrupts();
  unsigned workers = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  Console console(!options.quiet, workers);
  ExtractPlan plan;
  if (!PlanExtract(archive, options, console, plan)) return kExitData;
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(plan.entries.size(), 1)));

  ExtractRun run;
  run.archive = &archive;
  run.options = &options;
  run.console = &console;
  run.warnings = plan.warnings;
  std::optional<ImagesPalette> palette;
  if (options.images == "png") {
    palette.emplace();
    if (!LoadColors(archive, options, run.colors, *palette)) return kExitData;
    run.haveColors = true;
  }
  std::string error;
  const Folder root = OpenOutputFolder(options.folder, error);
  if (!root.IsOpen()) return Fail(options.folder, error, kExitData);
  // All that the entries announce must fit on the disk: an archive whose
  // entries claim more is refused before the disk fills, not midway.
  if (const std::optional<std::uint64_t> free = FreeBytes(root); free && plan.bytes > *free) {
    return Fail(options.folder,
                "no room: the entries announce " + std::to_string(plan.bytes) + " bytes, the disk has " +
                    std::to_string(*free) + " free; nothing extracted",
                kExitData);
  }
  std::vector<std::uint64_t> hashes(options.manifest.empty() ? 0 : plan.entries.size());
  std::vector<std::uint64_t> imageHashes(options.manifest.empty() || !palette ? 0 : plan.entries.size());
  MemoryBudget memory(kJobMemoryBudget);
  run.root = &root;
  run.plans = &plan.entries;
  run.hashes = options.manifest.empty() ? nullptr : &hashes;
  run.imageHashes = imageHashes.empty() ? nullptr : &imageHashes;
  run.memory = &memory;

  std::size_t toWrite = 0;
  for (const EntryPlan& item : plan.entries) toWrite += item.state == EntryState::NotAttempted ? 1 : 0;
  console.Start(toWrite, plan.bytes);
  {
    std::vector<std::thread> threads;
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(ExtractWorker, std::ref(run), w);
    ExtractWorker(run, 0);
    for (std::thread& thread : threads) thread.join();
  }
  console.Finish();

  if (!options.manifest.empty() &&
      !WriteManifest(options, archive, plan.entries, hashes, imageHashes, palette, error)) {
    Fail(options.manifest, error, kExitData);
    run.failures = true;
  }
  if (StopFlag().load() && !(options.failFast && run.failures)) {
    std::size_t done = 0, failed = 0, left = 0;
    for (const EntryPlan& item : plan.entries) {
      done += item.state == EntryState::Done ? 1 : 0;
      failed += item.state == EntryState::Failed ? 1 : 0;
      left += item.state == EntryState::NotAttempted ? 1 : 0;
    }
    std::cerr << "pak: interrupted: " << done << " done, " << failed << " failed, " << left << " not attempted\n";
    return kExitInterrupted;
  }
  return run.failures ? kExitData : run.warnings ? kExitWarnings : kExitOk;
}

}  // namespace

Command AddExtractCommand(CLI::App& app) {
  auto options = std::make_shared<ExtractOptions>();
  CLI::App* parser =
      app.add_subcommand("extract", "Extract all entries, or those matching the patterns, into a folder");
  parser->alias("x");
  AddArchiveArgument(parser, options->archive);
  AddPatternArguments(parser, options->patterns);
  parser->add_option("-o,--output", options->folder, "Output folder (created if missing; default: the current one)");
  AddForceKeep(parser, options->force, options->keep, "Overwrite existing files", "Keep existing files silently");
  parser->add_flag("--no-mtime", options->noMtime, "Do not set the entries' times on the files");
  parser->add_option("--manifest", options->manifest,
                     "Also write a manifest (sizes and hashes) that lets repack recognise unchanged files quickly");
  parser->add_option("-j,--jobs", options->jobs, "Entries extracted in parallel (default: the number of cores)")
      ->check(CLI::Range(1u, 256u));
  parser->add_flag("--fail-fast", options->failFast, "Stop at the first entry that fails");
  parser
      ->add_option("--images", options->images,
                   "Also convert every WBM entry: png (recorded in the manifest, DIR/.pak-manifest by default, so "
                   "that repack takes edited PNGs back)")
      ->check(CLI::IsMember({"png"}));
  parser->add_option("--palette", options->palette, "Colour table for --images (default: the archive's first .act)");
  AddCommonOptions(parser, options->offset, options->encoding, options->ignoreCase, options->quiet, options->verbose);
  return {parser, [options] { return RunExtract(*options); }};
}
