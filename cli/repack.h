// pak repack ORIGINAL DIR -o NEW: the archive rebuilt from a folder of its
// files, as extract wrote them and the user then edited them; the steps
// below share one run's state, and repack_command.cpp drives them.
//
// DIR is the truth, ORIGINAL the base. Each entry is matched with its file
// by the name mapping extract writes by (entry_paths.h):
//  - a file holding exactly the entry's bytes keeps the entry as it was,
//    its packed bytes copied through;
//  - a file with other bytes changes the entry: encoded again with its
//    method, keeping its place, raw name bytes, aux flag and value and time;
//  - no file: an error that names every such entry, unless --delete-missing
//    drops them or --keep-missing keeps them as they are. Entries that
//    never had a file of their own in DIR are kept as they were: names that cannot be paths, entries whose path an
//    earlier entry took, entries that do not decode, entries that the
//    manifest records as not extracted;
//  - a file that is no entry's (and not the manifest, an image generated
//    for a WBM entry, ORIGINAL or NEW) is added after the existing entries,
//    in path order, with method auto, named by the inverse of the mapping.
// The comparison is always with the original entry's bytes: decoded, or,
// when a manifest written by extract for ORIGINAL is given or found in
// DIR, by the size and hash it recorded of them. Nothing changed: NEW is a
// byte copy of ORIGINAL, whatever its layout. Otherwise NEW is written in
// the writer's layout, one entry at a time.
//
// Images that extract --images png wrote (NAME.png beside a NAME.WBM
// entry) are never added; an edited one rebuilds its WBM entry
// (TakeEditedImages).
//
// Only regular files are read, each opened below DIR without following a
// link; a link, FIFO, device or socket anywhere in DIR stops the repack
// before anything is written, as does a name that cannot be stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "entry_paths.h"
#include "manifest.h"
#include "names.h"
#include "pak_writer.h"
#include "safe_input.h"

struct RepackOptions {
  std::string original;
  std::string folder;
  std::string output;
  std::string manifest;
  std::string encoding;  // empty: the manifest's, else CP932
  std::uint64_t offset = 0;
  bool quiet = false;
  bool verbose = false;
  bool force = false;
  bool deleteMissing = false;
  bool keepMissing = false;
  bool dryRun = false;
  bool updatePalette = false;
};

// What becomes of one entry of ORIGINAL.
enum class Fate { Kept, Changed, Deleted };

struct EntryFate {
  Fate fate = Fate::Kept;
  bool hasFile = false;  // Kept with a file of its own (else kept as it was, see note)
  std::string note;      // why an entry without a file is kept
  // Changed from another file than its own (a WBM image from its edited
  // PNG, a colour table from a PNG's palette): the new bytes, and whence.
  std::optional<std::vector<std::uint8_t>> replacement;
  std::string from;
};

struct Addition {
  std::vector<std::string> components;
  std::uint64_t size = 0;
  std::string raw;
  EntryNameFields fields;
};

// One repack: the steps, and what they share (the archive and its entries,
// where each entry's file is, what DIR holds, what becomes of every entry).
struct RepackRun {
  explicit RepackRun(const RepackOptions& given) : options(given) {}

  // Every step in turn; the exit status.
  int Run();

  const RepackOptions& options;
  std::string encoding;
  Archive archive;
  std::vector<ArchiveEntry> entries;
  std::optional<Manifest> manifest;
  std::string manifestPath;
  InputFile manifestFile;
  Folder root;
  std::vector<PathClaim> claims;
  std::vector<SafePath> paths;  // an entry's file, where it has one
  std::vector<TreeItem> tree;   // everything in DIR
  std::unordered_map<std::string, const TreeItem*> fileOfPath;   // entries' files
  std::unordered_map<std::string, const TreeItem*> fileOfImage;  // images generated for WBM entries
  std::vector<const TreeItem*> unmatched;                        // files that are no entry's
  std::vector<EntryFate> fates;
  std::vector<std::size_t> missing;  // entries whose file is missing
  std::vector<Addition> additions;
  bool refused = false;  // something stops the repack: nothing is written

  // Says why path stops the repack (the repack goes on looking, so that
  // every such file is named, but writes nothing).
  void Refuse(const std::string& path, const std::string& why);
  // DIR/components, escaped for a terminal.
  std::string Shown(const std::vector<std::string>& components) const;

  // Sorts what DIR holds: entries' files, generated images, files to add,
  // and what may never be added (the manifest, ORIGINAL, NEW); every link
  // or special file is refused. False with a message when DIR cannot be
  // read.
  bool ScanFolder();

  // The fate of every entry: kept (its file holds its bytes, or it never
  // had a file), changed, deleted (--delete-missing) or missing.
  void DecideEntries();

  // Edited images: an edited NAME.png rebuilds its WBM entry
  // (repack_images.cpp). False with a message when the manifest's palette
  // record is unusable.
  bool TakeEditedImages();

  // The files that are no entry's, named by the inverse of extract's
  // mapping.
  void NameAdditions();

  // Writes NEW: a byte copy when nothing changed, else the writer's
  // layout, one entry at a time (repack_write.cpp). The exit status.
  int Write(std::size_t changed, std::size_t deleted, std::size_t keptAsIs);
};

