// Running the pak tool from a test, as a user does: the command line's exit
// status, standard output and standard error. PAK_TOOL names the binary.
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

// Runs pak with arguments (already shell-quoted; they may end in a pipe or
// a redirection of standard output), after the shell commands before (such
// as a ulimit). A run that has not ended after 60 seconds is killed
// (status 124): a hang fails the test instead of the test run.
inline PakRun RunPak(const std::string& arguments, const std::string& before = "") {
  char errPath[] = "/tmp/pak-stderr-XXXXXX";
  const int errFile = mkstemp(errPath);
  if (errFile >= 0) close(errFile);
  const std::string command = "{ " + before + " timeout 60 " + std::string(PAK_TOOL) + " " + arguments + "; } 2>" +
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
