// Running the pak tool from a test, as a user does: the command line's exit
// status, standard output and standard error. The tool is the binary
// PAK_TOOL names, or the command in the environment variable PAK_TOOL when
// that is set: the Windows stage names a script that runs pak.exe under
// Wine, and sets PAK_UNDER_WINE.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

struct PakRun {
  int status;
  std::string out;
  std::string err;
};

// The whole file as bytes in a string (empty when missing).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The command that runs the tool under test.
inline std::string ToolUnderTest() {
  const char* tool = std::getenv("PAK_TOOL");
  return tool != nullptr && *tool != '\0' ? tool : PAK_TOOL;
}

// True when the tool under test is pak.exe under Wine. What Windows lacks
// or Wine cannot show (symbolic links, which Wine follows as plain files;
// FIFOs, which Wine lists as plain files; a limit on the address space,
// below what Wine itself reserves) is then skipped, saying why.
inline bool UnderWine() {
  const char* wine = std::getenv("PAK_UNDER_WINE");
  return wine != nullptr && *wine != '\0';
}

// Runs tool with arguments (already shell-quoted; they may end in a pipe
// or a redirection of standard output), after the shell commands before
// (such as a ulimit). A run that has not ended after 60 seconds is killed
// (status 124): a hang fails the test instead of the test run.
inline PakRun RunTool(const std::string& tool, const std::string& arguments, const std::string& before = "") {
  char errPath[] = "/tmp/pak-stderr-XXXXXX";
  const int errFile = mkstemp(errPath);
  if (errFile >= 0) close(errFile);
  const std::string command = "{ " + before + " timeout 60 " + tool + " " + arguments + "; } 2>" +
                              (errFile >= 0 ? errPath : "/dev/null");
  FILE* pipe = popen(command.c_str(), "r");
  PakRun run{-1, {}, {}};
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (errFile >= 0) {
    run.err = Slurp(errPath);
    std::remove(errPath);
  }
  return run;
}

// Runs the tool under test (ToolUnderTest) with arguments, as RunTool.
inline PakRun RunPak(const std::string& arguments, const std::string& before = "") {
  return RunTool(ToolUnderTest(), arguments, before);
}
