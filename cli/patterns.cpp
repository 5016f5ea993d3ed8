/*
 * Matches glob patterns against entry names without the platform's fnmatch. MatchPattern walks
 * pattern and text together one UTF-8 character at a time, using NextCharacter to decode. Fold
 * makes '\\' equal '/' and, with ignoreCase, ASCII letters equal. MatchSet handles a bracket set.
 * A single remembered '*' position gives linear backtracking.
 */
#include "patterns.h"

#include <cstdint>

namespace {

// The code point of the UTF-8 sequence at text[i] and its length; a byte
// that starts no valid sequence stands for itself (length 1).
std::uint32_t NextCharacter(std::string_view text, std::size_t i, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[i]);
  length = 1;
  if (lead < 0x80) return lead;
  // need is the length of the sequence that lead announces; a continuation byte (0x80 to 0xBF)
  // gives 0 and stands alone.
  std::size_t need = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (need == 0 || i + need > text.size()) return lead;
  // 0x7F >> need keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four;
  // e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  std::uint32_t code = lead & (0x7F >> need);
  for (std::size_t k = 1; k < need; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    // A byte that is not of the form 10xxxxxx ends the sequence early, and the lead is returned
    // alone with length still 1.
    if ((next & 0xC0) != 0x80) return lead;
    code = (code << 6) | (next & 0x3F);
  }
  length = need;
  return code;
}

std::uint32_t Fold(std::uint32_t code, bool ignoreCase) {
  // Backslash becomes slash before any case folding, so either separator matches the other in
  // literals and in ranges.
  if (code == '\\') return '/';
  if (ignoreCase && code >= 'A' && code <= 'Z') return code + 32;
  return code;
}

// Matches the set starting at pattern[i] ('[') against code. Sets end with
// the matching ']'; end receives the index after it. False in matched and
// end == npos when the set is not closed (then '[' is taken literally).
bool MatchSet(std::string_view pattern, std::size_t i, std::uint32_t code, bool ignoreCase, std::size_t& end) {
  std::size_t k = i + 1;
  bool negate = false;
  if (k < pattern.size() && (pattern[k] == '!' || pattern[k] == '^')) {
    negate = true;
    ++k;
  }
  bool matched = false;
  bool first = true;
  const std::uint32_t folded = Fold(code, ignoreCase);
  // first lets a ']' right after '[' (or after '!' or '^') be a member instead of closing the set.
  while (k < pattern.size() && (pattern[k] != ']' || first)) {
    first = false;
    std::size_t length;
    const std::uint32_t low = NextCharacter(pattern, k, length);
    k += length;
    std::uint32_t high = low;
    // A '-' just before ']' is a member, not a range: "[a-]" holds 'a' and '-'.
    if (k + 1 < pattern.size() && pattern[k] == '-' && pattern[k + 1] != ']') {
      high = NextCharacter(pattern, k + 1, length);
      k += 1 + length;
    }
    // A member matches after folding both sides, so with ignoreCase "[a-c]" accepts 'B'.
    if (folded >= Fold(low, ignoreCase) && folded <= Fold(high, ignoreCase)) matched = true;
    // The raw comparison also counts, so a code point inside the unfolded range still matches.
    if (code >= low && code <= high) matched = true;
  }
  // Running off the pattern means the set has no closing ']'.
  if (k >= pattern.size()) {
    end = std::string_view::npos;
    return false;
  }
  end = k + 1;
  return matched != negate;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view text, bool ignoreCase) {
  // Iterative glob with one backtracking point: the latest '*'.
  std::size_t p = 0, t = 0;
  // starPattern stays npos until a '*' is seen. Then it holds the pattern index after the star,
  // and starText holds where the star's run in the text ends.
  std::size_t starPattern = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Consecutive stars only move the backtracking point again, so "**" behaves like "*".
      starPattern = ++p;
      starText = t;
      continue;
    }
    std::size_t textLength;
    const std::uint32_t code = NextCharacter(text, t, textLength);
    bool step = false;
    std::size_t nextPattern = p;
    if (p < pattern.size()) {
      if (pattern[p] == '?') {
        step = true;
        nextPattern = p + 1;
      } else if (pattern[p] == '[') {
        std::size_t end;
        const bool inSet = MatchSet(pattern, p, code, ignoreCase, end);
        if (end != std::string_view::npos) {
          step = inSet;
          nextPattern = end;
        } else {
          // An unclosed '[' matches only a literal '['.
          step = code == '[';
          nextPattern = p + 1;
        }
      } else {
        std::size_t patternLength;
        const std::uint32_t want = NextCharacter(pattern, p, patternLength);
        step = Fold(want, ignoreCase) == Fold(code, ignoreCase);
        nextPattern = p + patternLength;
      }
    }
    if (step) {
      p = nextPattern;
      t += textLength;
    } else if (starPattern != std::string_view::npos) {
      // Backtrack: the latest star takes one more whole UTF-8 character, and matching resumes
      // right after the star. For example, with "*b" against "ab", 'b' fails on 'a', the star
      // takes 'a', and then 'b' matches.
      p = starPattern;
      NextCharacter(text, starText, textLength);
      starText += textLength;
      t = starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only trailing stars may be left once the text is used up, so "a*" matches "a" but "a?" does
  // not.
  return p == pattern.size();
}
