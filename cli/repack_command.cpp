// pak repack ORIGINAL DIR -o NEW: the archive rebuilt from a folder of its
// files, as extract wrote them and the user then edited them.
//
// DIR is the truth, ORIGINAL the base. Each entry is matched with its file
// by the name mapping extract writes by (entry_paths.h):
//  - a file holding exactly the entry's bytes keeps the entry as it was,
//    its packed bytes copied through;
//  - a file with other bytes changes the entry: encoded again with its
//    method, keeping its place, raw name bytes, aux flag and value and time;
//  - no file: an error that names every such entry, unless --delete-missing
//    drops them or --keep-missing keeps them as they are. Entries that never had a file of their own in DIR are kept
//    as they were: names that cannot be paths, entries whose path an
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
// entry) are never added; an edited one rebuilds its WBM entry (see the
// image step below).
//
// Only regular files are read, each opened below DIR without following a
// link; a link, FIFO, device or socket anywhere in DIR stops the repack
// before anything is written, as does a name that cannot be stored.
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "bytes.h"
#include "code_page.h"
#include "console.h"
#include "command.h"
#include "entry_paths.h"
#include "interrupt.h"
#include "main.h"
#include "manifest.h"
#include "names.h"
#include "packing.h"
#include "png_input.h"
#include "pak_writer.h"
#include "safe_input.h"
#include "safe_output.h"
#include "text.h"
#include "wbm.h"
#include "wbm_from_png.h"

namespace {

constexpr const char* kDefaultManifest = ".pak-manifest";
constexpr std::uint64_t kManifestLimit = std::uint64_t{1} << 30;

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

std::string FieldText(const std::uint8_t* bytes, std::size_t size) {
  std::size_t length = 0;
  while (length < size && bytes[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string Joined(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& component : components) out += (out.empty() ? "" : "/") + component;
  return out;
}

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

// The manifest to compare by: the one named, or DIR/.pak-manifest when it
// is a manifest (a file there that is not one is an entry's file). False
// with a message printed when a manifest is named but unusable.
bool LoadManifest(const RepackOptions& options, std::optional<Manifest>& manifest, std::string& path,
                  InputFile& file) {
  const bool named = !options.manifest.empty();
  path = named ? options.manifest : options.folder + "/" + kDefaultManifest;
  std::string error;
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
  if (!named && !text.starts_with("pak-manifest ")) return true;
  manifest = ParseManifest(text, error);
  if (!manifest) Fail(path, error, kExitData);
  return manifest.has_value();
}

// Compares decoded pieces with a file's bytes as they come.
struct CompareSink {
  std::span<const std::uint8_t> expected;
  std::size_t at = 0;
  bool same = true;
};

bool ComparePiece(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& sink = *static_cast<CompareSink*>(context);
  if (count > sink.expected.size() - sink.at || std::memcmp(sink.expected.data() + sink.at, bytes, count) != 0) {
    sink.same = false;
    return false;  // no need to decode further
  }
  sink.at += count;
  return true;
}

bool DiscardPiece(void*, const std::uint8_t*, std::size_t) { return true; }

// True when the file's bytes are the entry's: by the manifest's size and
// hash when it has them, else by decoding the entry (piece by piece, never
// the whole entry at once). decodes says whether the entry decoded.
bool SameAsEntry(const Archive& archive, const ArchiveEntry& entry, const std::optional<Manifest>& manifest,
                 std::span<const std::uint8_t> bytes, bool& decodes) {
  decodes = true;
  if (manifest && manifest->entries[entry.index].hash) {
    return bytes.size() == entry.fields.unpackedSize && Fnv1a64(bytes) == *manifest->entries[entry.index].hash;
  }
  CompareSink sink{bytes};
  std::vector<std::uint8_t> packed;
  const DecodeOutcome outcome = archive.Decode(entry, packed, ComparePiece, &sink);
  if (!sink.same) return false;
  if (outcome.result != Success) {
    decodes = false;
    return false;
  }
  return sink.at == bytes.size();
}

bool EntryDecodes(const Archive& archive, const ArchiveEntry& entry) {
  std::vector<std::uint8_t> packed;
  return archive.Decode(entry, packed, DiscardPiece, nullptr).result == Success;
}

// Collects an entry's bytes, up to limit.
struct CollectSink {
  std::vector<std::uint8_t>* bytes;
  std::size_t limit;
};

bool CollectPiece(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& sink = *static_cast<CollectSink*>(context);
  const std::size_t take = std::min(count, sink.limit - sink.bytes->size());
  sink.bytes->insert(sink.bytes->end(), bytes, bytes + take);
  return sink.bytes->size() < sink.limit;
}

// The first limit bytes of an entry (all of it when it is shorter); false
// when it does not decode as far as that.
bool EntryBytes(const Archive& archive, const ArchiveEntry& entry, std::size_t limit, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  bytes.reserve(std::min<std::size_t>(limit, entry.fields.unpackedSize));
  CollectSink sink{&bytes, limit};
  std::vector<std::uint8_t> packed;
  const DecodeOutcome outcome = archive.Decode(entry, packed, CollectPiece, &sink);
  return outcome.result == Success || (outcome.result == Aborted && bytes.size() == limit);
}

// The colour table extract makes PNGs with when nothing else is recorded:
// the first 768 bytes of the first ".act" entry, else the grey ramp.
ImagesPalette DefaultImagesPalette(const Archive& archive, const std::vector<ArchiveEntry>& entries) {
  ImagesPalette palette;
  for (const ArchiveEntry& entry : entries) {
    if (!EndsWithNoCase(entry.name, ".act")) continue;
    std::vector<std::uint8_t> table;
    if (EntryBytes(archive, entry, kTableBytes, table) && table.size() == kTableBytes) {
      palette.kind = ImagesPalette::Entry;
      palette.entry = entry.index;
      palette.table = std::move(table);
      return palette;
    }
    break;
  }
  palette.kind = ImagesPalette::Grey;
  for (int n = 0; n < 256; ++n) palette.table.insert(palette.table.end(), 3, static_cast<std::uint8_t>(n));
  return palette;
}

int RunRepack(const RepackOptions& options) {
  CatchInterrupts();
  std::atomic<bool>& stop = StopFlag();
  std::optional<Manifest> manifest;
  std::string manifestPath;
  InputFile manifestFile;
  if (!LoadManifest(options, manifest, manifestPath, manifestFile)) return kExitData;
  std::string encoding = options.encoding;
  if (manifest && !manifest->nameEncoding.empty()) {
    if (!encoding.empty() && encoding != manifest->nameEncoding) {
      return Fail(manifestPath, "records the name encoding " + manifest->nameEncoding + ", not " + encoding,
                  kExitUsage);
    }
    encoding = manifest->nameEncoding;
  }
  if (encoding.empty()) encoding = "CP932";

  Archive archive;
  if (const int status = archive.Open(options.original, options.offset, encoding); status != kExitOk) return status;
  std::string error;
  std::vector<ArchiveEntry> entries;
  entries.reserve(archive.EntryCount());
  {
    DirectoryCursor cursor(archive);
    ArchiveEntry entry;
    while (cursor.Next(entry, error)) entries.push_back(std::move(entry));
    if (!error.empty()) return Fail(options.original, error, kExitData);
  }
  if (manifest) {
    std::uint64_t hash = 0;
    if (!archive.Hash(hash, error)) return Fail(options.original, error, kExitData);
    if (manifest->archiveBytes != archive.Size() || manifest->archiveHash != hash ||
        manifest->entries.size() != entries.size() || manifest->version != static_cast<unsigned>(archive.Version())) {
      return Fail(manifestPath, "was not written for " + options.original, kExitData);
    }
  }

  const Folder root = OpenFolder(options.folder, error);
  if (!root.IsOpen()) return Fail(options.folder, error, kExitData);

  PathPlanOptions planOptions;
  planOptions.images = true;
  if (manifest) planOptions.reserved = ComponentsBelow(options.folder, manifestPath);
  std::vector<std::uint32_t> all(entries.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<PathClaim> claims;
  if (!PlanPaths(archive, all, planOptions, claims, error)) return Fail(options.original, error, kExitData);
  std::vector<SafePath> paths(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (claims[i].HasFile()) paths[i] = MakeSafePath(entries[i].name);
  }

  bool refused = false;
  auto refuse = [&](const std::string& path, const std::string& why) {
    Fail(path, why, kExitData);
    refused = true;
  };
  // A manifest's paths are only ever compared with the mapping's: a path
  // that leads elsewhere (outside DIR, another entry's file) is refused.
  if (manifest) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const ManifestEntry& line = manifest->entries[i];
      const PakEntry& fields = entries[i].fields;
      if (line.nameHex != HexOf(entries[i].rawName) || line.method != fields.method ||
          line.auxFlag != fields.auxFlag || line.auxValue != fields.auxValue || line.fileTime != entries[i].FileTime() ||
          line.unpackedSize != fields.unpackedSize) {
        return Fail(manifestPath, "entry " + std::to_string(i) + " does not match " + options.original, kExitData);
      }
      if (!line.path.empty() && (!claims[i].HasFile() || line.path != paths[i].Joined())) {
        return Fail(manifestPath,
                    "entry " + std::to_string(i) + ": the path " + EscapeControls(line.path) +
                        " is not where extract writes that entry",
                    kExitData);
      }
    }
  }

  // Everything in DIR. What may never become an entry: the manifest, images
  // generated for WBM entries, ORIGINAL and NEW themselves.
  std::vector<TreeItem> tree;
  if (!ListTree(root, tree, error)) return Fail(options.folder, error, kExitData);
  std::set<FileIdentity> never;
  for (const std::string* path : {&options.original, &options.output}) {
    if (const PathStatus status = StatPath(*path, true); status.kind != FileKind::Missing) {
      never.insert(status.identity);
    }
  }
  std::unordered_map<std::string, std::size_t> entryOfPath;
  std::set<std::string> images;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (claims[i].HasFile()) entryOfPath.emplace(paths[i].Joined(), i);
    if (claims[i].HasImage()) images.insert(Joined(ImagePathOf(paths[i])));
  }
  std::unordered_map<std::string, const TreeItem*> fileOfPath;
  std::vector<const TreeItem*> unmatched;
  std::size_t imagesLeftOut = 0;
  std::unordered_map<std::string, const TreeItem*> fileOfImage;
  for (const TreeItem& item : tree) {
    const std::string path = Joined(item.components);
    const std::string shown = options.folder + "/" + EscapeControls(path);
    if (item.kind != FileKind::Regular) {
      refuse(shown, "is " + item.what + "; only regular files are packed");
      continue;
    }
    if (entryOfPath.contains(path)) {
      fileOfPath.emplace(path, &item);
    } else if (manifest && manifestFile.Identity() == item.identity) {
      continue;
    } else if (never.contains(item.identity)) {
      std::cerr << "pak: " << shown << ": not added: it is the archive itself\n";
    } else if (images.contains(path)) {
      ++imagesLeftOut;
      fileOfImage.emplace(path, &item);
    } else {
      unmatched.push_back(&item);
    }
  }


  // The fate of every entry.
  std::vector<EntryFate> fates(entries.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < entries.size() && !stop.load(); ++i) {
    EntryFate& fate = fates[i];
    const PathClaim& claim = claims[i];
    if (!claim.HasFile()) {
      fate.note = claim.conflict == PathConflict::Refused
                      ? std::string("its name cannot be a path (") + MakeSafePath(entries[i].name).refused + ")"
                      : ConflictText(archive, claim.conflict, claim.other, "the manifest");
      continue;
    }
    const std::string path = paths[i].Joined();
    const std::string shown = options.folder + "/" + EscapeControls(path);
    const auto found = fileOfPath.find(path);
    if (found == fileOfPath.end()) {
      const FileKind kind = KindBelow(root, paths[i].components);
      if (kind == FileKind::Folder) {
        refuse(shown, "is a folder where the entry's file should be");
      } else if (kind != FileKind::Missing) {
        continue;  // a link or special file: refused above
      } else if (manifest && manifest->entries[i].path.empty()) {
        fate.note = "not extracted into " + options.folder;
      } else if (!EntryDecodes(archive, entries[i])) {
        fate.note = "it does not decode and has no file";
      } else if (options.deleteMissing) {
        fate.fate = Fate::Deleted;
      } else if (options.keepMissing) {
        fate.note = "no file in " + options.folder + "; --keep-missing";
      } else {
        missing.push_back(i);
      }
      continue;
    }
    fate.hasFile = true;
    if (found->second->size != entries[i].fields.unpackedSize) {
      fate.fate = Fate::Changed;
      continue;
    }
    InputFile file;
    std::vector<std::uint8_t> bytes;
    if (!file.OpenBelow(root, paths[i].components, error) || !file.ReadAll(bytes, INT32_MAX, error)) {
      refuse(shown, error);
      continue;
    }
    bool decodes = true;
    if (!SameAsEntry(archive, entries[i], manifest, bytes, decodes)) fate.fate = Fate::Changed;
  }

  // Images that extract --images png wrote beside their WBM entries: an
  // edited PNG (its hash no longer the recorded one; without a record, its
  // pixels or palette no longer the entry's) rebuilds its entry, header
  // bytes 8 to 11 and method kept, as long as the WBM file itself was left
  // alone and the PNG keeps the colour table it was made with (or
  // --update-palette writes its palette into that table's entry).
  std::optional<ImagesPalette> palette;
  std::optional<std::vector<std::uint8_t>> newTable;  // for --update-palette
  std::string newTableFrom;
  for (std::size_t i = 0; i < entries.size() && !stop.load(); ++i) {
    if (!claims[i].HasImage()) continue;
    const std::vector<std::string> imagePath = ImagePathOf(paths[i]);
    const auto found = fileOfImage.find(Joined(imagePath));
    if (found == fileOfImage.end()) continue;
    const std::string pngShown = options.folder + "/" + EscapeControls(Joined(imagePath));
    const std::string wbmShown = options.folder + "/" + EscapeControls(paths[i].Joined());
    InputFile file;
    std::vector<std::uint8_t> pngBytes;
    if (!file.OpenBelow(root, imagePath, error) || !file.ReadAll(pngBytes, INT32_MAX, error)) {
      refuse(pngShown, error);
      continue;
    }
    if (!palette) {
      palette = manifest && manifest->imagesPalette ? *manifest->imagesPalette : DefaultImagesPalette(archive, entries);
      if (palette->kind == ImagesPalette::Entry && palette->entry >= entries.size()) {
        return Fail(manifestPath, "images_palette names entry " + std::to_string(palette->entry) + ", which " +
                                      options.original + " does not have", kExitData);
      }
    }
    const ManifestImage* record = nullptr;
    if (manifest) {
      for (const ManifestImage& image : manifest->images) record = image.index == i ? &image : record;
    }
    if (record != nullptr && record->path != Joined(imagePath)) {
      refuse(manifestPath, "image of entry " + std::to_string(i) + ": the path " + EscapeControls(record->path) +
                               " is not where extract writes that image");
      continue;
    }
    PngImage png;
    const bool decoded = DecodePng(pngBytes, png, error);
    std::vector<std::uint8_t> original;
    if (!EntryBytes(archive, entries[i], entries[i].fields.unpackedSize, original) || original.size() < 12) {
      continue;  // a broken or foreign entry: its PNG cannot be compared, and is left alone
    }
    bool pngChanged;
    if (record != nullptr) {
      pngChanged = Fnv1a64(pngBytes) != record->pngHash;
    } else {
      // No record: the PNG is untouched when it still shows the entry's
      // indices with the table's colours.
      const std::size_t width = ReadLe16(original.data() + kWbmWidthOffset);
      const std::size_t height = ReadLe16(original.data() + kWbmHeightOffset);
      const bool samePixels = decoded && png.indexed && png.width == width && png.height == height &&
                              original.size() >= 12 + width * height &&
                              std::equal(png.indices.begin(), png.indices.end(), original.begin() + 12);
      const ColorTable table = TableOfPalette(png);
      pngChanged = !samePixels || !std::equal(table.begin(), table.begin() + 3 * png.palette.size(), palette->table.begin());
    }
    if (!pngChanged) continue;
    if (!decoded) {
      refuse(pngShown, "edited, but " + error);
      continue;
    }
    if (fates[i].fate == Fate::Changed) {
      refuse(pngShown, "edited, and so is " + wbmShown + ": keep one of the two edits (undo the other)");
      continue;
    }
    if (!fates[i].hasFile) {
      refuse(pngShown, "edited, but " + wbmShown + " is missing");
      continue;
    }
    WbmFromPngOptions convert;
    std::copy(original.begin() + 8, original.begin() + 12, convert.headerTail.begin());
    if (png.indexed) {
      const ColorTable table = TableOfPalette(png);
      const std::size_t used = 3 * png.palette.size();
      if (!std::equal(table.begin(), table.begin() + used, palette->table.begin())) {
        const std::string source = palette->kind == ImagesPalette::Entry
                                       ? "the entry " + EscapeControls(entries[palette->entry].name)
                                   : palette->kind == ImagesPalette::File ? "the --palette file given to extract"
                                                                          : "the grey ramp";
        if (!options.updatePalette) {
          refuse(pngShown, "its palette differs from the colour table it was made with (" + source +
                               "); --update-palette writes the PNG's palette into that table");
          continue;
        }
        if (palette->kind != ImagesPalette::Entry) {
          refuse(pngShown, "its palette differs from the colour table it was made with (" + source +
                               "), which is no entry of the archive: nothing to update");
          continue;
        }
        std::vector<std::uint8_t> updated(palette->table.begin(), palette->table.end());
        std::copy(table.begin(), table.begin() + used, updated.begin());
        if (newTable && *newTable != updated) {
          refuse(pngShown, "--update-palette: its palette differs from that of " + newTableFrom);
          continue;
        }
        newTable = updated;
        newTableFrom = pngShown;
      }
    } else {
      convert.table.emplace();
      std::copy(palette->table.begin(), palette->table.end(), convert.table->begin());
    }
    std::vector<std::uint8_t> wbm;
    std::string warning;
    if (!WbmFromPng(png, convert, wbm, warning, error)) {
      refuse(pngShown, error);
      continue;
    }
    if (!warning.empty()) std::cerr << "pak: " << pngShown << ": " << warning << "\n";
    fates[i].fate = Fate::Changed;
    fates[i].replacement = std::move(wbm);
    fates[i].from = Joined(imagePath);
  }
  if (newTable) {
    // The table's entry takes the PNG's palette over its first bytes; the
    // rest of the entry (a longer file) stays as it was.
    const std::size_t i = palette->entry;
    std::vector<std::uint8_t> act;
    if (fates[i].fate == Fate::Changed) {
      refuse(newTableFrom, "--update-palette: the colour table " + EscapeControls(entries[i].name) + " was edited too");
    } else if (!EntryBytes(archive, entries[i], entries[i].fields.unpackedSize, act) || act.size() < kTableBytes) {
      refuse(newTableFrom, "--update-palette: the colour table " + EscapeControls(entries[i].name) + " does not decode");
    } else {
      std::copy(newTable->begin(), newTable->end(), act.begin());
      fates[i].fate = Fate::Changed;
      fates[i].replacement = std::move(act);
      fates[i].from = "the palette of " + newTableFrom;
    }
  }

  // Files that are no entry's, named by the inverse of the mapping.
  std::vector<Addition> additions;
  std::set<std::string> namesTaken;  // upper-cased raw names: one name per entry, whatever the case
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fates[i].fate != Fate::Deleted) namesTaken.insert(UpperAscii(entries[i].rawName));
  }
  for (const TreeItem* item : unmatched) {
    const std::string shown = options.folder + "/" + EscapeControls(Joined(item->components));
    Addition addition;
    addition.components = item->components;
    std::string why;
    const std::optional<std::string> raw = RawNameOfPath(item->components, encoding, why);
    if (!raw) {
      refuse(shown, "cannot be added: " + why);
      continue;
    }
    const std::optional<EntryNameFields> fields = SplitEntryName(*raw, why);
    if (!fields) {
      refuse(shown, "cannot be added: " + why);
      continue;
    }
    if (!namesTaken.insert(UpperAscii(*raw)).second) {
      refuse(shown, "cannot be added: an entry of the same name (ignoring case) exists");
      continue;
    }
    addition.raw = *raw;
    addition.fields = *fields;
    addition.size = item->size;
    additions.push_back(std::move(addition));
  }
  if (stop.load()) {
    std::cerr << "pak: interrupted; nothing written\n";
    return kExitInterrupted;
  }

  for (const std::size_t index : missing) {
    std::cerr << "pak: " << options.folder << "/" << EscapeControls(paths[index].Joined())
              << ": missing: the entry " << EscapeControls(entries[index].name) << " has no file\n";
  }
  if (!missing.empty()) {
    std::cerr << "pak: " << missing.size() << (missing.size() == 1 ? " entry has" : " entries have")
              << " no file in " << options.folder << "; nothing written (--keep-missing keeps "
              << (missing.size() == 1 ? "it" : "them") << " as in the original, --delete-missing drops "
              << (missing.size() == 1 ? "it" : "them") << ")\n";
    return kExitData;
  }
  if (refused) return kExitData;

  // What will be done, before it is done.
  std::size_t changed = 0, deleted = 0, keptAsIs = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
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
        if (!fates[i].hasFile) {
          ++keptAsIs;
          std::cerr << "pak: " << EscapeControls(entries[i].name) << ": kept as it was (" << fates[i].note << ")\n";
        }
        break;
    }
  }
  for (const Addition& addition : additions) std::cout << "added " << EscapeControls(Joined(addition.components)) << "\n";
  std::cout << std::flush;
  if (options.dryRun) {
    std::cerr << "pak: dry run: " << changed << " changed, " << additions.size() << " added, " << deleted
              << " deleted; nothing written\n";
    return kExitOk;
  }

  NewFile out;
  if (!out.Create(options.output, options.force, error)) return Fail(options.output, error, kExitData);
  std::vector<std::uint8_t> buffer;
  if (changed == 0 && deleted == 0 && additions.empty()) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(archive.Size(), std::uint64_t{1} << 20)));
    for (std::uint64_t at = 0; at < archive.Size();) {
      if (stop.load()) {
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
  console.Start(entries.size() - deleted + additions.size(), bytesTotal);
  PakLayout layout(version);
  if (!out.Write(layout.Header(), error)) return Fail(options.output, error, kExitData);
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
    if (stop.load()) {
      console.Say("pak: interrupted at " + shown + "; nothing written");
      return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fates[i].fate == Fate::Deleted) continue;
    const PakEntry& fields = entries[i].fields;
    PakWriteEntry entry;
    entry.name = FieldText(fields.name, kEntryNameBytes);
    entry.extension = FieldText(fields.extension, kEntryExtensionBytes);
    entry.method = fields.method;
    entry.auxFlag = fields.auxFlag;
    entry.auxValue = fields.auxValue;
    entry.fileTime = entries[i].FileTime();
    entry.unpackedSize = fields.unpackedSize;
    const std::string shown = EscapeControls(entries[i].name);
    console.Current(shown);
    std::span<const std::uint8_t> packed;
    if (fates[i].fate == Fate::Kept) {
      // Packed data offsets count from the end of the 16-byte header.
      const std::uint64_t start = kPakHeaderBytes + std::uint64_t{fields.dataOffset};
      if (start > archive.Size() || fields.packedSize > archive.Size() - start) {
        return Fail(options.original, shown + ": packed data lie outside the archive; it cannot be copied",
                    kExitData);
      }
      buffer.resize(fields.packedSize);
      if (!archive.ReadAt(start, buffer, error)) return Fail(options.original, error, kExitData);
      packed = buffer;
    } else {
      const std::optional<std::string> method = PackMethodName(fields.method);
      if (!method) return Fail(shown, "changed, but its method cannot be encoded", kExitData);
      std::vector<std::uint8_t> data;
      if (fates[i].replacement) {
        data = std::move(*fates[i].replacement);
      } else {
        InputFile file;
        if (!file.OpenBelow(root, paths[i].components, error) || !file.ReadAll(data, INT32_MAX, error)) {
          return Fail(options.folder + "/" + EscapeControls(paths[i].Joined()), error, kExitData);
        }
      }
      Pack(data, *method, 2, entry);
      packed = entry.packed;
    }
    if (!append(entry, packed, shown)) return stop.load() ? kExitInterrupted : kExitData;
    console.EntryDone(0, fields.unpackedSize);
  }
  for (const Addition& addition : additions) {
    const std::string shown = options.folder + "/" + EscapeControls(Joined(addition.components));
    InputFile file;
    std::vector<std::uint8_t> data;
    if (!file.OpenBelow(root, addition.components, error) || !file.ReadAll(data, INT32_MAX, error)) {
      return Fail(shown, error, kExitData);
    }
    PakWriteEntry entry;
    entry.name = addition.fields.name;
    entry.extension = addition.fields.extension;
    if (version == 3) entry.fileTime = StoredTimeOf(file.ModifiedSeconds());
    console.Current(shown);
    Pack(data, "auto", 2, entry);
    if (!append(entry, entry.packed, shown)) return stop.load() ? kExitInterrupted : kExitData;
    console.EntryDone(0, data.size());
  }
  console.Finish();
  if (!out.Write(layout.Directory(), error) || !out.WriteAt(0, layout.Header(), error) || !out.Commit(error)) {
    return Fail(options.output, error, kExitData);
  }
  std::cerr << "pak: wrote " << options.output << ": " << Count(layout.EntryCount(), "entry", "entries") << " (" << changed
            << " changed, " << additions.size() << " added, " << deleted << " deleted, "
            << entries.size() - changed - deleted << " kept"
            << (keptAsIs != 0 ? ", " + std::to_string(keptAsIs) + " of them without a file" : "") << ")\n";
  return kExitOk;
}

}  // namespace

Command AddRepackCommand(CLI::App& app) {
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
  return {parser, [options] { return RunRepack(*options); }};
}
