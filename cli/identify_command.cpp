// pak identify: what each file is (PAK archive or WBM image), or why it is
// neither. Files are opened as regular files only (a FIFO or device is
// refused, never waited on) and only their headers are read.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "bytes.h"
#include "command.h"
#include "main.h"
#include "safe_input.h"
#include "text.h"
#include "wbm.h"

namespace {

// The same offset applies to every file given.
struct IdentifyOptions {
  std::vector<std::string> files;
  std::uint64_t offset = 0;
};

// One line on stdout per file; the status of the worst file.
int Identify(const std::string& path, std::uint64_t offset) {
  InputFile file;
  std::string error;
  if (!file.Open(path, true, error)) return Fail(path, error, kExitData);
  // An offset equal to the size is allowed. It leaves size 0, and nothing is read.
  if (offset > file.Size()) return Fail(path, "offset " + std::to_string(offset) + " lies beyond the end of the file", kExitData);
  const std::uint64_t size = file.Size() - offset;
  std::uint8_t head[kPakHeaderBytes] = {};
  // Near the end of the file fewer bytes may be read. head starts zeroed, so the checks below see
  // zeros past got.
  const std::size_t got = file.ReadAt(offset, head);
  const auto neither = [&](const std::string& reason) {
    std::cout << path << ": not a PAK archive or WBM image (" << reason << ")\n";
    return kExitNotFormat;
  };
  if (IsPakHeader(head, static_cast<std::uint32_t>(got))) {
    Archive archive;
    // A header that passes the check is still no archive when its directory cannot be opened.
    if (archive.OpenQuietly(path, offset, "CP932", error) != kExitOk) {
      return neither("PAK header, but the directory lies out of range");
    }
    SharedPackedCounter shared;
    DirectoryCursor cursor(archive);
    ArchiveEntry entry;
    while (cursor.Next(entry, error)) shared.Add(entry);
    // Once the header and directory are accepted, a directory read error is a data failure rather
    // than "neither".
    if (!error.empty()) return Fail(path, error, kExitData);
    std::cout << path << ": PAK archive, version " << archive.Version() << ", "
              << Count(archive.EntryCount(), "entry", "entries");
    if (const std::uint64_t count = shared.Count(); count != 0) {
      std::cout << " (" << count << " sharing packed bytes with another)";
    }
    std::cout << "\n";
    return kExitOk;
  }
  if (got >= kWbmMagicBytes && ReadLe32(head) == kWbmMagic) {
    if (size < kWbmHeaderBytes) {
      return neither("WBM magic, but truncated: " + std::to_string(size) + " bytes, the header alone needs 12");
    }
    // Both dimensions are 16-bit, so their product fits easily in 64 bits. For example, 640 x 480
    // gives 307200 pixels, which need 307212 bytes.
    const std::uint64_t width = ReadLe16(head + kWbmWidthOffset), height = ReadLe16(head + kWbmHeightOffset);
    // size is at least 12 here, so subtracting the header cannot wrap.
    if (size - kWbmHeaderBytes < width * height) {
      return neither("WBM header, but truncated: " + std::to_string(width) + " x " + std::to_string(height) +
                     " pixels need " + std::to_string(kWbmHeaderBytes + width * height) + " bytes, the file holds " +
                     std::to_string(size));
    }
    std::cout << path << ": WBM image, " << width << " x " << height << " pixels\n";
    return kExitOk;
  }
  // The magic matched but IsPakHeader rejected the header. At least one byte past the magic must
  // have been read for the version to be blamed.
  if (got >= kMagicBytes + 1 && std::memcmp(head, kPakMagic, kMagicBytes) == 0) return neither("PAK magic, but bad version");
  // "Too short" is given only when neither magic could be read in full and the data is under 8
  // bytes.
  if (got < kWbmMagicBytes && got < kMagicBytes + 1 && size < 8) return neither("too short");
  return neither("bad magic");
}

}  // namespace

Command AddIdentifyCommand(CLI::App& app) {
  auto options = std::make_shared<IdentifyOptions>();
  CLI::App* parser = app.add_subcommand("identify", "Say what each file is: PAK archive, WBM image or neither");
  parser->add_option("FILE", options->files, "Files to look at")->required();
  AddOffsetOption(parser, options->offset);
  return {parser, [options] {
            int worst = kExitOk;
            // Every file is looked at, even after one fails, and the largest status is kept.
            for (const std::string& file : options->files) worst = std::max(worst, Identify(file, options->offset));
            return FinishStdout(worst);
          }};
}
