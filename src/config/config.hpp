#pragma once
// The user's settings: record, defaults, TOML file, JSON form, and the Manager that
// holds the live copy for the scoring side.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orvane::config {

struct CheckToggles {
  bool Ping = false;
  bool DNS = false;
  bool HTTP = false;
};

struct WeightRatios {
  double Latency = 0;
  double Jitter = 0;
  double PacketLoss = 0;
  double DNS = 0;
  double TTFB = 0;

  // Percentage shares of the factors whose check is on (the others 0); all five 0
  // when the counted weights sum to exactly 0.
  WeightRatios NormalizeWithChecks(const CheckToggles& checks) const;
  // Percentage shares of all five; the default weights when they sum to 0.
  WeightRatios Normalize() const;
};

struct AppConfig {
  bool Notifications = false;
  std::int64_t IntervalSeconds = 0;
  CheckToggles Checks;
  WeightRatios Weights;

  // The 14-line TOML layout.
  std::string ToTOML() const;
  // {"Notifications":true,"IntervalSeconds":30,"Checks":{...},"Weights":{...}}
  void WriteJSON(util::JsonWriter& w) const;
  std::string ToJSON() const;
};

// Notifications on, 30 s, all checks on, weights 30/15/30/10/15.
AppConfig DefaultConfig();

// Parses TOML text into an all-zero record (no defaults, no repairs). Keys in any
// order, integers accepted for weights, unknown keys ignored; a syntax or type
// error, or nesting deeper than kMaxTOMLNesting, rejects the whole text.
tl::expected<AppConfig, std::string> ParseTOML(std::string_view text);

// The longest cycle the settings may ask for: one day. A larger interval is refused
// in the JSON form and capped, with a log line, when read from the file.
inline constexpr std::int64_t kMaxIntervalSeconds = 86'400;

// The largest settings file that is read; a larger one is unreadable, as a broken one is.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

// The deepest nesting that ParseTOML lets through to the TOML reader: dotted-key
// parts, table headers, inline tables and arrays counted together. The settings need
// two levels; deeper text is refused before it is parsed.
inline constexpr int kMaxTOMLNesting = 32;

// The deepest nesting of arrays and objects that ParseJSON reads; the settings need
// two levels, and anything deeper is refused before it is parsed.
inline constexpr int kMaxJSONNesting = 32;

// True when `w` gives finite percentage shares (NormalizeWithChecks) whichever checks
// are on, and a finite score for any sub-scores from 0 to 100: no NaN or infinite
// weight, no sum that overflows or nearly cancels out, no shares so large that they
// overflow once weighed.
bool SharesFinite(const WeightRatios& w);

// Why `c`, read from the JSON form, cannot be taken: an IntervalSeconds above
// kMaxIntervalSeconds, or weights whose shares are not finite (SharesFinite). None
// when it can.
std::optional<std::string> Validate(const AppConfig& c);

// Reads the JSON form into an all-zero record: keys matched without regard to case,
// unknown keys ignored, a null (at the top or for a field) leaves the field as it
// was; a key given twice takes its last value. Only the first JSON value of `text` is
// read, in time linear in its length. Wrong types, nesting deeper than
// kMaxJSONNesting, and a record that Validate refuses are an error.
tl::expected<AppConfig, std::string> ParseJSON(std::string_view text);

// $XDG_CONFIG_HOME/orvane/config.toml, else ~/.config/orvane/config.toml; an error
// when neither the variable nor the home directory is available.
tl::expected<std::string, util::Error> configPath();

// Reads the settings file without a manager and without repairs; DefaultConfig()
// on any failure (a file over kMaxFileBytes or not a regular file included).
AppConfig Load();
// Writes `cfg` to the settings file (directory 0755, file 0644, replaced atomically).
std::optional<util::Error> Save(const AppConfig& cfg);

class Manager {
 public:
  // A copy of the live settings.
  AppConfig Get() const;
  // Runs `mutate` on the live record under the write lock, then saves a copy of the
  // result outside it, so readers never wait for the disk. Saves are serialised and
  // each writes the record as its own mutation left it. The change stays in memory
  // when the save fails; the save's error is returned. `mutate` must not call back
  // into the manager.
  std::optional<util::Error> Update(const std::function<void(AppConfig&)>& mutate);
  // Changes the live record without saving it (the -interval option uses this so the
  // file keeps what the user wrote until the next save).
  void Override(const std::function<void(AppConfig&)>& mutate);
  const std::string& Path() const { return path_; }
  // Reads the file again and, when it can be used, makes it the live record (with the
  // same repairs as at start, not logged); otherwise the live record stays and the
  // error (the file missing, unreadable or malformed) is returned. Waits for a save
  // in progress. The caller tells the components that read the record once.
  std::optional<util::Error> Reload();
  // True when the live interval was read from the file at the last load (start or
  // Reload), false when it is the default.
  bool IntervalFromFile() const;

  // Registers `listener` for good: it is called after every Update (whether or not its
  // save succeeded) and every Reload that took the file, with a copy of the settings
  // they left, on the calling task, one after another in their order, before they
  // return. It must not block or call Update or Reload.
  using Listener = std::function<void(const AppConfig&)>;
  void OnChange(Listener listener);

  // For NewManager and tests: a manager over the file at `path`, read now. A file that
  // is there but cannot be used gives the defaults and a "[config]" log line; so do an
  // interval above kMaxIntervalSeconds (capped) and weights that SharesFinite refuses
  // (the default weights).
  explicit Manager(std::string path);

 private:
  // Reads the file at start: the defaults, and a line, when it cannot be used.
  AppConfig loadFromDisk();

  // Held across one Update, file write included; Get never takes it.
  std::mutex saveMu_;
  // Guards cfg_, intervalFromFile_ and listeners_; never held across file I/O or a
  // listener's call.
  mutable std::shared_mutex mu_;
  AppConfig cfg_;
  bool intervalFromFile_ = false;
  std::vector<Listener> listeners_;
  const std::string path_;
};

// A manager over configPath(), filled from the file (defaults and repairs applied).
// Never writes the file.
tl::expected<std::unique_ptr<Manager>, util::Error> NewManager();

}  // namespace orvane::config
