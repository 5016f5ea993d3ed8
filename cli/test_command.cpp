// pak test: every (matching) entry decoded and thrown away, through the
// same decoders and windows as extract: one line per entry that fails,
// then a summary.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "command.h"
#include "console.h"
#include "interrupt.h"
#include "select.h"
#include "text.h"

namespace {

// Filled by the CLI parser through the shared_ptr in AddTestCommand and read only by RunTest after
// parsing.
struct TestOptions {
  std::string archive;
  std::vector<std::string> patterns;
  std::string encoding = "CP932";
  std::uint64_t offset = 0;
  bool ignoreCase = false;
  bool quiet = false;
  bool verbose = false;
};

// Progress state for one entry: a fresh sink is made for each entry, so done counts that entry's
// decoded bytes only.
struct CountingSink {
  Console* console;
  std::uint64_t done = 0;
};

// Decode callback: it discards the bytes, reports the entry's running total to the console and
// returns false, which asks Decode to stop, once an interrupt has set the stop flag.
bool CountPiece(void* context, const std::uint8_t*, std::size_t count) {
  auto& sink = *static_cast<CountingSink*>(context);
  sink.done += count;
  sink.console->Partial(0, sink.done);
  return !StopFlag().load();
}

int RunTest(const TestOptions& options) {
  Archive archive;
  std::vector<std::uint32_t> chosen;
  bool missing = false;
  // Both passes below step through the directory and advance k only on a match, so chosen must
  // list indices in the order the cursor yields entries; an index that is out of order would never
  // be met.
  if (const int status = OpenAndSelect(options.archive, options.offset, options.encoding, options.patterns,
                                       options.ignoreCase, archive, chosen, missing);
      status != kExitOk) {
    return status;
  }
  CatchInterrupts();
  std::string error;
  std::uint64_t bytes = 0;
  SharedPackedCounter shared;
  {
    DirectoryCursor cursor(archive);
    ArchiveEntry entry;
    std::size_t k = 0;
    while (k < chosen.size() && cursor.Next(entry, error)) {
      if (entry.index != chosen[k]) continue;
      ++k;
      bytes += entry.fields.unpackedSize;
      shared.Add(entry);
    }
    if (!error.empty()) return Fail(options.archive, error, kExitData);
  }
  Console console(!options.quiet, 1);
  console.Start(chosen.size(), bytes);
  std::uint64_t failed = 0, tested = 0;
  std::vector<std::uint8_t> packed;
  DirectoryCursor cursor(archive);
  ArchiveEntry entry;
  std::size_t k = 0;
  while (k < chosen.size() && !StopFlag().load() && cursor.Next(entry, error)) {
    if (entry.index != chosen[k]) continue;
    ++k;
    console.Current(entry.name);
    CountingSink sink{&console};
    const DecodeOutcome outcome = archive.Decode(entry, packed, CountPiece, &sink);
    // An Aborted result counts as an ordinary failure unless the stop flag explains it; an entry
    // interrupted that way is not counted as tested.
    if (outcome.result == Aborted && StopFlag().load()) break;
    ++tested;
    console.EntryDone(0, entry.fields.unpackedSize);
    if (outcome.result != Success) {
      console.Finish();  // results go to stdout; the line lives on stderr
      std::cout << EscapeControls(entry.name) << ": " << outcome.Text()
                << (options.verbose ? " (code " + std::to_string(outcome.result) + ")" : "") << "\n";
      ++failed;
    }
  }
  console.Finish();
  if (!error.empty()) return Fail(options.archive, error, kExitData);
  // Example: 8 chosen, 5 tested, 1 failed prints "4 of 5 entries OK before the interrupt, 3 not
  // tested". The exit status is kExitInterrupted whatever FinishStdout returns.
  if (StopFlag().load()) {
    std::cout << tested - failed << " of " << Count(tested, "entry", "entries") << " OK before the interrupt, "
              << chosen.size() - tested << " not tested\n";
    FinishStdout(kExitOk);
    return kExitInterrupted;
  }
  std::cout << chosen.size() - failed << " of " << Count(chosen.size(), "entry", "entries") << " OK\n";
  if (const std::uint64_t count = shared.Count(); count != 0) {
    std::cerr << "pak: " << Count(count, "entry shares", "entries share")
              << " packed bytes with another entry (legal: they decode the same data)\n";
  }
  // Precedence: any failed entry gives kExitData, else patterns that matched nothing give
  // kExitWarnings, else kExitOk.
  return FinishStdout(failed != 0 ? kExitData : missing ? kExitWarnings : kExitOk);
}

}  // namespace

// The options live in a shared_ptr so that the returned lambda keeps them alive and sees the
// values the parser writes into them later.
Command AddTestCommand(CLI::App& app) {
  auto options = std::make_shared<TestOptions>();
  CLI::App* parser = app.add_subcommand("test", "Decode every (matching) entry; one line per failing entry");
  parser->alias("t");
  AddArchiveArgument(parser, options->archive);
  AddPatternArguments(parser, options->patterns);
  AddCommonOptions(parser, options->offset, options->encoding, options->ignoreCase, options->quiet, options->verbose);
  return {parser, [options] { return RunTest(*options); }};
}
