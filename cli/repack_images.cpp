// pak repack's image step: an edited NAME.png that extract --images png
// wrote beside a NAME.WBM entry rebuilds that entry (repack.h).
#include <algorithm>
#include <iostream>
#include <unordered_map>

#include "bytes.h"
#include "command.h"
#include "interrupt.h"
#include "png_input.h"
#include "repack.h"
#include "text.h"
#include "wbm.h"
#include "wbm_from_png.h"

namespace {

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

}  // namespace

bool RepackRun::TakeEditedImages() {
  // Images that extract --images png wrote beside their WBM entries: an
  // edited PNG (its hash no longer the recorded one; without a record, its
  // pixels or palette no longer the entry's) rebuilds its entry, header
  // bytes 8 to 11 and method kept, as long as the WBM file itself was left
  // alone and the PNG keeps the colour table it was made with (or
  // --update-palette writes its palette into that table's entry).
  std::string error;
  std::optional<ImagesPalette> palette;
  std::optional<std::vector<std::uint8_t>> newTable;  // for --update-palette
  std::string newTableFrom;
  std::unordered_map<std::size_t, const ManifestImage*> records;  // by entry; the last line for an entry wins
  if (manifest) {
    for (const ManifestImage& image : manifest->images) records[image.index] = &image;
  }
  for (std::size_t i = 0; i < entries.size() && !StopFlag().load(); ++i) {
    if (!claims[i].HasImage()) continue;
    const std::vector<std::string> imagePath = ImagePathOf(paths[i]);
    const auto found = fileOfImage.find(JoinComponents(imagePath));
    if (found == fileOfImage.end()) continue;
    const std::string pngShown = Shown(imagePath);
    const std::string wbmShown = Shown(paths[i].components);
    InputFile file;
    std::vector<std::uint8_t> pngBytes;
    if (!file.OpenBelow(root, imagePath, error) || !file.ReadAll(pngBytes, INT32_MAX, error)) {
      Refuse(pngShown, error);
      continue;
    }
    if (!palette) {
      palette = manifest && manifest->imagesPalette ? *manifest->imagesPalette : DefaultImagesPalette(archive, entries);
      if (palette->kind == ImagesPalette::Entry && palette->entry >= entries.size()) {
        Fail(manifestPath, "images_palette names entry " + std::to_string(palette->entry) + ", which " +
                                   options.original + " does not have", kExitData);
        return false;
      }
    }
    const auto recorded = records.find(i);
    const ManifestImage* record = recorded != records.end() ? recorded->second : nullptr;
    if (record != nullptr && record->path != JoinComponents(imagePath)) {
      Refuse(manifestPath, "image of entry " + std::to_string(i) + ": the path " + EscapeControls(record->path) +
                               " is not where extract writes that image");
      continue;
    }
    // The recorded hash tells an untouched PNG without decoding anything.
    if (record != nullptr && Fnv1a64(pngBytes) == record->pngHash) continue;
    PngImage png;
    const bool decoded = DecodePng(pngBytes, png, error);
    std::vector<std::uint8_t> original;
    if (!EntryBytes(archive, entries[i], entries[i].fields.unpackedSize, original) || original.size() < 12) {
      continue;  // a broken or foreign entry: its PNG cannot be compared, and is left alone
    }
    bool pngChanged = true;  // with a record: its hash differs (above)
    if (record == nullptr) {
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
      Refuse(pngShown, "edited, but " + error);
      continue;
    }
    if (fates[i].fate == Fate::Changed) {
      Refuse(pngShown, "edited, and so is " + wbmShown + ": keep one of the two edits (undo the other)");
      continue;
    }
    if (!fates[i].hasFile) {
      Refuse(pngShown, "edited, but " + wbmShown + " is missing");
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
          Refuse(pngShown, "its palette differs from the colour table it was made with (" + source +
                               "); --update-palette writes the PNG's palette into that table");
          continue;
        }
        if (palette->kind != ImagesPalette::Entry) {
          Refuse(pngShown, "its palette differs from the colour table it was made with (" + source +
                               "), which is no entry of the archive: nothing to update");
          continue;
        }
        std::vector<std::uint8_t> updated(palette->table.begin(), palette->table.end());
        std::copy(table.begin(), table.begin() + used, updated.begin());
        if (newTable && *newTable != updated) {
          Refuse(pngShown, "--update-palette: its palette differs from that of " + newTableFrom);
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
      Refuse(pngShown, error);
      continue;
    }
    if (!warning.empty()) std::cerr << "pak: " << pngShown << ": " << warning << "\n";
    fates[i].fate = Fate::Changed;
    fates[i].replacement = std::move(wbm);
    fates[i].from = JoinComponents(imagePath);
  }
  if (newTable) {
    // The table's entry takes the PNG's palette over its first bytes; the
    // rest of the entry (a longer file) stays as it was.
    const std::size_t i = palette->entry;
    std::vector<std::uint8_t> act;
    if (fates[i].fate == Fate::Changed) {
      Refuse(newTableFrom, "--update-palette: the colour table " + EscapeControls(entries[i].name) + " was edited too");
    } else if (!EntryBytes(archive, entries[i], entries[i].fields.unpackedSize, act) || act.size() < kTableBytes) {
      Refuse(newTableFrom, "--update-palette: the colour table " + EscapeControls(entries[i].name) + " does not decode");
    } else {
      std::copy(newTable->begin(), newTable->end(), act.begin());
      fates[i].fate = Fate::Changed;
      fates[i].replacement = std::move(act);
      fates[i].from = "the palette of " + newTableFrom;
    }
  }
  return true;
}
