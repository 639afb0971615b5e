/*
 * Builds JSON text and finds the bounds of JSON values without parsing them. JsonQuote and
 * JsonNumber give the exact string and number forms. JsonWriter appends to one string and places
 * commas using two things: a stack with one "nothing written yet" flag per open container, and a
 * flag that Key sets so the value after a key gets no comma. ScanJsonValue and WalkJsonArray count
 * brackets outside strings to find where a value or each array element ends. JsonNestingWithin and
 * ScanJsonArray are thin layers over those two scans.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace orvane::util {

std::string JsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Two extra bytes for the quotes; escapes can grow the text past this, and the string then
  // reallocates.
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the text can sit inside an HTML page's script unharmed.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    // Reached only for a byte of 0x80 or above, so a decoded size of 1 here means the byte began
    // no multi-byte sequence.
    const DecodedRune d = DecodeRune(s);
    if (d.size == 1) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
    } else if (d.rune == 0x2028) {
      out += "\\u2028";  // line and paragraph separators end a line in JavaScript
    } else if (d.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.data(), static_cast<std::size_t>(d.size));
    }
    s.remove_prefix(static_cast<std::size_t>(d.size));
  }
  out += '"';
  return out;
}

std::string JsonNumber(double v) {
  char buf[64];
  const double abs = std::fabs(v);
  // Zero always takes the fixed form ("0"); 1e-7 takes the scientific form, and 123.5 stays fixed.
  // With no precision given, to_chars writes the shortest text that reads back to the same double.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7": the exponent keeps its sign but no leading zero.
    const auto e = out.find('e');
    // The digit after the exponent's sign is dropped only when another digit follows it. "1e-07"
    // becomes "1e-7", while "1e+21" is left as it is.
    if (e != std::string::npos && e + 2 < out.size() && out[e + 2] == '0' && e + 3 < out.size()) {
      out.erase(e + 2, 1);
    }
  }
  return out;
}

// Writes the comma owed before a value or key. Right after Key nothing is written, because the
// colon is already there. Inside a container, every member but the first gets a comma. At top
// level the stack is empty, so nothing is added.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::open(char bracket) {
  beforeValue();
  out_ += bracket;
  first_.push_back(true);
  return *this;
}

// No beforeValue here: a closing bracket never takes a comma. Popping the flag restores the
// enclosing container's state.
JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return open('{'); }
JsonWriter& JsonWriter::EndObject() { return close('}'); }
JsonWriter& JsonWriter::BeginArray() { return open('['); }
JsonWriter& JsonWriter::EndArray() { return close(']'); }

JsonWriter& JsonWriter::Key(std::string_view name) {
  beforeValue();
  out_ += JsonQuote(name);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  out_ += JsonQuote(s);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    ok_ = false;
    out_ += "null";  // keeps the text well-formed; callers check Ok() and drop it
    return *this;
  }
  out_ += JsonNumber(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text is inserted unchecked, so the caller must pass one well-formed value.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonExtent ScanJsonValue(std::string_view text, int maxDepth) {
  using State = JsonExtent::State;
  if (text.empty()) return {};
  if (text[0] != '{' && text[0] != '[' && text[0] != '"') {
    // A literal or number ends at the first delimiter. For "123," that is Complete at 3. A
    // delimiter at index 0 (e.g. ']') counts as a one-byte value. Text with no delimiter is
    // Incomplete, since more digits may follow.
    const std::size_t end = text.find_first_of(" \t\r\n{}[],:\"");
    if (end == 0) return {State::Complete, 1};
    if (end == std::string_view::npos) return {State::Incomplete, text.size()};
    return {State::Complete, end};
  }
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return {State::Complete, i + 1};
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return {State::TooDeep, 0};
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return {State::Complete, i + 1};
    }
  }
  return {State::Incomplete, text.size()};
}

bool JsonNestingWithin(std::string_view text, int maxDepth) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  // Blank text passes. Only TooDeep fails; an Incomplete value passes.
  if (start == std::string_view::npos) return true;
  return ScanJsonValue(text.substr(start), maxDepth).state != JsonExtent::State::TooDeep;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

JsonArrayWalk WalkJsonArray(std::string_view t, int maxDepth, std::size_t maxElementBytes, JsonElementFn element,
                            void* ctx) {
  JsonArrayWalk s;
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto skipSpace = [&] {
    while (i < n && isSpace(t[i])) ++i;
  };
  skipSpace();
  // "null" followed only by white space reads as a Whole array with no elements.
  if (t.substr(i, 4) == "null") {
    i += 4;
    skipSpace();
    s.state = i == n ? JsonArrayWalk::Whole : JsonArrayWalk::Bad;
    return s;
  }
  // The default state is Bad, so any text not starting with '[' is Bad.
  if (i == n || t[i] != '[') return s;
  ++i;
  skipSpace();
  if (i < n && t[i] == ']') {
    ++i;
    skipSpace();
    s.state = i == n ? JsonArrayWalk::Whole : JsonArrayWalk::Bad;
    return s;
  }
  for (;;) {
    skipSpace();
    const std::size_t begin = i;
    int depth = 0;
    bool inString = false;
    // Scans one element up to a top-level ',' or closing bracket. Depth counts only brackets
    // inside the element, not the outer array. For "[1, [2]]" the elements are "1" and "[2]".
    for (; i < n; ++i) {
      const char c = t[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        if (++depth > maxDepth) return s;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    // The text ended inside an element: it is Torn, and the element's bytes so far become
    // `partial`.
    if (i >= n) {
      s.state = JsonArrayWalk::Torn;
      s.partial = {begin, n};
      return s;
    }
    std::size_t end = i;
    while (end > begin && isSpace(t[end - 1])) --end;
    // "[1,]" and "[,1]" give an empty element, so both are Bad.
    if (end == begin || t[i] == '}') return s;  // an empty element, or a stray brace
    if (end - begin > maxElementBytes || !element(ctx, begin, end)) return s;
    ++s.elements;
    if (t[i] == ',') {
      ++i;
      skipSpace();
      // "[1," ends right after a comma: Torn, with an empty `partial` at the end of the text.
      if (i == n) {
        s.state = JsonArrayWalk::Torn;
        s.partial = {n, n};
        return s;
      }
      continue;
    }
    ++i;  // the closing bracket
    skipSpace();
    s.state = i == n ? JsonArrayWalk::Whole : JsonArrayWalk::Bad;
    return s;
  }
}

JsonArrayScan ScanJsonArray(std::string_view text, int maxDepth) {
  JsonArrayScan s;
  const JsonArrayWalk walk =
      WalkJsonArray(text, maxDepth, std::numeric_limits<std::size_t>::max(), [&s](std::size_t begin, std::size_t end) {
        s.elements.emplace_back(begin, end);
        return true;
      });
  s.state = walk.state == JsonArrayWalk::Whole  ? JsonArrayScan::Whole
            : walk.state == JsonArrayWalk::Torn ? JsonArrayScan::Torn
                                                : JsonArrayScan::Bad;
  s.partial = walk.partial;
  return s;
}

}  // namespace orvane::util
