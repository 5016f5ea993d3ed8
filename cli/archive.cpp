#include "archive.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "command.h"
#include "listing.h"
#include "manifest.h"
#include "names.h"

namespace {

constexpr std::size_t kCursorBufferBytes = std::size_t{1} << 20;

// A name field (at most limit bytes, NUL-padded) up to its first NUL,
// never ending inside a double-byte character: a lead byte is taken only
// with its second byte.
void AppendNameField(const std::uint8_t* field, std::size_t limit, std::string& name) {
  for (std::size_t i = 0; i < limit && field[i] != 0;) {
    // The lead bytes of code page 932, the format's home code page.
    const bool lead = (field[i] >= 0x81 && field[i] <= 0x9F) || (field[i] >= 0xE0 && field[i] <= 0xFC);
    if (!lead) {
      name += static_cast<char>(field[i++]);
    } else if (i + 1 < limit && field[i + 1] != 0) {
      name.append(reinterpret_cast<const char*>(field + i), 2);
      i += 2;
    } else {
      break;
    }
  }
}

// The entry's raw name as EntryName (listing.h) forms it: the name field,
// then '.' and the extension field when that is not empty. Done here with
// code page 932's lead bytes on every system: EntryName asks the platform,
// which on Windows answers for the machine's ANSI code page, and the tool
// must read a name the same everywhere.
std::string RawEntryName(const PakEntry& fields) {
  std::string name;
  AppendNameField(fields.name, kEntryNameBytes, name);
  if (fields.extension[0] != 0) {
    name += '.';
    AppendNameField(fields.extension, kEntryExtensionBytes, name);
  }
  return name;
}

}  // namespace

std::string DecodeOutcome::Text() const {
  if (!error.empty()) return error;
  return ResultText(result);
}

int Archive::Open(const std::string& path, std::uint64_t offset, const std::string& encoding) {
  std::string message;
  const int status = OpenQuietly(path, offset, encoding, message);
  if (status != kExitOk) Fail(path == "-" ? "standard input" : path, message, status);
  return status;
}

int Archive::OpenQuietly(const std::string& path, std::uint64_t offset, const std::string& encoding,
                         std::string& message) {
  const auto fail = [&message](const std::string& text, int status) {
    message = text;
    return status;
  };
  path_ = path;
  encoding_ = encoding;
  std::string error;
  if (path == "-") {
    if (!file_.OpenStandardInput(error)) return fail(error, kExitData);
  } else if (!file_.Open(path, true, error)) {
    return fail(error, kExitData);
  }
  if (offset > file_.Size()) {
    return fail("offset " + std::to_string(offset) + " lies beyond the end of the file", kExitData);
  }
  offset_ = offset;
  size_ = file_.Size() - offset;
  std::uint8_t header[kPakHeaderBytes] = {};
  const std::size_t got = file_.ReadAt(offset_, header);
  if (!IsPakHeader(header, static_cast<std::uint32_t>(got))) {
    return fail("not a PAK archive (no \"HyPack\" header of version 2 or 3)", kExitNotFormat);
  }
  // The core's own check of the directory's range reads only the header;
  // the file's size stands for the bytes after it (offsets are 32-bit, so
  // nothing past 4 GiB is ever addressed).
  const auto available = static_cast<std::uint32_t>(std::min<std::uint64_t>(size_, UINT32_MAX));
  const std::optional<PakDirectory> directory =
      got < kPakHeaderBytes ? std::nullopt : OpenDirectory(header, available);
  if (!directory) return fail("broken archive: the directory lies outside the file", kExitData);
  header_ = directory->header;
  entryBytes_ = directory->entryBytes;
  directoryStart_ = static_cast<std::uint64_t>(EntryPosition(*directory, 0).value_or(0));
  return kExitOk;
}

void Archive::DescribeEntry(std::uint32_t i, const std::uint8_t* record, ArchiveEntry& entry) const {
  std::uint8_t copy[kEntryBytesV3] = {};
  std::memcpy(copy, record, entryBytes_);
  entry.index = i;
  entry.position = RecordOffset(i);
  entry.fields = DecodeEntryRecord(copy);
  entry.timestamp = TimestampOf(entry.fields.fileTimeLow, entry.fields.fileTimeHigh);
  entry.rawName = RawEntryName(entry.fields);
  entry.name = DecodeNameEscaped(entry.rawName, encoding_);
}

bool Archive::ReadAt(std::uint64_t offset, std::span<std::uint8_t> bytes, std::string& error) const {
  if (offset > size_ || bytes.size() > size_ - offset) {
    error = "the archive ends before byte " + std::to_string(offset + bytes.size());
    return false;
  }
  // InputFile reads at explicit offsets: readers on several threads share
  // the file.
  const std::size_t got = file_.ReadAt(offset_ + offset, bytes);
  if (got != bytes.size()) {
    error = "read error: the file ends at byte " + std::to_string(offset_ + offset + got) +
            " (was it cut short while being read?)";
    return false;
  }
  return true;
}

bool Archive::ReadEntry(std::uint32_t i, ArchiveEntry& entry, std::string& error) const {
  std::uint8_t record[kEntryBytesV3] = {};
  if (!ReadAt(RecordOffset(i), std::span(record, entryBytes_), error)) return false;
  DescribeEntry(i, record, entry);
  return true;
}

DecodeOutcome Archive::Decode(const ArchiveEntry& entry, std::vector<std::uint8_t>& packed, PieceSink sink,
                              void* context, ProgressCallback callback, std::int32_t userData) const {
  DecodeOutcome outcome;
  // Packed data offsets count from the end of the 16-byte header.
  const std::uint64_t start = kPakHeaderBytes + std::uint64_t{entry.fields.dataOffset};
  const bool inside = start <= size_ && entry.fields.packedSize <= size_ - start;
  try {
    if (inside) {
      packed.resize(entry.fields.packedSize);
      if (!ReadAt(start, packed, outcome.error)) {
        outcome.result = FileError;
        return outcome;
      }
    }
    // An empty vector's data() may be null, which means "outside" to the
    // decoder: an empty stream inside the archive gets a real address.
    static const std::uint8_t kNothing = 0;
    const std::uint8_t* bytes = !inside ? nullptr : packed.empty() ? &kNothing : packed.data();
    outcome.result = DecodeEntryInPieces(entry.fields, bytes, sink, context, callback, userData);
  } catch (const ESpiError& error) {
    outcome.result = static_cast<ResultCode>(error.code);
  } catch (const std::bad_alloc&) {
    outcome.result = OutOfMemory;
  }
  return outcome;
}

bool Archive::Hash(std::uint64_t& hash, std::string& error) const {
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(size_, kCursorBufferBytes));
  Fnv1a64Stream stream;
  for (std::uint64_t at = 0; at < size_;) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at, buffer.size()));
    if (!ReadAt(at, std::span(buffer.data(), count), error)) return false;
    stream.Add(std::span(buffer.data(), count));
    at += count;
  }
  hash = stream.Value();
  return true;
}

bool DirectoryCursor::Next(ArchiveEntry& entry, std::string& error) {
  error.clear();
  if (next_ >= archive_.EntryCount()) return false;
  const std::size_t entryBytes = archive_.RecordBytes();
  if (next_ >= bufferFirst_ + bufferCount_) {
    bufferFirst_ = next_;
    bufferCount_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(archive_.EntryCount() - next_, kCursorBufferBytes / entryBytes));
    buffer_.resize(std::size_t{bufferCount_} * entryBytes);
    if (!archive_.ReadAt(archive_.RecordOffset(next_), buffer_, error)) {
      bufferCount_ = 0;
      return false;
    }
  }
  archive_.DescribeEntry(next_, buffer_.data() + std::size_t{next_ - bufferFirst_} * entryBytes, entry);
  ++next_;
  return true;
}

void SharedPackedCounter::Add(const ArchiveEntry& entry) {
  if (entry.fields.packedSize == 0) return;
  const std::uint64_t start = kPakHeaderBytes + std::uint64_t{entry.fields.dataOffset};
  ranges_.emplace_back(start, start + entry.fields.packedSize);
}

std::uint64_t SharedPackedCounter::Count() {
  // In order of start: a range overlaps an earlier one exactly when it
  // starts before the furthest end so far, and then it overlaps the range
  // that reaches that far too.
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<bool> shared(ranges_.size(), false);
  std::uint64_t reach = 0;
  std::size_t owner = 0;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (i > 0 && ranges_[i].first < reach) shared[i] = shared[owner] = true;
    if (i == 0 || ranges_[i].second > reach) {
      reach = ranges_[i].second;
      owner = i;
    }
  }
  return static_cast<std::uint64_t>(std::count(shared.begin(), shared.end(), true));
}

const char* ResultText(ResultCode code) {
  switch (code) {
    case Success: return "success";
    case NotImplemented: return "not implemented";
    case Aborted: return "aborted";
    case UnsupportedFormat: return "unsupported storage method or sizes";
    case BrokenData: return "broken data: the entry does not decode";
    case OutOfMemory: return "out of memory";
    case FileError: return "file error";
    case InternalError: return "internal error";
  }
  return "unknown result";
}
