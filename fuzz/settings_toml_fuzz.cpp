// The settings file: any text either reads as a record or is an error with a reason;
// a record read writes back as the fixed 14-line layout, which reads back the same.
// The same text as the file under a manager gives usable settings (the repairs
// applied: an interval from 5 s to a day, a check on, weights that give finite
// shares), and those, saved and loaded again, are the same settings.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "config/config.hpp"
#include "util/file.hpp"

namespace config = orvane::config;

namespace {

bool sameWeight(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

bool same(const config::AppConfig& a, const config::AppConfig& b) {
  return a.Notifications == b.Notifications && a.IntervalSeconds == b.IntervalSeconds &&
         a.Checks.Ping == b.Checks.Ping && a.Checks.DNS == b.Checks.DNS && a.Checks.HTTP == b.Checks.HTTP &&
         sameWeight(a.Weights.Latency, b.Weights.Latency) && sameWeight(a.Weights.Jitter, b.Weights.Jitter) &&
         sameWeight(a.Weights.PacketLoss, b.Weights.PacketLoss) && sameWeight(a.Weights.DNS, b.Weights.DNS) &&
         sameWeight(a.Weights.TTFB, b.Weights.TTFB);
}

const std::string& filePath() {
  static const orvane::fuzz::ScratchDir dir;
  static const std::string path = dir.Path() + "/config.toml";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = config::ParseTOML(text);
  if (parsed) {
    const std::string layout = parsed->ToTOML();
    FUZZ_CHECK(std::count(layout.begin(), layout.end(), '\n') == 14);
    const auto back = config::ParseTOML(layout);
    FUZZ_CHECK_MSG(back.has_value(), layout);
    FUZZ_CHECK_MSG(same(*back, *parsed), layout + "read back as\n" + back->ToTOML());
  } else {
    FUZZ_CHECK(!parsed.error().empty());
  }

  orvane::fuzz::WriteWhole(filePath(), text);
  config::Manager loaded(filePath());
  const config::AppConfig cfg = loaded.Get();
  FUZZ_CHECK(cfg.IntervalSeconds >= 5);
  FUZZ_CHECK(cfg.IntervalSeconds <= config::kMaxIntervalSeconds);
  FUZZ_CHECK(config::SharesFinite(cfg.Weights));
  FUZZ_CHECK(cfg.Checks.Ping || cfg.Checks.DNS || cfg.Checks.HTTP);
  if (!parsed) FUZZ_CHECK(same(cfg, config::DefaultConfig()));

  // Saved as any change saves it, then read as at the next start.
  FUZZ_CHECK(!loaded.Update([](config::AppConfig&) {}));
  const auto saved = orvane::util::ReadFile(filePath());
  FUZZ_CHECK(saved.has_value() && *saved == cfg.ToTOML());
  FUZZ_CHECK_MSG(same(config::Manager(filePath()).Get(), cfg), *saved);
  return 0;
}
