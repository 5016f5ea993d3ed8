// pak repack ORIGINAL DIR -o NEW: the archive rebuilt from a folder of its
// files, as extract wrote them and the user then edited them. The rules are
// in repack.h; this file takes the options, opens ORIGINAL and the
// manifest, runs the steps and says what will be done before it is done.
#include <iostream>
#include <memory>
#include <string>

#include "code_page.h"
#include "command.h"
#include "interrupt.h"
#include "repack.h"
#include "text.h"

namespace {

// The manifest's file name inside DIR when --manifest is not given.
constexpr const char* kDefaultManifest = ".pak-manifest";
// The size limit handed to ReadAll for a manifest: 2^30 bytes.
constexpr std::uint64_t kManifestLimit = std::uint64_t{1} << 30;

// The manifest to compare by: the one named, or DIR/.pak-manifest when it
// is a manifest (a file there that is not one is an entry's file). False
// with a message printed when a manifest is named but unusable.
bool LoadManifest(const RepackOptions& options, std::optional<Manifest>& manifest, std::string& path,
                  InputFile& file) {
  const bool named = !options.manifest.empty();
  path = named ? options.manifest : options.folder + "/" + kDefaultManifest;
  std::string error;
  // A named manifest that cannot be opened is an error; a default one that is absent just means no
  // manifest (true, manifest left empty).
  if (!file.Open(path, named, error)) {
    if (named) Fail(path, error, kExitData);
    return !named;
  }
  std::vector<std::uint8_t> bytes;
  if (!file.ReadAll(bytes, kManifestLimit, error)) {
    Fail(path, error, kExitData);
    return false;
  }
  const std::string text(bytes.begin(), bytes.end());
  // A default file that does not start with "pak-manifest " is taken for some entry's file: no
  // manifest, and true.
  if (!named && !text.starts_with("pak-manifest ")) return true;
  // A named file is parsed whatever it starts with; a parse failure prints the error and returns
  // false.
  manifest = ParseManifest(text, error);
  if (!manifest) Fail(path, error, kExitData);
  return manifest.has_value();
}

}  // namespace

int RepackRun::Run() {
  CatchInterrupts();
  if (!LoadManifest(options, manifest, manifestPath, manifestFile)) return kExitData;
  encoding = options.encoding;
  if (manifest && !manifest->nameEncoding.empty()) {
    // When both give an encoding they must agree: --name-encoding CP932 with a manifest recording
    // another encoding stops with kExitUsage.
    if (!encoding.empty() && encoding != manifest->nameEncoding) {
      return Fail(manifestPath, "records the name encoding " + manifest->nameEncoding + ", not " + encoding,
                  kExitUsage);
    }
    encoding = manifest->nameEncoding;
  }
  // The order is the manifest's encoding, else --name-encoding, else CP932.
  if (encoding.empty()) encoding = "CP932";

  if (const int status = archive.Open(options.original, options.offset, encoding); status != kExitOk) return status;
  std::string error;
  entries.reserve(archive.EntryCount());
  {
    // The cursor is scoped so it lives no longer than the loop that reads the directory.
    DirectoryCursor cursor(archive);
    ArchiveEntry entry;
    while (cursor.Next(entry, error)) entries.push_back(std::move(entry));
    // Next returns false both at the end and on failure; only a non-empty error tells the two
    // apart.
    if (!error.empty()) return Fail(options.original, error, kExitData);
  }
  if (manifest) {
    std::uint64_t hash = 0;
    if (!archive.Hash(hash, error)) return Fail(options.original, error, kExitData);
    // A manifest is used only for the exact archive it describes: the same size, hash, entry count
    // and version, otherwise its sizes and hashes describe other bytes.
    if (manifest->archiveBytes != archive.Size() || manifest->archiveHash != hash ||
        manifest->entries.size() != entries.size() || manifest->version != static_cast<unsigned>(archive.Version())) {
      return Fail(manifestPath, "was not written for " + options.original, kExitData);
    }
  }

  // root is the open folder through which the later steps open files below DIR.
  root = OpenFolder(options.folder, error);
  if (!root.IsOpen()) return Fail(options.folder, error, kExitData);

  // Where each entry's file is: extract's own mapping, every path claimed
  // in archive order (images included, so that they are never added).
  PathPlanOptions planOptions;
  planOptions.images = true;
  // Only a loaded manifest's place is reserved; a DIR/.pak-manifest that is not a manifest stays
  // an ordinary file.
  if (manifest) planOptions.reserved = ComponentsBelow(options.folder, manifestPath);
  std::vector<std::uint32_t> all(entries.size());
  // Every index from 0 to count-1 in archive order, so claims[i] belongs to entries[i].
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  if (!PlanPaths(archive, all, planOptions, claims, error)) return Fail(options.original, error, kExitData);
  paths.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // paths[i] stays empty for entries that have no file; later code checks HasFile before using
    // it.
    if (claims[i].HasFile()) paths[i] = MakeSafePath(entries[i].name);
  }

  // A manifest's paths are only ever compared with the mapping's: a path
  // that leads elsewhere (outside DIR, another entry's file) is refused.
  if (manifest) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ManifestEntry& line = manifest->entries[i];
      const PakEntry& fields = entries[i].fields;
      // Each manifest line must describe its entry exactly: raw name as hex, method, aux flag and
      // value, file time and unpacked size.
      if (line.nameHex != HexOf(entries[i].rawName) || line.method != fields.method ||
          line.auxFlag != fields.auxFlag || line.auxValue != fields.auxValue || line.fileTime != entries[i].FileTime() ||
          line.unpackedSize != fields.unpackedSize) {
        return Fail(manifestPath, "entry " + std::to_string(i) + " does not match " + options.original, kExitData);
      }
      // A recorded path must equal the path the mapping gives; an empty one (the entry was not
      // extracted) is not checked.
      if (!line.path.empty() && (!claims[i].HasFile() || line.path != paths[i].Joined())) {
        return Fail(manifestPath,
                    "entry " + std::to_string(i) + ": the path " + EscapeControls(line.path) +
                        " is not where extract writes that entry",
                    kExitData);
      }
    }
  }

  // The order matters: TakeEditedImages reads the fates that DecideEntries sets, and it refuses a
  // PNG whose WBM entry is Changed or has no file.
  if (!ScanFolder()) return kExitData;
  DecideEntries();
  if (!TakeEditedImages()) return kExitData;
  NameAdditions();
  // An interrupt can leave the steps half done, so it is checked before anything is reported or
  // written.
  if (StopFlag().load()) {
    std::cerr << "pak: interrupted; nothing written\n";
    return kExitInterrupted;
  }

  // Every missing entry is named before the summary, so all of them can be dealt with in one pass.
  for (const std::size_t index : missing) {
    std::cerr << "pak: " << Shown(paths[index].components)
              << ": missing: the entry " << EscapeControls(entries[index].name) << " has no file\n";
  }
  // Missing files stop the run before refusals are considered; both end in kExitData with nothing
  // written.
  if (!missing.empty()) {
    std::cerr << "pak: " << missing.size() << (missing.size() == 1 ? " entry has" : " entries have")
              << " no file in " << options.folder << "; nothing written (--keep-missing keeps "
              << (missing.size() == 1 ? "it" : "them") << " as in the original, --delete-missing drops "
              << (missing.size() == 1 ? "it" : "them") << ")\n";
    return kExitData;
  }
  // Refuse has already told why, file by file.
  if (refused) return kExitData;

  // What will be done, before it is done.
  std::size_t changed = 0, deleted = 0, keptAsIs = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Entries without a file are shown by their stored name, because their paths[i] is empty.
    const std::string shown = EscapeControls(claims[i].HasFile() ? paths[i].Joined() : entries[i].name);
    switch (fates[i].fate) {
      case Fate::Changed:
        ++changed;
        std::cout << "changed " << shown << (fates[i].replacement ? " (from " + EscapeControls(fates[i].from) + ")" : "")
                  << "\n";
        break;
      case Fate::Deleted:
        ++deleted;
        std::cout << "deleted " << shown << "\n";
        break;
      case Fate::Kept:
        // Kept entries with a file of their own are not reported; those kept without one are
        // counted and explained on stderr with their note.
        if (!fates[i].hasFile) {
          ++keptAsIs;
          std::cerr << "pak: " << EscapeControls(entries[i].name) << ": kept as it was (" << fates[i].note << ")\n";
        }
        break;
    }
  }
  for (const Addition& addition : additions) {
    std::cout << "added " << EscapeControls(JoinComponents(addition.components)) << "\n";
  }
  // The report on stdout is flushed before the dry-run summary or Write's messages.
  std::cout << std::flush;
  // A dry run ends with success after the report, even when entries would change.
  if (options.dryRun) {
    std::cerr << "pak: dry run: " << changed << " changed, " << additions.size() << " added, " << deleted
              << " deleted; nothing written\n";
    return kExitOk;
  }
  return Write(changed, deleted, keptAsIs);
}

Command AddRepackCommand(CLI::App& app) {
  // The options are shared so that they outlive this function: the parser fills them, and the run
  // lambda reads them later.
  auto options = std::make_shared<RepackOptions>();
  CLI::App* parser = app.add_subcommand(
      "repack",
      "Rebuild an archive from a folder of its extracted, edited files: changed files are encoded again, new ones "
      "added; nothing changed gives a byte-identical copy");
  parser->add_option("ORIGINAL", options->original, "The archive the folder was extracted from")->required();
  parser->add_option("DIR", options->folder, "The folder (the truth: its files become the entries)")->required();
  parser->add_option("-o,--output", options->output, "Archive to write")->required();
  parser->add_option("--manifest", options->manifest,
                     "A manifest written by extract --manifest (default: DIR/.pak-manifest when there); lets "
                     "unchanged files be recognised without decoding");
  parser->add_flag("-f,--force", options->force, "Replace an existing output archive");
  auto* drop =
      parser->add_flag("--delete-missing", options->deleteMissing, "Drop the entries whose file is missing from DIR");
  parser
      ->add_flag("--keep-missing", options->keepMissing,
                 "Keep the entries whose file is missing from DIR as they are (e.g. after a partial extract)")
      ->excludes(drop);
  parser->add_flag("-n,--dry-run", options->dryRun, "Only say what would be changed, added and deleted");
  parser->add_flag("--update-palette", options->updatePalette,
                   "An edited PNG (from extract --images png) whose palette differs from the colour table it was "
                   "made with also rewrites that table's entry");
  parser->add_option("--name-encoding", options->encoding,
                     std::string("Code page of the entry names (") + CodePageNamesHelp() +
                         "; default: the manifest's, else CP932)");
  AddOffsetOption(parser, options->offset);
  AddQuietFlag(parser, options->quiet);
  // Each invocation builds a fresh RepackRun; it keeps a reference to *options, which the captured
  // shared_ptr keeps alive.
  return {parser, [options] { return RepackRun(*options).Run(); }};
}
