// pak repack's planning: what DIR holds, the fate of every entry, and the
// files to add (repack.h).
#include <cstring>
#include <iostream>
#include <set>

#include "command.h"
#include "interrupt.h"
#include "repack.h"
#include "text.h"

namespace {

std::string UpperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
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

}  // namespace

std::string Joined(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& component : components) out += (out.empty() ? "" : "/") + component;
  return out;
}

void RepackRun::Refuse(const std::string& path, const std::string& why) {
  Fail(path, why, kExitData);
  refused = true;
}

std::string RepackRun::Shown(const std::vector<std::string>& components) const {
  return options->folder + "/" + EscapeControls(Joined(components));
}

bool ScanFolder(RepackRun& run) {
  const RepackOptions& options = *run.options;
  const std::vector<ArchiveEntry>& entries = run.entries;
  const std::optional<Manifest>& manifest = run.manifest;
  const std::vector<PathClaim>& claims = run.claims;
  const std::vector<SafePath>& paths = run.paths;
  const Folder& root = run.root;
  const auto refuse = [&run](const std::string& path, const std::string& why) { run.Refuse(path, why); };
  std::string error;
  // Everything in DIR. What may never become an entry: the manifest, images
  // generated for WBM entries, ORIGINAL and NEW themselves.
  if (!ListTree(root, run.tree, error)) {
    Fail(options.folder, error, kExitData);
    return false;
  }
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
  for (const TreeItem& item : run.tree) {
    const std::string path = Joined(item.components);
    const std::string shown = options.folder + "/" + EscapeControls(path);
    if (item.kind != FileKind::Regular) {
      refuse(shown, "is " + item.what + "; only regular files are packed");
      continue;
    }
    if (entryOfPath.contains(path)) {
      run.fileOfPath.emplace(path, &item);
    } else if (manifest && run.manifestFile.Identity() == item.identity) {
      continue;
    } else if (never.contains(item.identity)) {
      std::cerr << "pak: " << shown << ": not added: it is the archive itself\n";
    } else if (images.contains(path)) {
      run.fileOfImage.emplace(path, &item);
    } else {
      run.unmatched.push_back(&item);
    }
  }
  return true;
}

void DecideEntries(RepackRun& run) {
  const RepackOptions& options = *run.options;
  const Archive& archive = run.archive;
  const std::vector<ArchiveEntry>& entries = run.entries;
  const std::optional<Manifest>& manifest = run.manifest;
  const std::vector<PathClaim>& claims = run.claims;
  const std::vector<SafePath>& paths = run.paths;
  const Folder& root = run.root;
  std::vector<EntryFate>& fates = run.fates;
  const auto refuse = [&run](const std::string& path, const std::string& why) { run.Refuse(path, why); };
  std::atomic<bool>& stop = StopFlag();
  std::string error;
  // The fate of every entry.
  fates.assign(entries.size(), EntryFate{});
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
    const auto found = run.fileOfPath.find(path);
    if (found == run.fileOfPath.end()) {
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
        run.missing.push_back(i);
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
}

void NameAdditions(RepackRun& run) {
  const RepackOptions& options = *run.options;
  const std::vector<ArchiveEntry>& entries = run.entries;
  std::vector<EntryFate>& fates = run.fates;
  const auto refuse = [&run](const std::string& path, const std::string& why) { run.Refuse(path, why); };
  // Files that are no entry's, named by the inverse of the mapping.
  std::set<std::string> namesTaken;  // upper-cased raw names: one name per entry, whatever the case
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fates[i].fate != Fate::Deleted) namesTaken.insert(UpperAscii(entries[i].rawName));
  }
  for (const TreeItem* item : run.unmatched) {
    const std::string shown = options.folder + "/" + EscapeControls(Joined(item->components));
    Addition addition;
    addition.components = item->components;
    std::string why;
    const std::optional<std::string> raw = RawNameOfPath(item->components, run.encoding, why);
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
    run.additions.push_back(std::move(addition));
  }
}
