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
// Only regular files are read, each opened below DIR without following a
// link; a link, FIFO, device or socket anywhere in DIR stops the repack
// before anything is written, as does a name that cannot be stored.
#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive.h"
#include "console.h"
#include "command.h"
#include "entry_paths.h"
#include "interrupt.h"
#include "main.h"
#include "manifest.h"
#include "names.h"
#include "packing.h"
#include "pak_writer.h"
#include "safe_input.h"
#include "safe_output.h"
#include "text.h"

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
};

// What becomes of one entry of ORIGINAL.
enum class Fate { Kept, Changed, Deleted };

struct EntryFate {
  Fate fate = Fate::Kept;
  bool hasFile = false;  // Kept with a file of its own (else kept as it was, see note)
  std::string note;      // why an entry without a file is kept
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

std::uint64_t StandardOffsetWest() {
  tzset();
  return static_cast<std::uint64_t>(timezone);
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

  const UniqueDescriptor folder(OpenFolder(options.folder, error));
  if (folder.get() < 0) return Fail(options.folder, error, kExitData);
  const int root = folder.get();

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
  std::set<std::pair<std::uint64_t, std::uint64_t>> never;  // device, inode
  struct stat info;
  for (const std::string* path : {&options.original, &options.output}) {
    if (stat(path->c_str(), &info) == 0) never.insert({info.st_dev, info.st_ino});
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
  for (const TreeItem& item : tree) {
    const std::string path = Joined(item.components);
    const std::string shown = options.folder + "/" + EscapeControls(path);
    if (item.kind != FileKind::Regular) {
      refuse(shown, "is " + item.what + "; only regular files are packed");
      continue;
    }
    if (entryOfPath.contains(path)) {
      fileOfPath.emplace(path, &item);
    } else if (manifest && manifestFile.Device() == item.device && manifestFile.Inode() == item.inode) {
      continue;
    } else if (never.contains({item.device, item.inode})) {
      std::cerr << "pak: " << shown << ": not added: it is the archive itself\n";
    } else if (images.contains(path)) {
      ++imagesLeftOut;
    } else {
      unmatched.push_back(&item);
    }
  }

  if (imagesLeftOut != 0) {
    std::cerr << "pak: left out " << imagesLeftOut << " NAME.png beside a NAME.WBM entry (images that extract "
              << "generates are never added)\n";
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
        std::cout << "changed " << shown << "\n";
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
      InputFile file;
      std::vector<std::uint8_t> data;
      if (!file.OpenBelow(root, paths[i].components, error) || !file.ReadAll(data, INT32_MAX, error)) {
        return Fail(options.folder + "/" + EscapeControls(paths[i].Joined()), error, kExitData);
      }
      Pack(data, *method, 2, entry);
      packed = entry.packed;
    }
    if (!append(entry, packed, shown)) return stop.load() ? kExitInterrupted : kExitData;
    console.EntryDone(0, fields.unpackedSize);
  }
  const std::uint64_t offsetWest = StandardOffsetWest();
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
    if (version == 3) entry.fileTime = FileTimeOfLocal(file.ModifiedSeconds(), static_cast<std::int64_t>(offsetWest));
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
  parser->add_option("--name-encoding", options->encoding,
                     "Code page of the entry names (iconv name; default: the manifest's, else CP932)");
  AddOffsetOption(parser, options->offset);
  AddQuietFlag(parser, options->quiet);
  return {parser, [options] { return RunRepack(*options); }};
}
