/*
 * Dispatches HTTP requests by path to handlers, which fill either a Response or a Reply whose
 * shared parts point at stored bytes. Alongside dispatch, it provides the helpers the server uses
 * before routing: target and query parsing, number parsing, the origin test that decides CORS, and
 * the body-limit and busy replies. ModeOf chooses whether a request runs inline, blocking or as a
 * stream. HandleRequest flattens any shared parts into a single body. SetErrorReply and
 * SetJSONReply set the status, the content type and the trailing newline of error and JSON bodies.
 */
#include "api/router.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "api/command_log.hpp"
#include "api/metrics.hpp"
#include "api/policy.hpp"
#include "api/server.hpp"
#include "util/json.hpp"

namespace orvane::api {

namespace {

constexpr std::string_view kMethodNotAllowed = R"({"error":"method not allowed"})";

bool isSettingsPut(const Request& req) {
  return req.method_string() == "PUT" && TargetPath(req.target()) == "/api/config";
}

// `authority` ("host[:port]") lower-cased and without `defaultPort`; none when it is
// empty or holds what no host name or port may.
std::optional<std::string> canonicalAuthority(std::string_view authority, std::string_view defaultPort) {
  // Rejects anything that would end the authority or carry user info, such as "/" or "@".
  if (authority.empty() || authority.find_first_of("/?#@ \t\\") != std::string_view::npos) return std::nullopt;
  std::string a(authority);
  for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto bracket = a.rfind(']');
  const auto colon = a.rfind(':');
  // A colon counts as the port separator only after the last ']', so the colons inside "[::1]" are
  // ignored.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string_view port = std::string_view(a).substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // "Box:80" with default "80" becomes "box", and "box:" becomes "box"; "box:8080" keeps its
    // port.
    if (port.empty() || port == defaultPort) a.erase(colon);
  }
  // ":80" leaves nothing and gives none.
  if (a.empty()) return std::nullopt;
  return a;
}

void setJSONHeaders(Response& res, bool cors) {
  res.set(http::field::content_type, "application/json");
  if (cors) res.set(http::field::access_control_allow_origin, "*");
}

void handleDashboard(Response& res, const Request& req) {
  // Only "/" serves the page; every other unmatched path gets a plain 404.
  if (TargetPath(req.target()) != "/") {
    SetErrorReply(res, http::status::not_found, "404 page not found");
    return;
  }
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = DashboardPage();
}

void handleQuality(Response& res, const Components& c) {
  setJSONHeaders(res, true);
  const quality::QualityReport report = c.aggregator->GetReport();
  SetJSONReply(res, report.MarshalJSON());
}

void handleCheckNow(Response& res, const Request& req, const Components& c, const util::Context& ctx) {
  // Any method other than POST is refused before the check runs.
  if (req.method_string() != "POST") {
    SetErrorReply(res, http::status::method_not_allowed, kMethodNotAllowed);
    return;
  }
  setJSONHeaders(res, false);
  // The check gets a 30-second limit on top of ctx, and the report is read only after it returns.
  c.scheduler->CheckNow(ctx.WithTimeout(std::chrono::seconds(30)));
  const quality::QualityReport report = c.aggregator->GetReport();
  SetJSONReply(res, report.MarshalJSON());
}

void handleCommands(Reply& reply, const Request& req, const Components& c) {
  // The CORS header goes only to requests that carry no Origin or one naming this server.
  setJSONHeaders(reply.res, !CrossOrigin(req));
  if (c.commandLog == nullptr) {
    SetJSONReply(reply.res, "[]");
    return;
  }
  // Encoded once per change of the log, and sent from there.
  auto body = c.commandLog->Reply();
  if (body == nullptr || body->empty()) {
    // An empty encoding reaches SetJSONReply as "" and becomes a 500.
    SetJSONReply(reply.res, "");
    return;
  }
  reply.shared.parts = {std::string_view(*body)};
  // The view is taken before body is moved into owner, which keeps the bytes it points at alive.
  reply.shared.owner = std::move(body);
}

void handleScoreHistory(Reply& reply, const Request& req, const Components& c) {
  setJSONHeaders(reply.res, true);
  if (c.scoreHist == nullptr) {
    SetJSONReply(reply.res, "[]");
    return;
  }
  // A missing or unusable hours value means 24.
  const auto hours = HistoryHours(QueryValue(TargetQuery(req.target()), "hours").value_or(""));
  // Up to the whole history: sent from the stored bytes, never copied into the reply.
  reply.shared = c.scoreHist->GetSinceShared(HistoryStart(util::Time::Now(), hours));
  // The newline is added as its own part, so the stored bytes are not copied.
  reply.shared.parts.emplace_back("\n");
}

void handleOutages(Response& res, const Request& req, const Components& c, bool csv) {
  setJSONHeaders(res, true);
  // No days value means 7; 0, 401 or a non-number gets 400.
  const auto days = OutageDays(QueryValue(TargetQuery(req.target()), "days"));
  if (!days) {
    SetErrorReply(res, http::status::bad_request, R"({"error":"days must be a whole number from 1 to 400"})");
    return;
  }
  std::vector<outages::Outage> list;
  if (c.outages != nullptr) {
    const util::Time now = util::Time::Now();
    // The window runs from now minus days times 24 hours up to now.
    list = c.outages->Overlapping(HistoryStart(now, *days * 24), now);
  }
  if (!csv) {
    SetJSONReply(res, outages::EncodeJSON(list));
    return;
  }
  res.set(http::field::content_type, "text/csv; charset=utf-8");
  res.set(http::field::content_disposition, "attachment; filename=\"outages.csv\"");
  res.body() = outages::EncodeCSV(list);
}

void handleUptime(Response& res, const Components& c) {
  setJSONHeaders(res, true);
  using std::chrono::hours;
  // Thirty days are taken as 720 hours.
  constexpr std::pair<std::string_view, hours> kWindows[] = {{"24h", hours(24)}, {"7d", hours(24 * 7)}, {"30d", hours(24 * 30)}};
  const util::Time now = util::Time::Now();
  util::JsonWriter w;
  w.BeginObject();
  for (const auto& [name, span] : kWindows) {
    const outages::Uptime u = c.outages != nullptr ? c.outages->Summarize(now, span) : outages::Uptime{};
    w.Key(name).BeginObject();
    w.Key("monitored").Int(u.Monitored);
    w.Key("down").Int(u.Down);
    w.Key("available");
    // Written as null when Summarize gives no availability.
    if (u.Available) {
      w.Double(*u.Available);
    } else {
      w.Null();
    }
    w.Key("outages").Int(u.Outages);
    w.EndObject();
  }
  w.EndObject();
  SetJSONReply(res, w.Take());
}

void putConfig(Response& res, const Request& req, const Components& c) {
  if (c.cfgMgr == nullptr) {
    SetErrorReply(res, http::status::service_unavailable, R"({"error":"config unavailable"})");
    return;
  }
  // Depth is checked before parsing, so deeply nested input is refused without ever being parsed.
  if (!util::JsonNestingWithin(req.body(), config::kMaxJSONNesting)) {
    SetErrorReply(res, http::status::bad_request,
                  fmt::format(R"({{"error":"invalid json: nested deeper than {} levels"}})", config::kMaxJSONNesting));
    return;
  }
  const auto sent = config::ParseJSON(req.body());
  if (!sent) {
    SetErrorReply(res, http::status::bad_request, R"({"error":"invalid json"})");
    return;
  }
  const std::int64_t oldInterval = c.cfgMgr->Get().IntervalSeconds;
  // An interval below 5 counts as not given and keeps the current one; Checks and Weights are
  // always replaced.
  const bool intervalGiven = sent->IntervalSeconds >= 5;
  const auto err = c.cfgMgr->Update([&](config::AppConfig& cfg) {
    cfg.Checks = sent->Checks;
    cfg.Weights = sent->Weights;
    if (intervalGiven) cfg.IntervalSeconds = sent->IntervalSeconds;
  });
  if (err) {
    SetErrorReply(res, http::status::internal_server_error, R"({"error":"save failed"})");
    return;
  }
  // The scheduler restarts only when the interval actually changed.
  if (intervalGiven && sent->IntervalSeconds != oldInterval && c.scheduler != nullptr) {
    c.scheduler->Restart();
  }
  // Replies with the config as stored after the update.
  SetJSONReply(res, c.cfgMgr->Get().ToJSON());
}

void handleConfig(Response& res, const Request& req, const Components& c) {
  const bool crossOrigin = CrossOrigin(req);
  setJSONHeaders(res, !crossOrigin);
  const auto method = req.method_string();
  if (method == "GET") {
    // Without a config manager, GET returns the defaults.
    SetJSONReply(res, (c.cfgMgr != nullptr ? c.cfgMgr->Get() : config::DefaultConfig()).ToJSON());
  } else if (method == "PUT") {
    putConfig(res, req, c);
  } else if (method == "OPTIONS") {
    // Without these another origin's preflight fails, and its browser sends no PUT.
    res.result(http::status::no_content);
    // A cross-origin preflight gets 204 without the allow headers.
    if (!crossOrigin) {
      res.set(http::field::access_control_allow_methods, "GET, PUT, OPTIONS");
      res.set(http::field::access_control_allow_headers, "Content-Type");
    }
  } else {
    SetErrorReply(res, http::status::method_not_allowed, kMethodNotAllowed);
  }
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// '+' becomes a space and %XX a byte. A cut-short or non-hex escape, such as "%4" at the end or
// "%zz", makes the whole value none.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string_view TargetPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const auto authority = target.find("//") + 2;
    const auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) return "/";
  }
  return target.substr(0, target.find('?'));
}

std::string_view TargetQuery(std::string_view target) {
  const auto q = target.find('?');
  // No '?' gives an empty query.
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The first pair whose decoded key matches and whose value decodes wins: in "hours=48&hours=2",
// "hours" gives "48". A key with no '=' gives an empty value, and a pair holding ';' is skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const auto k = unescapeQuery(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (v) return v;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only digits may follow the optional sign, so "", "+" and "1e3" give none.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Read the magnitude as unsigned so that the most negative value parses too.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // A magnitude too large for uint64 makes from_chars report out of range, which gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // "-9223372036854775808" is exactly kMax+1 and maps to the minimum.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> OutageDays(const std::optional<std::string>& text) {
  // No value means 7; "0" and "401" give none, which handleOutages turns into a 400.
  if (!text) return 7;
  const auto days = ParseDecimal(*text);
  if (!days || *days < 1 || *days > 400) return std::nullopt;
  return days;
}

std::int64_t HistoryHours(std::string_view text) {
  const auto hours = ParseDecimal(text);
  // "0", "-5", "abc" and "" all give 24.
  return hours && *hours > 0 ? *hours : 24;
}

util::Time HistoryStart(const util::Time& now, std::int64_t hours) {
  // 3,600,000,000,000 is nanoseconds per hour, so kMaxHours is about 2,562,047; beyond it the zero
  // Time is returned instead of an overflow.
  constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / 3'600'000'000'000;
  if (hours > kMaxHours) return util::Time{};
  return now.Add(-std::chrono::duration_cast<util::Duration>(std::chrono::hours(hours)));
}

bool CrossOrigin(const Request& req) {
  const auto it = req.find(http::field::origin);
  // No Origin header counts as same-origin.
  if (it == req.end()) return false;
  const std::string_view origin = it->value();
  std::string_view defaultPort;
  std::size_t schemeEnd = 0;
  // The scheme is matched case-insensitively; any other scheme, or an Origin of "null", counts as
  // cross-origin.
  if (boost::beast::iequals(origin.substr(0, 7), "http://")) {
    defaultPort = "80";
    schemeEnd = 7;
  } else if (boost::beast::iequals(origin.substr(0, 8), "https://")) {
    defaultPort = "443";
    schemeEnd = 8;
  } else {
    return true;
  }
  const auto from = canonicalAuthority(origin.substr(schemeEnd), defaultPort);
  // The server speaks plain HTTP: a Host without a port means 80.
  const auto own = canonicalAuthority(req[http::field::host], "80");
  return !from || !own || *from != *own;
}

std::uint64_t BodyLimit(const Request& req) { return RuleFor(req).bodyLimit; }

Response BodyTooLargeReply(const Request& req) {
  Response res{http::status::payload_too_large, req.version()};
  // Only the settings PUT gets a JSON error naming its limit, such as "request body larger than
  // 65536 bytes".
  if (!isSettingsPut(req)) {
    SetErrorReply(res, http::status::payload_too_large, "413 Request Entity Too Large");
    return res;
  }
  setJSONHeaders(res, !CrossOrigin(req));
  SetErrorReply(res, http::status::payload_too_large,
                fmt::format(R"({{"error":"request body larger than {} bytes"}})", BodyLimit(req)));
  return res;
}

RouteMode ModeOf(const Request& req) {
  const auto path = TargetPath(req.target());
  const auto method = req.method_string();
  // HEAD on the stream is answered inline with headers only.
  if (path == "/api/stream") return method == "HEAD" ? RouteMode::Inline : RouteMode::Stream;
  if (path == "/api/check" && method == "POST") return RouteMode::Blocking;
  if (path == "/api/config" && method == "PUT") return RouteMode::Blocking;
  // Every method gets the same copy and encoding of up to the whole history.
  if (path == "/api/history" || path == "/api/outages" || path == "/api/outages.csv") return RouteMode::Blocking;
  return RouteMode::Inline;
}

Response ServerBusyReply(const Request& req) {
  Response res{http::status::service_unavailable, req.version()};
  // Of the Blocking routes, the check answers without CORS, and the settings without
  // it to another origin.
  const auto path = TargetPath(req.target());
  if (path == "/api/history" || path == "/api/outages" || path == "/api/outages.csv" ||
      (path == "/api/config" && !CrossOrigin(req))) {
    // Matches the CORS header that these routes' normal replies carry.
    res.set(http::field::access_control_allow_origin, "*");
  }
  SetErrorReply(res, http::status::service_unavailable, R"({"error":"server busy"})");
  // Asks the client to retry after one second.
  res.set(http::field::retry_after, "1");
  return res;
}

Reply Route(const Request& req, const Components& c, const util::Context& ctx) {
  // Starts as 200 OK; handlers change the status or fill shared parts.
  Reply reply{Response{http::status::ok, req.version()}, {}};
  Response& res = reply.res;
  const auto path = TargetPath(req.target());
  if (path == "/api/quality") {
    handleQuality(res, c);
  } else if (path == "/api/stream") {
    // Only the headers are set here.
    SetStreamHeaders(res.base(), !CrossOrigin(req));
  } else if (path == "/api/check") {
    handleCheckNow(res, req, c, ctx);
  } else if (path == "/api/commands") {
    handleCommands(reply, req, c);
  } else if (path == "/api/config") {
    handleConfig(res, req, c);
  } else if (path == "/api/history") {
    handleScoreHistory(reply, req, c);
  } else if (path == "/api/outages" || path == "/api/outages.csv") {
    handleOutages(res, req, c, path == "/api/outages.csv");
  } else if (path == "/api/uptime") {
    handleUptime(res, c);
  } else if (path == "/metrics") {
    HandleMetrics(res, c);
  } else {
    // Every other path, "/" included, goes to the dashboard handler.
    handleDashboard(res, req);
  }
  return reply;
}

Response HandleRequest(const Request& req, const Components& c, const util::Context& ctx) {
  Reply reply = Route(req, c, ctx);
  // Flatten turns the shared parts into the body, for callers that need one Response.
  if (!reply.shared.Empty()) reply.res.body() = reply.shared.Flatten();
  return std::move(reply.res);
}

void SetErrorReply(Response& res, http::status status, std::string_view message) {
  res.result(status);
  // Content-Length is erased so a stale length is not sent with the new body.
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body() += '\n';
}

void SetJSONReply(Response& res, const std::string& json) {
  // An empty string means encoding failed, so the reply becomes a 500.
  if (json.empty()) {
    SetErrorReply(res, http::status::internal_server_error, R"({"error":"reply cannot be encoded"})");
    return;
  }
  res.result(http::status::ok);
  // One extra byte for the trailing newline.
  res.body().reserve(json.size() + 1);
  res.body().assign(json);
  res.body() += '\n';
}

}  // namespace orvane::api
