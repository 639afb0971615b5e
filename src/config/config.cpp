#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "util/file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvane::config {

namespace {

constexpr WeightRatios kDefaultWeights{30, 15, 30, 10, 15};

// ---- TOML ----------------------------------------------------------------------

// The TOML reader takes numbers of at most this many characters, sign included.
constexpr std::size_t kMaxTomlNumber = 126;

// The weight as TOML text: the shortest digits that read back to the same value,
// always with a fractional part, in fixed notation ("30.0", "0.0000001", 1e23 as
// "100000000000000000000000.0"). Only a magnitude whose fixed form would be too long
// for the reader to take back (from 1e124, or below about 1e-124) is written with an
// exponent ("1.5e+200").
std::string formatWeight(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, res.ptr);  // "-1.25e+02"
  const std::size_t e = sci.find('e');
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  const bool negative = sci[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  // The digits are d.ddd × 10^exp10: the point goes after `point` of them.
  const long point = exp10 + 1;
  const long n = static_cast<long>(digits.size());
  std::string s = negative ? "-" : "";
  if (point >= n) {
    s += digits;
    s.append(static_cast<std::size_t>(point - n), '0');
    s += ".0";
  } else if (point <= 0) {
    s += "0.";
    s.append(static_cast<std::size_t>(-point), '0');
    s += digits;
  } else {
    s += digits.substr(0, static_cast<std::size_t>(point));
    s += '.';
    s += digits.substr(static_cast<std::size_t>(point));
  }
  if (s.size() <= kMaxTomlNumber) return s;
  s = sci;
  if (s.find('.') == std::string::npos) s.insert(e, ".0");
  return s;
}

// How deep `text` nests, as the TOML reader would build it: open brackets (table
// headers, arrays, inline tables) plus the dots of the dotted keys that lead to each.
// Strings and comments are skipped. False once it goes beyond `maxDepth`. A dot in a
// value (1.5, a time) counts with its key's; a value holds at most one.
bool tomlNestingWithin(std::string_view text, int maxDepth) {
  std::vector<int> enclosingDots;  // the current run's dots at each open bracket
  int depth = 0;                   // open brackets plus the dots of enclosing runs
  int dots = 0;                    // dots of the key (or value) being read
  const std::size_t n = text.size();
  // Index just past a string that opens at `i` with `quote`; escapes only in basic strings.
  auto skipString = [&](std::size_t i, char quote) {
    const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
    std::size_t j = i + (multi ? 3 : 1);
    while (j < n) {
      const char ch = text[j];
      if (ch == '\\' && quote == '"') {
        j += 2;
      } else if (multi && text.compare(j, 3, std::string(3, quote)) == 0) {
        j += 3;
        while (j < n && text[j] == quote) ++j;  // up to two quotes may end the content
        return j;
      } else if (!multi && (ch == quote || ch == '\n')) {
        return j + 1;
      } else {
        ++j;
      }
    }
    return n;
  };
  for (std::size_t i = 0; i < n;) {
    const char ch = text[i];
    switch (ch) {
      case '#':
        i = text.find('\n', i);
        if (i == std::string_view::npos) i = n;
        continue;
      case '"':
      case '\'':
        i = skipString(i, ch);
        continue;
      case '.':
        if (depth + ++dots > maxDepth) return false;
        break;
      case '[':
      case '{':
        enclosingDots.push_back(dots);
        depth += dots + 1;
        dots = 0;
        if (depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        if (!enclosingDots.empty()) {
          depth -= enclosingDots.back() + 1;
          enclosingDots.pop_back();
        }
        dots = 0;
        break;
      case ',':
      case '\n':
        dots = 0;
        break;
      default:
        break;
    }
    ++i;
  }
  return true;
}

using TomlError = std::optional<std::string>;

TomlError typeError(std::string_view key, std::string_view want) {
  return "toml: " + std::string(key) + " must be " + std::string(want);
}

TomlError readBool(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  if (auto v = n->as_boolean()) {
    out = v->get();
    return std::nullopt;
  }
  return typeError(key, "a boolean");
}

TomlError readInt(const toml::table& t, std::string_view key, std::int64_t& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  if (auto v = n->as_integer()) {
    out = v->get();
    return std::nullopt;
  }
  return typeError(key, "an integer");
}

TomlError readFloat(const toml::table& t, std::string_view key, double& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  if (auto v = n->as_floating_point()) {
    out = v->get();
    return std::nullopt;
  }
  if (auto v = n->as_integer()) {
    out = static_cast<double>(v->get());
    return std::nullopt;
  }
  return typeError(key, "a number");
}

// The table under `key`, or null when the key is absent; an error when it is not a table.
tl::expected<const toml::table*, std::string> subTable(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return nullptr;
  if (auto sub = n->as_table()) return sub;
  return tl::unexpected(*typeError(key, "a table"));
}

// ---- JSON ----------------------------------------------------------------------

using json = nlohmann::json;

// Reads the settings' JSON form event by event, so that keys the record lacks cost
// nothing beyond their scan (a DOM of 80,000 unknown keys is quadratic to build).
class SettingsReader : public nlohmann::json_sax<json> {
 public:
  explicit SettingsReader(AppConfig& out) : c_(out) {}

  const std::string& Error() const { return err_; }

  bool null() override { return value("null", [] { return true; }); }
  bool boolean(bool v) override {
    return value("boolean", [&] {
      if (bool* b = boolSlot()) {
        *b = v;
        return true;
      }
      return false;
    });
  }
  bool number_integer(number_integer_t v) override {
    return value("number", [&] {
      if (slot_ == Slot::Interval) {
        c_.IntervalSeconds = v;
        return true;
      }
      return setWeight(static_cast<double>(v));
    });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value("number", [&] {
      if (slot_ == Slot::Interval && v <= std::uint64_t(INT64_MAX)) {
        c_.IntervalSeconds = static_cast<std::int64_t>(v);
        return true;
      }
      return setWeight(static_cast<double>(v));
    });
  }
  bool number_float(number_float_t v, const string_t&) override {
    // A literal beyond the double range reads as infinity; it is not a number JSON can carry.
    return value("number", [&] { return std::isfinite(v) && setWeight(v); });
  }
  bool string(string_t&) override { return value("string", [] { return false; }); }
  bool binary(binary_t&) override { return value("binary", [] { return false; }); }

  bool start_object(std::size_t) override {
    return open("object", [&] {
      switch (slot_) {
        case Slot::Top: return Frame::Top;
        case Slot::Checks: return Frame::Checks;
        case Slot::Weights: return Frame::Weights;
        default: return Frame::None;
      }
    });
  }
  bool start_array(std::size_t) override {
    return open("array", [] { return Frame::None; });
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (ignored_ > 0) return true;
    slot_ = Slot::Ignored;
    switch (frames_.back()) {
      case Frame::Top:
        if (util::EqualFold(k, "Notifications")) slot_ = Slot::Notifications;
        else if (util::EqualFold(k, "IntervalSeconds")) slot_ = Slot::Interval;
        else if (util::EqualFold(k, "Checks")) slot_ = Slot::Checks;
        else if (util::EqualFold(k, "Weights")) slot_ = Slot::Weights;
        break;
      case Frame::Checks:
        if (util::EqualFold(k, "Ping")) slot_ = Slot::Ping;
        else if (util::EqualFold(k, "DNS")) slot_ = Slot::CheckDNS;
        else if (util::EqualFold(k, "HTTP")) slot_ = Slot::HTTP;
        break;
      case Frame::Weights:
        if (util::EqualFold(k, "Latency")) slot_ = Slot::Latency;
        else if (util::EqualFold(k, "Jitter")) slot_ = Slot::Jitter;
        else if (util::EqualFold(k, "PacketLoss")) slot_ = Slot::PacketLoss;
        else if (util::EqualFold(k, "DNS")) slot_ = Slot::WeightDNS;
        else if (util::EqualFold(k, "TTFB")) slot_ = Slot::TTFB;
        break;
      case Frame::None:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (err_.empty()) err_ = e.what();
    return false;
  }

 private:
  // Where the next value goes. Top: the whole record; Ignored: under a key the record lacks.
  enum class Slot {
    Top, Ignored, Notifications, Interval, Checks, Weights,
    Ping, CheckDNS, HTTP, Latency, Jitter, PacketLoss, WeightDNS, TTFB,
  };
  // The objects read into: the record, its two nested records, or none (an unknown key's).
  enum class Frame { Top, Checks, Weights, None };

  // A value of JSON type `type`: stored by `set` where the slot wants it; a null is
  // always fine and leaves the field. Inside an ignored container anything goes.
  template <typename Set>
  bool value(std::string_view type, Set set) {
    if (ignored_ > 0 || slot_ == Slot::Ignored || type == "null") return true;
    if (set()) return true;
    return typeError(type);
  }

  template <typename Kind>
  bool open(std::string_view type, Kind kind) {
    if (ignored_ > 0 || slot_ == Slot::Ignored) {
      ++ignored_;
      return true;
    }
    const Frame f = type == "object" ? kind() : Frame::None;
    if (f == Frame::None) return typeError(type);
    frames_.push_back(f);
    return true;
  }

  bool close() {
    if (ignored_ > 0) {
      --ignored_;
    } else {
      frames_.pop_back();
    }
    slot_ = Slot::Ignored;  // until the next key
    return true;
  }

  bool* boolSlot() {
    switch (slot_) {
      case Slot::Notifications: return &c_.Notifications;
      case Slot::Ping: return &c_.Checks.Ping;
      case Slot::CheckDNS: return &c_.Checks.DNS;
      case Slot::HTTP: return &c_.Checks.HTTP;
      default: return nullptr;
    }
  }

  bool setWeight(double v) {
    switch (slot_) {
      case Slot::Latency: c_.Weights.Latency = v; return true;
      case Slot::Jitter: c_.Weights.Jitter = v; return true;
      case Slot::PacketLoss: c_.Weights.PacketLoss = v; return true;
      case Slot::WeightDNS: c_.Weights.DNS = v; return true;
      case Slot::TTFB: c_.Weights.TTFB = v; return true;
      default: return false;
    }
  }

  bool typeError(std::string_view type) {
    static constexpr std::string_view kNames[] = {
        "AppConfig", "", "Notifications", "IntervalSeconds", "Checks", "Weights", "Checks.Ping", "Checks.DNS",
        "Checks.HTTP", "Weights.Latency", "Weights.Jitter", "Weights.PacketLoss", "Weights.DNS", "Weights.TTFB",
    };
    static constexpr std::string_view kWants[] = {
        "object", "", "boolean", "integer", "object", "object", "boolean", "boolean",
        "boolean", "number", "number", "number", "number", "number",
    };
    const auto k = static_cast<std::size_t>(slot_);
    err_ = fmt::format("json: cannot read {} into {} ({})", type, kNames[k], kWants[k]);
    return false;
  }

  AppConfig& c_;
  Slot slot_ = Slot::Top;
  std::vector<Frame> frames_;
  int ignored_ = 0;  // open containers under keys the record lacks
  std::string err_;
};

// ---- file ----------------------------------------------------------------------

std::optional<util::Error> writeConfigFile(const std::string& path, const AppConfig& cfg) {
  auto err = util::MakeDirs(util::DirName(path), 0755);
  if (!err) err = util::WriteFileAtomic(path, cfg.ToTOML(), 0644);
  if (err) util::Logf("[config] not saving {}: {}", path, err->Message());
  return err;
}

tl::expected<AppConfig, std::string> readConfigFile(const std::string& path) {
  auto text = util::ReadFile(path, kMaxFileBytes);
  if (!text) return tl::unexpected(text.error().Message());
  return ParseTOML(*text);
}

}  // namespace

// ---- record --------------------------------------------------------------------

AppConfig DefaultConfig() {
  AppConfig c;
  c.Notifications = true;
  c.IntervalSeconds = 30;
  c.Checks = CheckToggles{true, true, true};
  c.Weights = kDefaultWeights;
  return c;
}

WeightRatios WeightRatios::NormalizeWithChecks(const CheckToggles& checks) const {
  WeightRatios w = *this;
  if (!checks.Ping) w.Latency = w.Jitter = w.PacketLoss = 0;
  if (!checks.DNS) w.DNS = 0;
  if (!checks.HTTP) w.TTFB = 0;
  double sum = w.Latency + w.Jitter + w.PacketLoss + w.DNS + w.TTFB;
  if (sum == 0) return WeightRatios{};
  return WeightRatios{w.Latency / sum * 100, w.Jitter / sum * 100, w.PacketLoss / sum * 100, w.DNS / sum * 100,
                      w.TTFB / sum * 100};
}

WeightRatios WeightRatios::Normalize() const {
  double sum = Latency + Jitter + PacketLoss + DNS + TTFB;
  if (sum == 0) return kDefaultWeights;
  return WeightRatios{Latency / sum * 100, Jitter / sum * 100, PacketLoss / sum * 100, DNS / sum * 100,
                      TTFB / sum * 100};
}

std::string AppConfig::ToTOML() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string s;
  s.reserve(256);
  s.append("notifications = ").append(b(Notifications)).append("\n");
  s.append("interval_seconds = ").append(std::to_string(IntervalSeconds)).append("\n");
  s.append("\n[checks]\n");
  s.append("ping = ").append(b(Checks.Ping)).append("\n");
  s.append("dns = ").append(b(Checks.DNS)).append("\n");
  s.append("http = ").append(b(Checks.HTTP)).append("\n");
  s.append("\n[weights]\n");
  s.append("latency = ").append(formatWeight(Weights.Latency)).append("\n");
  s.append("jitter = ").append(formatWeight(Weights.Jitter)).append("\n");
  s.append("packet_loss = ").append(formatWeight(Weights.PacketLoss)).append("\n");
  s.append("dns = ").append(formatWeight(Weights.DNS)).append("\n");
  s.append("ttfb = ").append(formatWeight(Weights.TTFB)).append("\n");
  return s;
}

void AppConfig::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Notifications").Bool(Notifications);
  w.Key("IntervalSeconds").Int(IntervalSeconds);
  w.Key("Checks").BeginObject();
  w.Key("Ping").Bool(Checks.Ping);
  w.Key("DNS").Bool(Checks.DNS);
  w.Key("HTTP").Bool(Checks.HTTP);
  w.EndObject();
  w.Key("Weights").BeginObject();
  w.Key("Latency").Double(Weights.Latency);
  w.Key("Jitter").Double(Weights.Jitter);
  w.Key("PacketLoss").Double(Weights.PacketLoss);
  w.Key("DNS").Double(Weights.DNS);
  w.Key("TTFB").Double(Weights.TTFB);
  w.EndObject();
  w.EndObject();
}

std::string AppConfig::ToJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  return w.Ok() ? w.Take() : std::string();
}

tl::expected<AppConfig, std::string> ParseTOML(std::string_view text) {
  // The reader recurses once per level; a deep enough key would overflow the stack.
  if (!tomlNestingWithin(text, kMaxTOMLNesting)) {
    return tl::unexpected(fmt::format("toml: keys and values nested deeper than {} levels", kMaxTOMLNesting));
  }
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return tl::unexpected("toml: " + std::string(e.description()));
  }
  AppConfig c;
  TomlError err;
  if ((err = readBool(root, "notifications", c.Notifications))) return tl::unexpected(*err);
  if ((err = readInt(root, "interval_seconds", c.IntervalSeconds))) return tl::unexpected(*err);

  auto checks = subTable(root, "checks");
  if (!checks) return tl::unexpected(checks.error());
  if (const toml::table* t = *checks) {
    if ((err = readBool(*t, "ping", c.Checks.Ping))) return tl::unexpected(*err);
    if ((err = readBool(*t, "dns", c.Checks.DNS))) return tl::unexpected(*err);
    if ((err = readBool(*t, "http", c.Checks.HTTP))) return tl::unexpected(*err);
  }

  auto weights = subTable(root, "weights");
  if (!weights) return tl::unexpected(weights.error());
  if (const toml::table* t = *weights) {
    if ((err = readFloat(*t, "latency", c.Weights.Latency))) return tl::unexpected(*err);
    if ((err = readFloat(*t, "jitter", c.Weights.Jitter))) return tl::unexpected(*err);
    if ((err = readFloat(*t, "packet_loss", c.Weights.PacketLoss))) return tl::unexpected(*err);
    if ((err = readFloat(*t, "dns", c.Weights.DNS))) return tl::unexpected(*err);
    if ((err = readFloat(*t, "ttfb", c.Weights.TTFB))) return tl::unexpected(*err);
  }
  return c;
}

bool SharesFinite(const WeightRatios& w) {
  for (int mask = 1; mask < 8; ++mask) {
    const CheckToggles checks{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
    // A sum that overflows gives shares of 0: finite, but they add up to nothing.
    const double sum = (checks.Ping ? w.Latency + w.Jitter + w.PacketLoss : 0) + (checks.DNS ? w.DNS : 0) +
                       (checks.HTTP ? w.TTFB : 0);
    if (!std::isfinite(sum)) return false;
    const WeightRatios s = w.NormalizeWithChecks(checks);
    // The score adds sub-score * share / 100 for each factor, sub-scores from 0 to 100:
    // with every share * 100 finite and the shares' magnitudes adding up to a finite
    // sum, no term and no partial sum can overflow, whatever shares cancel out.
    double magnitude = 0;
    for (double v : {s.Latency, s.Jitter, s.PacketLoss, s.DNS, s.TTFB}) {
      if (!std::isfinite(v) || !std::isfinite(v * 100)) return false;
      magnitude += std::fabs(v);
    }
    if (!std::isfinite(magnitude)) return false;
  }
  return true;
}

std::optional<std::string> Validate(const AppConfig& c) {
  if (c.IntervalSeconds > kMaxIntervalSeconds) {
    return fmt::format("IntervalSeconds {} is more than one day ({})", c.IntervalSeconds, kMaxIntervalSeconds);
  }
  if (!SharesFinite(c.Weights)) return std::string("Weights do not give finite shares");
  return std::nullopt;
}

tl::expected<AppConfig, std::string> ParseJSON(std::string_view text) {
  if (!util::JsonNestingWithin(text, kMaxJSONNesting)) {
    return tl::unexpected(fmt::format("json: nested deeper than {} levels", kMaxJSONNesting));
  }
  AppConfig c;
  SettingsReader reader(c);
  // Not strict: the first value is read and whatever follows it is left unread.
  if (!json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, false)) {
    return tl::unexpected(reader.Error());
  }
  if (auto err = Validate(c)) return tl::unexpected(*err);
  return c;
}

// ---- path, Load, Save ----------------------------------------------------------

tl::expected<std::string, util::Error> configPath() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    auto home = util::HomeDir();
    if (!home) return tl::unexpected(home.error());
    base = util::JoinPath({*home, ".config"});
  }
  return util::JoinPath({base, "orvane", "config.toml"});
}

AppConfig Load() {
  auto path = configPath();
  if (!path) return DefaultConfig();
  auto cfg = readConfigFile(*path);
  return cfg ? *cfg : DefaultConfig();
}

std::optional<util::Error> Save(const AppConfig& cfg) {
  auto path = configPath();
  if (!path) return path.error();
  return writeConfigFile(*path, cfg);
}

// ---- Manager -------------------------------------------------------------------

Manager::Manager(std::string path) : path_(std::move(path)) { cfg_ = loadFromDisk(); }

AppConfig Manager::Get() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

std::optional<util::Error> Manager::Update(const std::function<void(AppConfig&)>& mutate) {
  std::lock_guard save(saveMu_);
  AppConfig snapshot;
  std::vector<Listener> listeners;
  {
    std::unique_lock lock(mu_);
    mutate(cfg_);
    snapshot = cfg_;
    listeners = listeners_;
  }
  auto err = writeConfigFile(path_, snapshot);
  // Still under saveMu_, so listeners hear the updates in the order they were saved.
  for (const Listener& l : listeners) l(snapshot);
  return err;
}

void Manager::OnChange(Listener listener) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

void Manager::Override(const std::function<void(AppConfig&)>& mutate) {
  std::unique_lock lock(mu_);
  mutate(cfg_);
}

namespace {

// A file that switches every check off, gives every factor no weight, or asks for a
// cycle faster than 5 s would leave nothing sensible to measure or score. The lines
// about what was repaired are logged when `log` says so.
AppConfig repaired(AppConfig c, const std::string& path, bool log) {
  if (!c.Checks.Ping && !c.Checks.DNS && !c.Checks.HTTP) c.Checks = CheckToggles{true, true, true};
  const WeightRatios& w = c.Weights;
  if (w.Latency == 0 && w.Jitter == 0 && w.PacketLoss == 0 && w.DNS == 0 && w.TTFB == 0) c.Weights = kDefaultWeights;
  if (c.IntervalSeconds < 5) c.IntervalSeconds = 30;
  if (c.IntervalSeconds > kMaxIntervalSeconds) {
    if (log) {
      util::Logf("[config] interval_seconds {} is more than one day; using {}", c.IntervalSeconds, kMaxIntervalSeconds);
    }
    c.IntervalSeconds = kMaxIntervalSeconds;
  }
  if (!SharesFinite(c.Weights)) {
    if (log) util::Logf("[config] the weights in {} do not give finite shares; using the default weights", path);
    c.Weights = kDefaultWeights;
  }
  return c;
}

// The file gives its own interval when it holds one the settings can use.
bool givesInterval(const AppConfig& fromFile) { return fromFile.IntervalSeconds >= 5; }

}  // namespace

AppConfig Manager::loadFromDisk() {
  auto parsed = readConfigFile(path_);
  if (!parsed) {
    // A missing file is the usual first start; anything else is worth a line.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      util::Logf("[config] cannot use {}: {}; using the defaults", path_, parsed.error());
    }
    return DefaultConfig();
  }
  intervalFromFile_ = givesInterval(*parsed);
  return repaired(*parsed, path_, true);
}

std::optional<util::Error> Manager::Reload() {
  auto parsed = readConfigFile(path_);
  if (!parsed) return util::Error(parsed.error());
  const AppConfig c = repaired(*parsed, path_, false);
  // Not in the middle of a save, so the file just read is the one that stays.
  std::lock_guard save(saveMu_);
  std::vector<Listener> listeners;
  {
    std::unique_lock lock(mu_);
    cfg_ = c;
    intervalFromFile_ = givesInterval(*parsed);
    listeners = listeners_;
  }
  for (const Listener& l : listeners) l(c);
  return std::nullopt;
}

bool Manager::IntervalFromFile() const {
  std::shared_lock lock(mu_);
  return intervalFromFile_;
}

tl::expected<std::unique_ptr<Manager>, util::Error> NewManager() {
  auto path = configPath();
  if (!path) return tl::unexpected(path.error());
  return std::make_unique<Manager>(*path);
}

}  // namespace orvane::config
