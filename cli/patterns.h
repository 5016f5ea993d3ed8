// Patterns over entry names, the same on every system (no fnmatch):
//   *      any run of characters, folders included
//   ?      one character (a UTF-8 sequence, not a byte)
//   [...]  one character of a set: single characters and ranges a-z; a
//          leading '!' or '^' negates; a ']' right after '[' is a member
//   / \    both separate folders: either matches either
// Everything else matches itself; with ignoreCase, A-Z and a-z match each
// other (the format's own lookup ignores ASCII case the same way).
#pragma once

#include <string_view>

bool MatchPattern(std::string_view pattern, std::string_view text, bool ignoreCase);
