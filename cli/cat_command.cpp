// pak cat: entries written to standard output as they decode, one after
// another in archive order.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "command.h"
#include "interrupt.h"
#include "select.h"
#include "standard_io.h"
#include "text.h"

namespace {

struct CatOptions {
  std::string archive;
  std::vector<std::string> names;
  std::string encoding = "CP932";
  std::uint64_t offset = 0;
  bool ignoreCase = false;
  bool verbose = false;
};

struct OutputSink {
  bool failed = false;
  std::string error;
};

bool WritePiece(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& sink = *static_cast<OutputSink*>(context);
  if (!WriteStandardOutput(std::string_view(reinterpret_cast<const char*>(bytes), count), sink.error)) {
    sink.failed = true;
    return false;
  }
  return !StopFlag().load();
}

int RunCat(const CatOptions& options) {
  Archive archive;
  std::vector<std::uint32_t> chosen;
  bool missing = false;
  if (const int status = OpenAndSelect(options.archive, options.offset, options.encoding, options.names,
                                       options.ignoreCase, archive, chosen, missing);
      status != kExitOk) {
    return status;
  }
  CatchInterrupts();
  std::string error;
  // Every name must name something: cat's output is those entries.
  if (missing) return kExitData;
  std::vector<std::uint8_t> packed;
  for (const std::uint32_t index : chosen) {
    ArchiveEntry entry;
    if (!archive.ReadEntry(index, entry, error)) return Fail(options.archive, error, kExitData);
    OutputSink sink;
    const DecodeOutcome outcome = archive.Decode(entry, packed, WritePiece, &sink);
    if (sink.failed) return Fail("standard output", sink.error, kExitData);
    if (outcome.result == Aborted && StopFlag().load()) return kExitInterrupted;
    if (outcome.result != Success) {
      return Fail(options.archive,
                  EscapeControls(entry.name) + ": " + outcome.Text() +
                      (options.verbose ? " (code " + std::to_string(outcome.result) + ")" : "") +
                      "; what came before the fault was written",
                  kExitData);
    }
  }
  return kExitOk;
}

}  // namespace

Command AddCatCommand(CLI::App& app) {
  auto options = std::make_shared<CatOptions>();
  CLI::App* parser = app.add_subcommand("cat", "Write entries to standard output, one after another in archive order");
  AddArchiveArgument(parser, options->archive);
  parser->add_option("NAME", options->names,
                     "Entries: a name, the name of an extracted file (%43ON.TXT) or a glob; each must match")
      ->required();
  AddOffsetOption(parser, options->offset);
  AddEncodingOption(parser, options->encoding);
  AddIgnoreCaseFlag(parser, options->ignoreCase);
  AddVerboseFlag(parser, options->verbose);
  return {parser, [options] { return RunCat(*options); }};
}
