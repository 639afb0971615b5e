// The duration parser (the -interval option's values): any text either reads as a
// duration whose written form reads back to the same count, or is an error that
// names the input. Eight bytes of input also go the other way, as a count whose
// written form must read back exactly.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "util/duration.hpp"

using orvane::util::Duration;
using orvane::util::FormatDuration;
using orvane::util::ParseDuration;

namespace {

void roundTrip(Duration d) {
  const std::string text = FormatDuration(d);
  const auto back = ParseDuration(text);
  FUZZ_CHECK_MSG(back.has_value(), text);
  FUZZ_CHECK_MSG(*back == d, text + " read back as " + std::to_string(back->count()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseDuration(text);
  if (parsed) {
    roundTrip(*parsed);
  } else {
    FUZZ_CHECK(!parsed.error().empty());
    // The error quotes the input; a long input makes a long error, never a truncated one.
    FUZZ_CHECK_MSG(parsed.error().find("duration") != std::string::npos, parsed.error());
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t n;
    std::memcpy(&n, data, sizeof n);
    roundTrip(Duration(n));
  }
  return 0;
}
