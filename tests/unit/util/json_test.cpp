/*
 * Checks the JSON text helpers: JsonNumber's shortest form for doubles, JsonQuote's escaping, and
 * how JsonWriter builds nested containers. nlohmann::json acts as an independent reader. It
 * confirms that each number parses back to the same double and that each written document is valid
 * JSON.
 */
#include "util/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::util {
namespace {

// Whole values up to 1e20 are written out in full, and from 1e21 in exponent form; small values
// switch to exponent form at 1e-7. A positive exponent carries "+", no exponent has leading zeros,
// and -0 keeps its sign.
TEST(JsonNumber, ShortestRoundTripForms) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {87.5, "87.5"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.25e-7, "-1.25e-7"},
      {5e-324, "5e-324"},
      {1e-10, "1e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNumber(c.v), c.text) << c.text;
    EXPECT_EQ(nlohmann::json::parse(JsonNumber(c.v)).get<double>(), c.v) << c.text;
  }
}

TEST(JsonQuote, Escapes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\u00e9 \u00b5s \u20ac \U0001F600", "\"caf\u00e9 \u00b5s \u20ac \U0001F600\""},
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},                                       // truncated
      {"\xc0\xaf", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                       // overlong
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},       // surrogate
      {"\xf4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xe2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in), c.out);
  }
}

// Calls chain, and commas are placed between members and elements at every depth. Raw text is
// inserted unchanged, and keys are escaped the same way as strings.
TEST(JsonWriter, NestedContainersAndSeparators) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a").Int(-7);
  w.Key("b").BeginArray().Bool(true).Null().String("x").Double(0.5).EndArray();
  w.Key("c").BeginObject().EndObject();
  w.Key("d").BeginArray().EndArray();
  w.Key("e").Raw(R"({"k":1})");
  w.Key("f<").BeginArray().BeginObject().Key("z").Bool(false).EndObject().BeginObject().EndObject().EndArray();
  w.EndObject();
  EXPECT_TRUE(w.Ok());
  EXPECT_EQ(w.Str(),
            R"({"a":-7,"b":[true,null,"x",0.5],"c":{},"d":[],"e":{"k":1},"f\u003c":[{"z":false},{}]})");
  EXPECT_TRUE(nlohmann::json::accept(w.Str()));
}

// A non-finite double has no JSON form. The writer reports this through Ok, while a finite value
// leaves Ok true.
TEST(JsonWriter, NonFiniteNumberFailsTheWriter) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginObject().Key("Score").Double(v).EndObject();
    EXPECT_FALSE(w.Ok()) << v;
  }
  JsonWriter fine;
  fine.BeginArray().Double(1).EndArray();
  EXPECT_TRUE(fine.Ok());
}

}  // namespace
}  // namespace orvane::util
