#pragma once
// Text forms used in log lines.

#include <string>
#include <string_view>

namespace orvane::util {

// `s` in double quotes with backslash escapes (\" \\ \n \t \r, \xNN for other control
// bytes and invalid UTF-8, \u/\U for non-printable code points): the %q of log lines.
std::string Quote(std::string_view s);

// `v` in fixed-point with `decimals` digits after the point, rounded exactly as
// printf("%.*f") rounds: Fixed(69.375, 0) is "69", Fixed(2.5, 1) is "2.5".
std::string Fixed(double v, int decimals);

// A system message in the lower-case form of error texts: "No such file" becomes "no
// such file", while a leading acronym ("I/O error", "CPU time limit exceeded") stays.
std::string LowerFirstLetter(std::string s);

// True when `a` and `b` are equal with ASCII letters compared without regard to case
// (how JSON keys are matched to field names).
bool EqualFold(std::string_view a, std::string_view b);

// One UTF-8 sequence at the start of `s` (non-empty): the code point and its length
// in bytes. An invalid or truncated sequence, an overlong form, a surrogate or a
// value above U+10FFFF gives {U+FFFD, 1}, so each bad byte counts on its own.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space: the
// code points Quote keeps as they are.
bool IsPrintRune(char32_t r);

}  // namespace orvane::util
