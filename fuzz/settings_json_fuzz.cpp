// The settings body of PUT /api/config: any text either reads as a record or is an
// error with a reason; a body nested beyond the limit is always an error; a record
// read, written in the JSON form the interface answers with, reads back the same.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "config/config.hpp"
#include "util/json.hpp"

namespace config = orvane::config;

namespace {

bool same(const config::AppConfig& a, const config::AppConfig& b) {
  return a.Notifications == b.Notifications && a.IntervalSeconds == b.IntervalSeconds &&
         a.Checks.Ping == b.Checks.Ping && a.Checks.DNS == b.Checks.DNS && a.Checks.HTTP == b.Checks.HTTP &&
         a.Weights.Latency == b.Weights.Latency && a.Weights.Jitter == b.Weights.Jitter &&
         a.Weights.PacketLoss == b.Weights.PacketLoss && a.Weights.DNS == b.Weights.DNS &&
         a.Weights.TTFB == b.Weights.TTFB;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = config::ParseJSON(text);
  if (!orvane::util::JsonNestingWithin(text, config::kMaxJSONNesting)) FUZZ_CHECK(!parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  const config::WeightRatios& w = parsed->Weights;
  // JSON has no literal for anything else; a reader that let one through could not
  // answer with the settings it saved.
  for (double v : {w.Latency, w.Jitter, w.PacketLoss, w.DNS, w.TTFB}) FUZZ_CHECK(std::isfinite(v));
  // What the body reader lets through is what the settings may hold.
  FUZZ_CHECK(!config::Validate(*parsed));
  FUZZ_CHECK(parsed->IntervalSeconds <= config::kMaxIntervalSeconds);
  FUZZ_CHECK(config::SharesFinite(w));

  const std::string json = parsed->ToJSON();
  FUZZ_CHECK(!json.empty());
  FUZZ_CHECK_MSG(nlohmann::json::accept(json), json);
  const auto back = config::ParseJSON(json);
  FUZZ_CHECK_MSG(back.has_value(), json);
  FUZZ_CHECK_MSG(same(*back, *parsed), json + " -> " + back->ToJSON());
  // A negative zero is written "-0", which reads back as a plain 0: equal in value, so
  // from the second writing on the text stays the same.
  FUZZ_CHECK_MSG(config::ParseJSON(back->ToJSON())->ToJSON() == back->ToJSON(), back->ToJSON());

  // The same record through the settings file's form, as a saved PUT is read at the next start.
  const auto fromFile = config::ParseTOML(parsed->ToTOML());
  FUZZ_CHECK_MSG(fromFile.has_value(), parsed->ToTOML());
  FUZZ_CHECK_MSG(fromFile->ToJSON() == json, parsed->ToTOML());
  return 0;
}
