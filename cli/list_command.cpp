// pak list: the entries of an archive as a table or as JSON, read from the
// directory one after another (memory does not grow with their number).
//
// Columns: name (decoded; undecodable bytes escaped), method, packed and
// unpacked size, time (the calendar time stored in a version 3 entry, as
// stored: no time zone applied; "-" when there is none) and position (the
// offset of the entry's directory record in the archive: what a host passes
// to the plug-in's GetFile).
#include <iomanip>
#include <iostream>
#include <memory>
#include <string>

#include "archive.h"
#include "command.h"
#include "listing.h"
#include "select.h"
#include "text.h"

namespace {

// The parsed arguments for one list run; an empty pattern list means every entry is listed.
struct ListOptions {
  std::string archive;
  std::vector<std::string> patterns;
  std::string encoding = "CP932";
  std::uint64_t offset = 0;
  bool json = false;
  bool names = false;
  bool ignoreCase = false;
};

// Opens the archive, then reads directory records one at a time through the cursor, printing each
// matching entry at once in one of three forms; any open failure's status is returned unchanged.
int RunList(const ListOptions& options) {
  Archive archive;
  if (const int status = archive.Open(options.archive, options.offset, options.encoding); status != kExitOk) {
    return status;
  }
  // One flag per pattern, set once it matches any entry, so unmatched patterns can be warned about
  // after the walk.
  std::vector<bool> used(options.patterns.size(), false);
  SharedPackedCounter shared;
  std::uint64_t shown = 0;
  std::string error;
  DirectoryCursor cursor(archive);
  ArchiveEntry entry;
  if (options.json) std::cout << "[";
  while (cursor.Next(entry, error)) {
    // Counted before the pattern filter, so the shared-bytes notice covers the whole archive, not
    // only the listed entries.
    shared.Add(entry);
    bool match = options.patterns.empty();
    for (std::size_t p = 0; p < options.patterns.size(); ++p) {
      // Every pattern is tried, with no early exit, so each one that matches this entry is marked
      // as used.
      if (EntryMatches(entry, options.patterns[p], options.ignoreCase)) match = used[p] = true;
    }
    if (!match) continue;
    const std::optional<std::string> time = StoredTimeText(entry.FileTime());
    const std::uint32_t aux = entry.fields.auxFlag != 0 ? entry.fields.auxValue : 0;
    if (options.names) {
      ++shown;
      std::cout << EscapeControls(entry.name) << "\n";
    } else if (options.json) {
      // The separator comes from the running count: the first object follows "\n", later ones
      // ",\n"; two entries give "[\n  {…},\n  {…}\n]".
      std::cout << (shown++ == 0 ? "\n" : ",\n") << "  {\"name_hex\": " << JsonString(HexOf(entry.rawName))
                << ", \"name\": " << JsonString(entry.name)
                << ", \"method\": " << JsonString(MethodNameOf(entry.fields.method)) << ", \"position\": " << entry.position
                << ", \"packed_size\": " << entry.fields.packedSize << ", \"unpacked_size\": " << entry.fields.unpackedSize
                << ", \"timestamp\": " << entry.timestamp << ", \"time\": " << (time ? JsonString(*time) : "null")
                << ", \"aux_value\": " << aux << "}";
    } else {
      // The column header is printed only before the first row, so a listing with no match prints
      // nothing at all.
      if (shown++ == 0) {
        std::cout << PadRight("name", 26) << " " << PadRight("method", 8) << " " << std::setw(12) << "packed" << " "
                  << std::setw(12) << "unpacked" << " " << PadRight("time", 19) << " " << std::setw(10) << "position"
                  << "\n";
      }
      std::cout << PadRight(EscapeControls(entry.name), 26) << " " << PadRight(MethodNameOf(entry.fields.method), 8)
                << " " << std::setw(12) << entry.fields.packedSize << " " << std::setw(12) << entry.fields.unpackedSize
                << " " << PadRight(time.value_or("-"), 19) << " " << std::setw(10) << entry.position << "\n";
    }
  }
  // Runs even when the cursor stopped on an error, so the array is closed; with no entries the
  // output is "[]".
  if (options.json) std::cout << (shown == 0 ? "]\n" : "\n]\n");
  if (!error.empty()) {
    // Flushes the rows already printed and reports a standard-output failure before the archive
    // error.
    FinishStdout(kExitOk);
    return Fail(options.archive, error, kExitData);
  }
  int status = kExitOk;
  for (std::size_t p = 0; p < options.patterns.size(); ++p) {
    if (!used[p]) {
      std::cerr << "pak: no entry matches " << EscapeControls(options.patterns[p]) << "\n";
      status = kExitWarnings;
    }
  }
  // Only a notice: the status is not raised.
  if (const std::uint64_t count = shared.Count(); count != 0) {
    std::cerr << "pak: " << Count(count, "entry shares", "entries share")
              << " packed bytes with another entry (legal: they decode the same data)\n";
  }
  // Flushes standard output and raises the status to a data error if writing it failed.
  return FinishStdout(status);
}

}  // namespace

Command AddListCommand(CLI::App& app) {
  // Shared with the run closure, so the parsed values outlive this function.
  auto options = std::make_shared<ListOptions>();
  CLI::App* parser = app.add_subcommand("list", "List the entries of an archive (time: as stored, no time zone)");
  parser->alias("l");
  AddArchiveArgument(parser, options->archive);
  AddPatternArguments(parser, options->patterns);
  auto* json = parser->add_flag(
      "--json", options->json, "Print a JSON array (name_hex keeps the raw name bytes; time is null where none is stored)");
  // --names and --json cannot be combined; with neither, the table is printed.
  parser->add_flag("--names", options->names, "Print the names only, one a line (for scripts)")->excludes(json);
  AddOffsetOption(parser, options->offset);
  AddEncodingOption(parser, options->encoding);
  AddIgnoreCaseFlag(parser, options->ignoreCase);
  return {parser, [options] { return RunList(*options); }};
}
