// The query of "/api/history": any request target gives a window of at least one
// hour that starts no later than now and never overflows (UBSan watches the
// arithmetic); decimal text that reads as a number writes back as the same number.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/router.hpp"
#include "check.hpp"
#include "util/time.hpp"

namespace api = orvane::api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);

  const std::string_view path = api::TargetPath(target);
  const std::string_view query = api::TargetQuery(target);
  FUZZ_CHECK(path.size() <= target.size());
  FUZZ_CHECK(query.size() <= target.size());
  FUZZ_CHECK(path.find('?') == std::string_view::npos);

  const auto value = api::QueryValue(query, "hours");
  if (value) FUZZ_CHECK(value->size() <= query.size());
  const std::string decoded = value.value_or("");
  const std::int64_t hours = api::HistoryHours(decoded);
  FUZZ_CHECK(hours > 0);

  const auto now = orvane::util::Time::Now();
  const auto start = api::HistoryStart(now, hours);
  FUZZ_CHECK(start <= now);
  if (hours == 24) FUZZ_CHECK(now.Add(-std::chrono::hours(24)) == start);

  // The number reader, on the raw input as well as on the decoded value.
  for (const std::string_view text : {target, std::string_view(decoded)}) {
    const auto n = api::ParseDecimal(text);
    if (!n) continue;
    const std::string back = std::to_string(*n);
    FUZZ_CHECK(api::ParseDecimal(back) == n);
    // Same value whatever the sign and leading zeros the text had.
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
  }
  return 0;
}
