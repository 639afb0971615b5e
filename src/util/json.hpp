#pragma once
// A small JSON writer for the wire forms that must match to the byte: shortest
// round-trip numbers (whole numbers without ".0", exponent only below 1e-6 or from
// 1e21), strings with \u003c \u003e \u0026 \u2028 \u2029 escaped, invalid UTF-8 as
// U+FFFD, and control characters escaped so that a value is always one line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane::util {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Inside an object: the member name; the next value call writes its value.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  // A NaN or infinity cannot be written: the writer is marked failed (Ok() false)
  // and the caller should send nothing.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON, inserted as one value.
  JsonWriter& Raw(std::string_view json);

  bool Ok() const { return ok_; }
  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
  bool ok_ = true;
};

// The JSON string literal of `s`, quotes included, with the escapes above.
std::string JsonQuote(std::string_view s);
// Shortest text that reads back to `v` (finite `v` only), in the form above.
std::string JsonNumber(double v);

// How far the JSON value that starts at `text[0]` reaches, found without parsing it:
// brackets are counted outside strings, a string runs to its closing quote, and a
// literal or number to the next white space or structural character (a structural
// character on its own counts as one byte). Nothing else about the text is checked.
struct JsonExtent {
  enum class State {
    Complete,    // the value ends at `end` (one past its last byte)
    Incomplete,  // the text ends first
    TooDeep,     // arrays and objects nest deeper than allowed
  };
  State state = State::Incomplete;
  std::size_t end = 0;
};
JsonExtent ScanJsonValue(std::string_view text, int maxDepth);

// True when the first JSON value of `text` nests arrays and objects at most
// `maxDepth` deep ("[]" is 1, "[{}]" is 2). Brackets inside strings do not count;
// the text is not otherwise checked. Readers of outside JSON call this before
// parsing, so no input can make a parser recurse without bound.
bool JsonNestingWithin(std::string_view text, int maxDepth);

// Where the elements of a top-level JSON array lie, found by their brackets and quotes
// only, so that each may be decoded on its own and reading never builds the whole
// document. "null" reads as an empty array.
struct JsonArrayScan {
  enum State {
    Whole,  // the array and nothing but white space after it
    Torn,   // the text ends inside the array: `partial` is the unfinished last element
    Bad,    // anything else, or nesting deeper than allowed
  } state = Bad;
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // [begin, end) of each whole one
  std::pair<std::size_t, std::size_t> partial{0, 0};         // possibly empty
};
JsonArrayScan ScanJsonArray(std::string_view text, int maxDepth);

// The same scan without a list of the elements: calls `element(begin, end)` for each
// whole element in order, as soon as it is found. A whole element longer than
// `maxElementBytes` makes the array Bad, as does a false from `element` (which stops
// the scan). `elements` counts the whole elements handed over.
struct JsonArrayWalk {
  enum State { Whole, Torn, Bad } state = Bad;  // as JsonArrayScan's
  std::size_t elements = 0;
  std::pair<std::size_t, std::size_t> partial{0, 0};
};
using JsonElementFn = bool (*)(void* ctx, std::size_t begin, std::size_t end);
JsonArrayWalk WalkJsonArray(std::string_view text, int maxDepth, std::size_t maxElementBytes, JsonElementFn element,
                            void* ctx);
template <class OnElement>
JsonArrayWalk WalkJsonArray(std::string_view text, int maxDepth, std::size_t maxElementBytes, OnElement&& element) {
  using Fn = std::remove_reference_t<OnElement>;
  return WalkJsonArray(
      text, maxDepth, maxElementBytes,
      [](void* ctx, std::size_t begin, std::size_t end) -> bool { return (*static_cast<Fn*>(ctx))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&element)));
}

}  // namespace orvane::util
