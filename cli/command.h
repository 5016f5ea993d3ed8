// One subcommand of the pak tool: its CLI11 parser and what runs when it
// was given. Each Add...Command registers itself on the main parser.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

// Exit statuses of the tool (documented in pak --help).
constexpr int kExitOk = 0;
constexpr int kExitWarnings = 1;
constexpr int kExitData = 2;
constexpr int kExitNotFormat = 3;
constexpr int kExitUsage = 64;
constexpr int kExitInterrupted = 130;

struct Command {
  CLI::App* parser = nullptr;
  std::function<int()> run;
};

// One error line on stderr: "pak: PATH: MESSAGE"; returns status.
int Fail(const std::string& path, const std::string& message, int status);

// Flushes standard output and turns a failed write (a full disk, a closed
// pipe) into a message and the data-error status; status otherwise. Every
// command that prints its results ends through it.
int FinishStdout(int status);

// Arguments and options that mean the same on every command that has them.
void AddArchiveArgument(CLI::App* parser, std::string& archive);
void AddPatternArguments(CLI::App* parser, std::vector<std::string>& patterns);
void AddOffsetOption(CLI::App* parser, std::uint64_t& offset);
void AddEncodingOption(CLI::App* parser, std::string& encoding);
void AddIgnoreCaseFlag(CLI::App* parser, bool& ignoreCase);
void AddQuietFlag(CLI::App* parser, bool& quiet);
void AddVerboseFlag(CLI::App* parser, bool& verbose);
void AddForceKeep(CLI::App* parser, bool& force, bool& keep, const char* forceHelp, const char* keepHelp);
// --offset, --name-encoding, -i, -q, -v together.
void AddCommonOptions(CLI::App* parser, std::uint64_t& offset, std::string& encoding, bool& ignoreCase, bool& quiet,
                      bool& verbose);

Command AddListCommand(CLI::App& app);
Command AddExtractCommand(CLI::App& app);
Command AddTestCommand(CLI::App& app);
Command AddCatCommand(CLI::App& app);
Command AddCreateCommand(CLI::App& app);
Command AddImageCommand(CLI::App& app);
Command AddRepackCommand(CLI::App& app);
Command AddIdentifyCommand(CLI::App& app);

// The names and aliases of the commands, for "unknown command".
inline constexpr const char* kCommandNames[] = {"list", "l", "extract", "x", "test", "t", "cat", "create",
                                                "c", "image", "repack", "identify"};
