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

void RepackRun::Refuse(const std::string& path, const std::string& why) {
  Fail(path, why, kExitData);
  refused = true;
}

std::string RepackRun::Shown(const std::vector<std::string>& components) const {
  return options.folder + "/" + EscapeControls(JoinComponents(components));
}

bool RepackRun::ScanFolder() {
  // Everything in DIR. What may never become an entry: the manifest, images
  // generated for WBM entries, ORIGINAL and NEW themselves.
  std::string error;
  if (!ListTree(root, tree, error)) {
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
    if (claims[i].HasImage()) images.insert(JoinComponents(ImagePathOf(paths[i])));
  }
  for (const TreeItem& item : tree) {
    const std::string path = JoinComponents(item.components);
    const std::string shown = options.folder + "/" + EscapeControls(path);
    if (item.kind != FileKind::Regular) {
      Refuse(shown, "is " + item.what + "; only regular files are packed");
      continue;
    }
    if (entryOfPath.contains(path)) {
      fileOfPath.emplace(path, &item);
    } else if (manifest && manifestFile.Identity() == item.identity) {
      continue;
    } else if (never.contains(item.identity)) {
      std::cerr << "pak: " << shown << ": not added: it is the archive itself\n";
    } else if (images.contains(path)) {
      fileOfImage.emplace(path, &item);
    } else {
      unmatched.push_back(&item);
    }
  }
  return true;
}

void RepackRun::DecideEntries() {
  // The fate of every entry.
  std::string error;
  fates.assign(entries.size(), EntryFate{});
  for (std::size_t i = 0; i < entries.size() && !StopFlag().load(); ++i) {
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
        Refuse(shown, "is a folder where the entry's file should be");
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
      Refuse(shown, error);
      continue;
    }
    bool decodes = true;
    if (!SameAsEntry(archive, entries[i], manifest, bytes, decodes)) fate.fate = Fate::Changed;
  }
}

void RepackRun::NameAdditions() {
  // Files that are no entry's, named by the inverse of the mapping.
  std::set<std::string> namesTaken;  // upper-cased raw names: one name per entry, whatever the case
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (fates[i].fate != Fate::Deleted) namesTaken.insert(UpperAscii(entries[i].rawName));
  }
  for (const TreeItem* item : unmatched) {
    const std::string shown = Shown(item->components);
    Addition addition;
    addition.components = item->components;
    std::string why;
    const std::optional<std::string> raw = RawNameOfPath(item->components, encoding, why);
    if (!raw) {
      Refuse(shown, "cannot be added: " + why);
      continue;
    }
    const std::optional<EntryNameFields> fields = SplitEntryName(*raw, why);
    if (!fields) {
      Refuse(shown, "cannot be added: " + why);
      continue;
    }
    if (!namesTaken.insert(UpperAscii(*raw)).second) {
      Refuse(shown, "cannot be added: an entry of the same name (ignoring case) exists");
      continue;
    }
    addition.raw = *raw;
    addition.fields = *fields;
    addition.size = item->size;
    additions.push_back(std::move(addition));
  }
}
