// arguments.h on Windows (linked with -municode).
#include "arguments.h"

#include <string>
#include <vector>

#include "system_windows.h"

// The MinGW runtime expands wildcards in arguments when this is not zero.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(Utf8(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return PakMain(argc, pointers.data());
}
