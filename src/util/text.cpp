/*
 * Decodes UTF-8 one sequence at a time and builds the text forms used in log lines. Quote walks
 * its input with DecodeRune: it copies printable code points as their original bytes and escapes
 * everything else. IsPrintRune decides what counts as printable by combining an ASCII rule, a
 * table of excluded ranges and, when the C.UTF-8 locale can be opened, the C library's
 * wide-character tables. The other helpers share no state: ASCII case folding, first-letter
 * lowering and fixed-point formatting.
 */
#include "util/text.hpp"

#include <clocale>
#include <cstdio>
#include <cwctype>
#include <locale.h>

namespace orvane::util {

// Worked example for E2 82 AC: size is 3 and r starts at 2. The second byte adds its low bits,
// (2<<6)|2 = 0x82, and the third gives (0x82<<6)|0x2C = 0x20AC.
DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kBad{0xFFFD, 1};
  if (s.empty()) return kBad;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};

  // Allowed range of the second byte narrows for E0, ED, F0 and F4 so that overlong
  // forms, surrogates and values above U+10FFFF are rejected.
  int size;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes C0 and C1 fall through to kBad, since they could only begin overlong two-byte
  // forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // A truncated sequence gives {U+FFFD, 1}, so the caller advances one byte and tries again at the
  // next.
  if (s.size() < static_cast<std::size_t>(size)) return kBad;
  for (int i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, size};
}

namespace {

struct Range {
  char32_t lo, hi;
};

// Separators other than the ASCII space, format characters and private-use areas:
// not printable, though the C library's tables may call some of them so.
constexpr Range kNotPrint[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

locale_t utf8Locale() {
  // The locale is opened once and shared by all calls. A failed newlocale returns (locale_t)0, and
  // that result is cached too, so the fallback holds for the life of the process.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

const char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits, most significant first: v = 0x1B with digits 2 gives "1b".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // U+0080 through U+009F are C1 controls and are never printable.
  if (r < 0xA0) return false;
  for (const Range& range : kNotPrint) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  // Unassigned code points: ask the C library when it has Unicode tables.
  if (locale_t loc = utf8Locale(); loc != static_cast<locale_t>(0)) {
    return iswprint_l(static_cast<wint_t>(r), loc) != 0;
  }
  // Without the locale, any code point that passes the range table counts as printable.
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.size);
    s.remove_prefix(d.size);
    const char32_t r = d.rune;
    // Only an invalid byte gives size 1 together with U+FFFD. A literal U+FFFD in the input is
    // three bytes long and is handled as an ordinary code point.
    if (d.size == 1 && r == 0xFFFD) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      // The original bytes are copied instead of re-encoding the code point, since DecodeRune has
      // already accepted them.
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string LowerFirstLetter(std::string s) {
  // The second character must be a lower-case letter, so "I/O error" ('/') and "CPU time" ('P')
  // keep their capital.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only ASCII letters fold; bytes of 0x80 and above must match exactly.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // snprintf returns the length it needed. When that exceeds 64 bytes (1e300 with no decimals, for
  // example), a buffer of exactly n+1 bytes is used and its terminator is trimmed.
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", decimals, v);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

}  // namespace orvane::util
