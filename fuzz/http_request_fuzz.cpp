// The HTTP request path with no socket: the input's bytes, after a first byte that
// sets how many arrive per read, reach Beast's request parser through an in-memory
// stream with the connection's own limits, and each request read goes to the router
// over every component the server serves, as a connection would take them one after
// the other. What must hold for every reply:
//  - no route throws (a connection would answer 500), and none answers 500 at all:
//    here the disk never fails, so a 500 is a reply that could not be made;
//  - a JSON reply with status 200 is one JSON value (never empty) and a line feed;
//  - an error reply has a body;
//  - written out and read back by a client's parser, the reply is the same reply, so
//    nothing from the request can split or forge a header;
//  - a settings change that succeeded answers the live settings, and the file on disk
//    reads back as exactly those settings; a restart reads back settings it can use,
//    keeping every part of them that was usable already.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "api/command_log.hpp"
#include "api/http_session.hpp"
#include "api/policy.hpp"
#include "api/router.hpp"
#include "check.hpp"
#include "commands/command_history.hpp"
#include "config/config.hpp"
#include "history/score.hpp"
#include "quality/aggregator.hpp"
#include "quality/scheduler.hpp"
#include "util/context.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace api = orvane::api;
namespace beast = boost::beast;
namespace config = orvane::config;
namespace http = beast::http;
namespace net = boost::asio;
namespace util = orvane::util;

namespace {

constexpr int kMaxRequests = 64;

// Every component the routes read, wired as the program wires them, with a score and
// a command record in place so that those routes have something to encode. The
// check cycles run no checker: they score nothing, quickly.
struct Stack {
  orvane::fuzz::ScratchDir dir;
  config::Manager mgr{dir.Path() + "/config.toml"};
  orvane::quality::QualityAggregator aggregator{&mgr};
  orvane::quality::Scheduler scheduler{orvane::quality::Checkers{}, &mgr};
  orvane::commands::CommandHistory commands{100};
  orvane::history::ScoreHistory scores{100, dir.Path()};
  std::unique_ptr<api::CommandLog> log;

  Stack() {
    scheduler.OnChange([this](orvane::quality::CheckResult r) { aggregator.Update(r.Ping, r.DNS, r.HTTP); });
    orvane::commands::CommandRecord rec;
    rec.Label = "on-poor";
    rec.Command = "printf '<b>&\"x\"</b>\\n'";
    rec.Output = "<b>&\"x\"</b>\n\xff";
    rec.Success = true;
    rec.Duration = "15ms";
    rec.Started = rec.Finished = util::Time::Now();
    commands.Add(rec);
    log = std::make_unique<api::CommandLog>(&commands);
    scores.Add({util::Time::Now(), 87.5, "Excellent"});
  }
  api::Components Components() { return {&aggregator, &scheduler, log.get(), &mgr, &scores}; }
};

Stack& stack() {
  static Stack s;
  return s;
}

bool sameConfig(const config::AppConfig& a, const config::AppConfig& b) { return a.ToJSON() == b.ToJSON(); }

bool anyCheck(const config::CheckToggles& c) { return c.Ping || c.DNS || c.HTTP; }

bool anyWeight(const config::WeightRatios& w) {
  return w.Latency != 0 || w.Jitter != 0 || w.PacketLoss != 0 || w.DNS != 0 || w.TTFB != 0;
}

bool sameWeights(const config::WeightRatios& a, const config::WeightRatios& b) {
  return a.Latency == b.Latency && a.Jitter == b.Jitter && a.PacketLoss == b.PacketLoss && a.DNS == b.DNS &&
         a.TTFB == b.TTFB;
}

// What a restart reads back from the saved file (which defaults fill in for what is
// unusable is the unit tests' table of files): settings it can run with, and each part
// of the live settings that was usable already, unchanged.
void checkRestart(const config::AppConfig& live, const config::AppConfig& back, const std::string& file) {
  FUZZ_CHECK_MSG(back.Notifications == live.Notifications, file);
  // A change over HTTP takes an interval from 5 s to a day, or keeps the one it had.
  FUZZ_CHECK_MSG(live.IntervalSeconds >= 5 && live.IntervalSeconds <= config::kMaxIntervalSeconds, file);
  FUZZ_CHECK_MSG(back.IntervalSeconds == live.IntervalSeconds, file);
  FUZZ_CHECK_MSG(anyCheck(back.Checks), file);
  if (anyCheck(live.Checks)) {
    FUZZ_CHECK_MSG(back.Checks.Ping == live.Checks.Ping && back.Checks.DNS == live.Checks.DNS &&
                       back.Checks.HTTP == live.Checks.HTTP,
                   file);
  }
  FUZZ_CHECK_MSG(anyWeight(back.Weights) && config::SharesFinite(back.Weights), file);
  if (anyWeight(live.Weights)) FUZZ_CHECK_MSG(sameWeights(back.Weights, live.Weights), file);
}

// The reply as the connection finishes it, written out, then read by a client.
void checkWireForm(api::Response res, const api::Request& req) {
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  const unsigned status = res.result_int();
  if (status < 200 || status == 204 || status == 304) {
    res.body().clear();
  } else if (res[http::field::content_type] == "text/event-stream") {
    return;  // the event stream's head alone, with chunks to follow
  } else {
    res.prepare_payload();
  }
  std::ostringstream out;
  out << res;
  const std::string wire = out.str();

  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(wire.size());
  beast::error_code ec;
  const std::size_t used = parser.put(net::buffer(wire), ec);
  FUZZ_CHECK_MSG(!ec, ec.message() + " in\n" + wire);
  FUZZ_CHECK_MSG(parser.is_done() && used == wire.size(), wire);
  const auto& back = parser.get();
  FUZZ_CHECK(back.result_int() == status);
  FUZZ_CHECK(back.body() == res.body());
  std::size_t fields = 0, fieldsBack = 0;
  for (const auto& f : res) (void)f, ++fields;
  for (const auto& f : back) (void)f, ++fieldsBack;
  FUZZ_CHECK_MSG(fields == fieldsBack, wire);
}

void checkReply(const api::Request& req, const api::Response& res) {
  const unsigned status = res.result_int();
  const std::string_view path = api::TargetPath(req.target());
  FUZZ_CHECK(status >= 200 && status < 600);
  FUZZ_CHECK_MSG(status != 500, std::string(req.method_string()) + " " + std::string(req.target()) + ": " + res.body());
  if (status >= 400) FUZZ_CHECK(!res.body().empty());

  const bool json = res[http::field::content_type] == "application/json";
  if (json && status == 200) {
    FUZZ_CHECK_MSG(!res.body().empty(), std::string(req.target()));
    FUZZ_CHECK(res.body().back() == '\n');
    FUZZ_CHECK_MSG(nlohmann::json::accept(res.body()), res.body());
  }

  if (path == "/api/config" && status == 200) {
    Stack& s = stack();
    const config::AppConfig live = s.mgr.Get();
    FUZZ_CHECK_MSG(res.body() == live.ToJSON() + "\n", res.body());
    if (req.method_string() == "PUT") {
      const auto text = util::ReadFile(s.mgr.Path());
      FUZZ_CHECK(text.has_value());
      const auto saved = config::ParseTOML(*text);
      FUZZ_CHECK_MSG(saved.has_value(), *text);
      FUZZ_CHECK_MSG(sameConfig(*saved, live), *text);
      checkRestart(live, config::Manager(s.mgr.Path()).Get(), *text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Stack& s = stack();
  // Each input starts from the default settings (the file keeps the last save).
  s.mgr.Override([](config::AppConfig& c) { c = config::DefaultConfig(); });

  net::io_context ioc;
  beast::test::stream in(ioc, beast::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (const std::size_t perRead = data[0] % 32; perRead > 0) in.read_size(perRead);
  in.close_remote();

  beast::flat_buffer buffer;
  for (int n = 0; n < kMaxRequests; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(api::HttpSession::kHeaderLimit);
    beast::error_code ec;
    http::read_header(in, buffer, parser, ec);
    if (!ec) {
      // The connection consults the policy before the body; every input comes from
      // this machine with its own address as the Host, or with whatever it names.
      static const api::AccessPolicy policy(api::RemoteControl::Refused, {});
      if (auto refused = policy.Refusal(parser.get(), net::ip::make_address("127.0.0.1"))) {
        checkWireForm(*refused, parser.get());
        break;
      }
      parser.body_limit(api::BodyLimit(parser.get()));
    }
    if (!ec && !parser.is_done()) http::read(in, buffer, parser, ec);
    if (ec) {
      // The end of the input, or a request the connection refuses before any route.
      const bool refused = ec.category() == http::make_error_code(http::error::end_of_stream).category();
      FUZZ_CHECK_MSG(refused || ec == net::error::eof, ec.message());
      break;
    }
    const api::Request req = parser.release();
    const api::RouteMode mode = api::ModeOf(req);
    const api::Response res = api::HandleRequest(req, s.Components(), util::Context::Background());
    checkReply(req, res);
    checkWireForm(res, req);
    if (mode == api::RouteMode::Stream || !req.keep_alive()) break;
  }
  return 0;
}
