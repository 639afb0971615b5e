/*
 * Table-driven tests for three text helpers: Quote escapes a string for a log line, Fixed formats
 * a double to a set number of decimals, and DecodeRune reads one UTF-8 sequence from the front of
 * a string.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

TEST(Quote, EscapesLikeALogLineNeeds) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"echo down", R"("echo down")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\u00e9 \u00b5 \u20ac \U0001F600", "\"caf\u00e9 \u00b5 \u20ac \U0001F600\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a well-formed U+FFFD is printable
      // Invalid UTF-8: each bad byte as \xNN.
      {"a\xff" "b", R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable only for letters, marks, numbers, punctuation, symbols, ASCII space.
      {"\u0085", R"("\u0085")"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(Fixed, RoundsAsPrintf) {
  const struct {
    double v;
    int decimals;
    const char* out;
  } cases[] = {
      {69.375, 0, "69"}, {69.5, 0, "70"},  {70.5, 0, "70"},    {2.5, 1, "2.5"},  {0.25, 1, "0.2"},
      {0.35, 1, "0.3"},  {100, 0, "100"},  {0, 1, "0.0"},      {-0.04, 1, "-0.0"}, {33.333, 1, "33.3"},
      {1e22, 0, "10000000000000000000000"},
  };
  for (const auto& c : cases) {
    // Ties go to the even digit, as printf does: 69.5 and 70.5 both give 70, 0.35 is stored
    // slightly below itself and gives 0.3, and -0.04 keeps its sign as -0.0.
    EXPECT_EQ(Fixed(c.v, c.decimals), c.out) << c.v;
  }
}

TEST(DecodeRune, LengthsAndRejections) {
  const struct {
    std::string in;
    char32_t rune;
    int size;
  } cases[] = {
      {"A", U'A', 1},
      {"\u00e9", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x80\x80", 0xFFFD, 1},
      {"\xf0\x80\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x28\xa1", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.in;
    // A rejected sequence yields U+FFFD with size 1, consuming only its first byte; overlong
    // forms, lead bytes past U+10FFFF and bad continuation bytes all land here.
    EXPECT_EQ(d.size, c.size) << c.in;
  }
}

}  // namespace
}  // namespace orvane::util
