#pragma once
// The routes of the HTTP interface: a plain function from a request to its reply,
// for every route but the live part of the event stream, usable without a socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "commands/command_history.hpp"
#include "quality/aggregator.hpp"
#include "quality/scheduler.hpp"
#include "config/config.hpp"
#include "history/score.hpp"
#include "outages/outages.hpp"
#include "util/context.hpp"
#include "util/shared_text.hpp"
#include "util/time.hpp"

namespace orvane::api {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class Metrics;
class CommandLog;

// What the routes read and change; owned elsewhere. `commandLog`, `cfgMgr`,
// `scoreHist`, `metrics` and `outages` may be null.
struct Components {
  quality::QualityAggregator* aggregator = nullptr;
  quality::Scheduler* scheduler = nullptr;
  const CommandLog* commandLog = nullptr;
  config::Manager* cfgMgr = nullptr;
  history::ScoreHistory* scoreHist = nullptr;
  const Metrics* metrics = nullptr;
  const outages::OutageLog* outages = nullptr;
};

// The path of a request target without its query ("/a?b" -> "/a"); an absolute
// target ("http://host/a") gives its path.
std::string_view TargetPath(std::string_view target);
// The query of a request target, without the "?"; empty when there is none.
std::string_view TargetQuery(std::string_view target);
// The first value of `key` in a URL query ("a=1&b=2") with %XX and '+' decoded; none
// when the key is absent. Pairs that do not decode are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// `text` as a decimal integer with an optional sign ("+5", "-3", "57"); none when it
// is anything else or out of the 64-bit range.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// The hours of the "/api/history" window: `text` as a decimal integer with an
// optional sign; 24 when it is empty, not such a number, or 0 or less.
std::int64_t HistoryHours(std::string_view text);
// `hours` back from `now`; the zero time (year 1) when the span is too long for a
// nanosecond duration.
util::Time HistoryStart(const util::Time& now, std::int64_t hours);

// True when `req` carries an "Origin" header that names another origin than the
// server's own, as the "Host" header gives it: another web page's request. Default
// ports (80 for http, 443 for https) are the same as none; an Origin that does not
// parse, "null" included, is another origin. Without an Origin header, false.
bool CrossOrigin(const Request& req);

// The largest request body accepted for the route of `req` (its head alone), as the
// access policy's rules give it: 64 KiB for the settings, 4 KiB for everything else.
std::uint64_t BodyLimit(const Request& req);
// The reply to a request whose body is larger than BodyLimit: 413, as a JSON error
// for the settings route.
Response BodyTooLargeReply(const Request& req);

// The days of the "/api/outages" window: 7 when `text` is none, else a whole number
// from 1 to 400; none for anything else.
std::optional<std::int64_t> OutageDays(const std::optional<std::string>& text);

enum class RouteMode {
  Inline,    // quick: answer on the event loop
  Blocking,  // runs a full check, saves the settings or encodes the score history or
             // the outages: answer from a worker pool
  Stream,    // the event stream: the connection itself serves it
};
RouteMode ModeOf(const Request& req);

// A reply as the connection sends it: when `shared` holds parts, they are the body,
// sent from where they are kept (`res.body()` is then empty).
struct Reply {
  Response res;
  util::SharedText shared;
};

// The reply to `req` (any RouteMode but Stream; for "/api/stream" only the headers),
// which the access policy (policy.hpp) has let through.
// `ctx` is cancelled when the client goes away. Version, keep-alive, Date and
// Content-Length are left to the caller. The score history's body comes as shared
// parts of the stored bytes, and the command log's as the log's shared reply.
Reply Route(const Request& req, const Components& c, const util::Context& ctx);
// The same reply with its whole body in `body()`.
Response HandleRequest(const Request& req, const Components& c, const util::Context& ctx);

// The reply to a Blocking request that no worker pool can take now: 503 with
// {"error":"server busy"} as an error reply, "Retry-After: 1", and the CORS header of
// the routes that send one.
Response ServerBusyReply(const Request& req);

// Error reply: drops Content-Length, sets a plain-text type and nosniff, keeps the
// other headers already set; the body is `message` and a line feed.
void SetErrorReply(Response& res, http::status status, std::string_view message);
// JSON reply: 200 with `json` and a line feed. An empty `json` means the value could
// not be encoded (a NaN score): the error reply 500 {"error":"reply cannot be encoded"}.
void SetJSONReply(Response& res, const std::string& json);
// The headers of an event stream's reply; `cors` adds "Access-Control-Allow-Origin: *"
// (not for another origin's request).
template <class Fields>
void SetStreamHeaders(http::header<false, Fields>& h, bool cors) {
  h.set(http::field::content_type, "text/event-stream");
  h.set(http::field::cache_control, "no-cache");
  h.set(http::field::connection, "keep-alive");
  if (cors) h.set(http::field::access_control_allow_origin, "*");
}

}  // namespace orvane::api
