#include "config/config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "util/file.hpp"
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

using ojson = nlohmann::ordered_json;
using JsonError = std::optional<std::string>;

JsonError jsonTypeError(std::string_view field, const ojson& v, std::string_view want) {
  return "json: cannot read " + std::string(v.type_name()) + " into " + std::string(field) + " (" +
         std::string(want) + ")";
}

// A null leaves the field as it is, in every reader below.
JsonError jsonBool(const ojson& v, std::string_view field, bool& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_boolean()) return jsonTypeError(field, v, "boolean");
  out = v.get<bool>();
  return std::nullopt;
}

JsonError jsonInt(const ojson& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  return jsonTypeError(field, v, "integer");
}

JsonError jsonFloat(const ojson& v, std::string_view field, double& out) {
  if (v.is_null()) return std::nullopt;
  // A literal beyond the double range reads as infinity; it is not a number JSON can carry.
  if (!v.is_number() || (v.is_number_float() && !std::isfinite(v.get<double>()))) {
    return jsonTypeError(field, v, "number");
  }
  out = v.get<double>();
  return std::nullopt;
}

JsonError jsonChecks(const ojson& v, CheckToggles& c) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return jsonTypeError("Checks", v, "object");
  for (const auto& [key, val] : v.items()) {
    JsonError err;
    if (util::EqualFold(key, "Ping")) err = jsonBool(val, "Checks.Ping", c.Ping);
    else if (util::EqualFold(key, "DNS")) err = jsonBool(val, "Checks.DNS", c.DNS);
    else if (util::EqualFold(key, "HTTP")) err = jsonBool(val, "Checks.HTTP", c.HTTP);
    if (err) return err;
  }
  return std::nullopt;
}

JsonError jsonWeights(const ojson& v, WeightRatios& w) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return jsonTypeError("Weights", v, "object");
  for (const auto& [key, val] : v.items()) {
    JsonError err;
    if (util::EqualFold(key, "Latency")) err = jsonFloat(val, "Weights.Latency", w.Latency);
    else if (util::EqualFold(key, "Jitter")) err = jsonFloat(val, "Weights.Jitter", w.Jitter);
    else if (util::EqualFold(key, "PacketLoss")) err = jsonFloat(val, "Weights.PacketLoss", w.PacketLoss);
    else if (util::EqualFold(key, "DNS")) err = jsonFloat(val, "Weights.DNS", w.DNS);
    else if (util::EqualFold(key, "TTFB")) err = jsonFloat(val, "Weights.TTFB", w.TTFB);
    if (err) return err;
  }
  return std::nullopt;
}

// ---- file ----------------------------------------------------------------------

std::optional<util::Error> writeConfigFile(const std::string& path, const AppConfig& cfg) {
  if (auto err = util::MakeDirs(util::DirName(path), 0755)) return err;
  return util::WriteFileAtomic(path, cfg.ToTOML(), 0644);
}

tl::expected<AppConfig, std::string> readConfigFile(const std::string& path) {
  auto text = util::ReadFile(path);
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

tl::expected<AppConfig, std::string> ParseJSON(std::string_view text) {
  if (!util::JsonNestingWithin(text, kMaxJSONNesting)) {
    return tl::unexpected(fmt::format("json: nested deeper than {} levels", kMaxJSONNesting));
  }
  ojson doc;
  try {
    // operator>> reads one value and leaves whatever follows it unread.
    std::istringstream in{std::string(text)};
    in >> doc;
  } catch (const ojson::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  AppConfig c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return tl::unexpected(*jsonTypeError("AppConfig", doc, "object"));
  for (const auto& [key, val] : doc.items()) {
    JsonError err;
    if (util::EqualFold(key, "Notifications")) err = jsonBool(val, "Notifications", c.Notifications);
    else if (util::EqualFold(key, "IntervalSeconds")) err = jsonInt(val, "IntervalSeconds", c.IntervalSeconds);
    else if (util::EqualFold(key, "Checks")) err = jsonChecks(val, c.Checks);
    else if (util::EqualFold(key, "Weights")) err = jsonWeights(val, c.Weights);
    if (err) return tl::unexpected(*err);
  }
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
  {
    std::unique_lock lock(mu_);
    mutate(cfg_);
    snapshot = cfg_;
  }
  return writeConfigFile(path_, snapshot);
}

void Manager::Override(const std::function<void(AppConfig&)>& mutate) {
  std::unique_lock lock(mu_);
  mutate(cfg_);
}

AppConfig Manager::loadFromDisk() const {
  auto parsed = readConfigFile(path_);
  if (!parsed) return DefaultConfig();
  AppConfig c = *parsed;
  // A file that switches every check off, gives every factor no weight, or asks for
  // a cycle faster than 5 s would leave nothing sensible to measure or score.
  if (!c.Checks.Ping && !c.Checks.DNS && !c.Checks.HTTP) c.Checks = CheckToggles{true, true, true};
  const WeightRatios& w = c.Weights;
  if (w.Latency == 0 && w.Jitter == 0 && w.PacketLoss == 0 && w.DNS == 0 && w.TTFB == 0) c.Weights = kDefaultWeights;
  if (c.IntervalSeconds < 5) c.IntervalSeconds = 30;
  return c;
}

tl::expected<std::unique_ptr<Manager>, util::Error> NewManager() {
  auto path = configPath();
  if (!path) return tl::unexpected(path.error());
  return std::make_unique<Manager>(*path);
}

}  // namespace orvane::config
