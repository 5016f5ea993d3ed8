// pak: read, extract, convert, create and repack PAK archives and WBM
// images of the KOGADO engine.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "code_page.h"
#include "command.h"
#include "standard_io.h"

int Fail(const std::string& path, const std::string& message, int status) {
  std::cerr << "pak: " << path << ": " << message << "\n";
  return status;
}

namespace {

// Standard output for std::cout, written through WriteStandardOutput so
// that the reason of a failed write is kept (an iostream keeps only that it
// failed).
class StdoutBuffer : public std::streambuf {
 public:
  StdoutBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
  const std::string& error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  bool Drain() {
    if (error_.empty() && pptr() > pbase()) {
      WriteStandardOutput(std::string_view(pbase(), static_cast<std::size_t>(pptr() - pbase())), error_);
    }
    setp(buffer_, buffer_ + sizeof buffer_);  // a failed write's bytes are dropped
    return error_.empty();
  }
  char buffer_[1 << 16];
  std::string error_;
};

// Standard error for std::cerr: the same calls, each piece written as it
// comes (std::cerr flushes after every output operation).
class StderrBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      const char character = traits_type::to_char_type(c);
      WriteStandardError(std::string_view(&character, 1));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    WriteStandardError(std::string_view(text, static_cast<std::size_t>(count)));
    return count;
  }
};

StdoutBuffer g_stdout;
StderrBuffer g_stderr;

}  // namespace

int FinishStdout(int status) {
  static bool said = false;
  std::cout.flush();
  if (!g_stdout.error().empty()) {
    if (!said) std::cerr << "pak: standard output: " << g_stdout.error() << "\n";
    said = true;
    return std::max(status, kExitData);
  }
  return status;
}

void AddArchiveArgument(CLI::App* parser, std::string& archive) {
  parser->add_option("ARCHIVE", archive, "PAK archive ('-': standard input)")->required();
}

void AddPatternArguments(CLI::App* parser, std::vector<std::string>& patterns) {
  parser->add_option("PATTERN", patterns,
                     "Entries to take: a glob over the names ('*' also crosses folders, '/' and '\\' alike), the "
                     "name of an extracted file, or a raw name; all when none");
}

void AddOffsetOption(CLI::App* parser, std::uint64_t& offset) {
  parser->add_option("--offset", offset, "Byte offset of the archive within the file");
}

void AddEncodingOption(CLI::App* parser, std::string& encoding) {
  parser->add_option("--name-encoding", encoding,
                     std::string("Code page of the entry names (") + CodePageNamesHelp() + "; default CP932)");
}

void AddIgnoreCaseFlag(CLI::App* parser, bool& ignoreCase) {
  parser->add_flag("-i,--ignore-case", ignoreCase, "Patterns ignore the case of A-Z");
}

void AddQuietFlag(CLI::App* parser, bool& quiet) {
  parser->add_flag("-q,--quiet", quiet, "No progress line");
}

void AddVerboseFlag(CLI::App* parser, bool& verbose) {
  parser->add_flag("-v,--verbose", verbose, "Also give the result codes of failing entries");
}

void AddForceKeep(CLI::App* parser, bool& force, bool& keep, const char* forceHelp, const char* keepHelp) {
  CLI::Option* forceOption = parser->add_flag("-f,--force", force, forceHelp);
  parser->add_flag("-k,--keep", keep, keepHelp)->excludes(forceOption);
}

void AddCommonOptions(CLI::App* parser, std::uint64_t& offset, std::string& encoding, bool& ignoreCase, bool& quiet,
                      bool& verbose) {
  AddOffsetOption(parser, offset);
  AddEncodingOption(parser, encoding);
  AddIgnoreCaseFlag(parser, ignoreCase);
  AddQuietFlag(parser, quiet);
  AddVerboseFlag(parser, verbose);
}

namespace {

int Run(int argc, char** argv) {
  CLI::App app{"pak: read, extract, convert, create and repack PAK archives and WBM images of the KOGADO engine",
               "pak"};
  app.require_subcommand(1);
  // "/x" is a path, never an option, on every system (the CLI11 default
  // on Windows would take it for one); subcommands inherit this.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "pak " PAK_VERSION);
  app.footer(
      "Exit status: 0 all done; 1 finished with warnings (files skipped, names escaped or refused, patterns that "
      "match nothing); 2 a data or I/O error in at least one entry; 3 the input is not of this format; 64 usage "
      "error; 130 interrupted.");

  const std::vector<Command> commands = {
      AddListCommand(app),   AddExtractCommand(app), AddTestCommand(app),   AddCatCommand(app),
      AddCreateCommand(app), AddImageCommand(app),   AddRepackCommand(app), AddIdentifyCommand(app),
  };

  // The first word that is not an option names the command.
  if (argc > 1 && argv[1][0] != '-') {
    bool known = false;
    for (const char* name : kCommandNames) known = known || std::string_view(argv[1]) == name;
    if (!known) {
      std::cerr << "pak: unknown command '" << argv[1] << "' (pak --help lists the commands)\n";
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    app.exit(error);
    return kExitUsage;
  }
  try {
    for (const Command& command : commands) {
      if (command.parser->parsed()) return command.run();
    }
  } catch (const std::invalid_argument& error) {
    // An option value found wrong only when used (e.g. an unknown encoding).
    std::cerr << "pak: " << error.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "pak: " << error.what() << "\n";
    return kExitData;
  }
  return kExitUsage;
}

}  // namespace

int PakMain(int argc, char** argv) {
  // std::cout and std::cerr write through g_stdout and g_stderr until the
  // end of PakMain, and not a moment longer: statics are gone by the time
  // the library flushes.
  std::streambuf* const originalOut = std::cout.rdbuf(&g_stdout);
  std::streambuf* const originalErr = std::cerr.rdbuf(&g_stderr);
  const int status = FinishStdout(Run(argc, argv));
  std::cout.rdbuf(originalOut);
  std::cerr.rdbuf(originalErr);
  return status;
}
