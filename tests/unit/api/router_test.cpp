// The routes as a plain function from request to reply: no socket involved.

#include "api/router.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/command_log.hpp"
#include "api/policy.hpp"
#include "api/server.hpp"
#include "../quality/helpers.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

Request makeRequest(std::string_view method, std::string_view target, std::string body = "") {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.body() = std::move(body);
  return req;
}

std::set<std::string> headerNames(const Response& res) {
  std::set<std::string> names;
  for (const auto& f : res) names.insert(std::string(f.name_string()));
  return names;
}

// Counts the scheduler's cycles so that a restart (which runs one at once) shows.
class CycleCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

using orvane::testing::TempDir;

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    scheduler.OnChange([this](quality::CheckResult r) {
      aggregator.Update(r.Ping, r.DNS, r.HTTP);
      cycles.Add();
    });
  }
  Response serve(std::string_view method, std::string_view target, std::string body = "") {
    return HandleRequest(makeRequest(method, target, std::move(body)), comps, util::Context::Background());
  }
  std::string reportBody() { return aggregator.GetReport().MarshalJSON() + "\n"; }

  CycleCounter cycles;  // first: the scheduler's loops may count until it is gone
  quality::QualityAggregator aggregator{nullptr};
  quality::Scheduler scheduler{quality::Checkers{}, nullptr};
  Components comps{&aggregator, &scheduler, nullptr, nullptr, nullptr};
};

TEST_F(RouterTest, RouteTableStatusHeadersAndBodies) {
  const std::string notFound = "404 page not found\n";
  const std::string notAllowed = "{\"error\":\"method not allowed\"}\n";
  const std::string plain = "text/plain; charset=utf-8";
  const std::set<std::string> errorHeaders = {"Content-Type", "X-Content-Type-Options"};
  const std::set<std::string> jsonCors = {"Content-Type", "Access-Control-Allow-Origin"};
  const std::set<std::string> corsError = {"Content-Type", "Access-Control-Allow-Origin", "X-Content-Type-Options"};
  struct Case {
    std::string method, target;
    unsigned status;
    std::string contentType;
    std::set<std::string> headers;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", {"Content-Type"}, std::string(DashboardPage())},
      {"BREW", "/?x=1", 200, "text/html; charset=utf-8", {"Content-Type"}, std::string(DashboardPage())},
      {"GET", "/index.html", 404, plain, errorHeaders, notFound},
      {"GET", "/api/quality/", 404, plain, errorHeaders, notFound},
      {"GET", "//api/quality", 404, plain, errorHeaders, notFound},
      {"GET", "/api/quality", 200, "application/json", jsonCors, reportBody()},
      {"DELETE", "/api/quality?x=1", 200, "application/json", jsonCors, reportBody()},
      {"GET", "http://localhost:9876/api/quality", 200, "application/json", jsonCors, reportBody()},
      {"GET", "/api/check", 405, plain, errorHeaders, notAllowed},
      {"post", "/api/check", 405, plain, errorHeaders, notAllowed},
      {"OPTIONS", "/api/check", 405, plain, errorHeaders, notAllowed},
      {"GET", "/api/commands", 200, "application/json", jsonCors, "[]\n"},
      {"GET", "/api/history?hours=5", 200, "application/json", jsonCors, "[]\n"},
      {"GET", "/api/config", 200, "application/json", jsonCors, config::DefaultConfig().ToJSON() + "\n"},
      {"PUT", "/api/config", 503, plain, corsError, "{\"error\":\"config unavailable\"}\n"},
      {"OPTIONS",
       "/api/config",
       204,
       "application/json",
       {"Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"},
       ""},
      {"DELETE", "/api/config", 405, plain, corsError, notAllowed},
      {"POST", "/api/config", 405, plain, corsError, notAllowed},
      {"HEAD", "/api/config", 405, plain, corsError, notAllowed},
      {"get", "/api/config", 405, plain, corsError, notAllowed},
      {"HEAD",
       "/api/stream",
       200,
       "text/event-stream",
       {"Content-Type", "Cache-Control", "Connection", "Access-Control-Allow-Origin"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response res = serve(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], c.contentType);
    EXPECT_EQ(headerNames(res), c.headers);
    EXPECT_EQ(res.body(), c.body);
    if (c.headers.contains("Access-Control-Allow-Origin")) {
      EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    }
    if (c.headers.contains("X-Content-Type-Options")) {
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
  }

  const Response options = serve("OPTIONS", "/api/config");
  EXPECT_EQ(options[http::field::access_control_allow_methods], "GET, PUT, OPTIONS");
  EXPECT_EQ(options[http::field::access_control_allow_headers], "Content-Type");
  const Response stream = serve("HEAD", "/api/stream");
  EXPECT_EQ(stream[http::field::cache_control], "no-cache");
  EXPECT_EQ(stream[http::field::connection], "keep-alive");
}

TEST(CrossOrigin, OriginAgainstHost) {
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool cross;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:9876", false},
      {std::nullopt, "", false},
      {"http://127.0.0.1:9876", "127.0.0.1:9876", false},
      {"HTTP://LocalHost:9876", "localhost:9876", false},
      {"http://localhost", "localhost:80", false},
      {"http://localhost:80", "localhost", false},
      {"https://monitor.example", "monitor.example", false},  // behind a TLS proxy
      {"http://[::1]:9876", "[::1]:9876", false},
      {"http://127.0.0.1:9877", "127.0.0.1:9876", true},
      {"http://localhost:9876", "127.0.0.1:9876", true},
      {"https://evil.example", "127.0.0.1:9876", true},
      {"http://127.0.0.1:9876.evil.example", "127.0.0.1:9876", true},
      {"http://127.0.0.1:9876@evil.example", "127.0.0.1:9876", true},
      {"http://127.0.0.1:9876/", "127.0.0.1:9876", true},
      {"null", "127.0.0.1:9876", true},
      {"", "127.0.0.1:9876", true},
      {"file://", "127.0.0.1:9876", true},
      {"http://127.0.0.1:9876", "", true},
      {"http://[::1]", "[::1]:9876", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)") + " on " + c.host);
    Request req = makeRequest("PUT", "/api/config");
    if (c.origin) req.set(http::field::origin, *c.origin);
    if (!c.host.empty()) req.set(http::field::host, c.host);
    EXPECT_EQ(CrossOrigin(req), c.cross);
  }
}

TEST_F(RouterTest, AnotherOriginMayReadMeasurementsAndNothingMore) {
  const auto withHeaders = [](Request req, std::string_view origin) {
    req.set(http::field::host, "127.0.0.1:9876");
    if (!origin.empty()) req.set(http::field::origin, origin);
    return req;
  };
  // Through the access policy first, as the server consults it.
  const AccessPolicy policy(RemoteControl::Refused, {});
  const auto serveFrom = [&](std::string_view origin, std::string_view method, std::string_view target) {
    const Request req = withHeaders(makeRequest(method, target, "{}"), origin);
    if (auto refused = policy.Refusal(req, boost::asio::ip::make_address("127.0.0.1"))) return *refused;
    return HandleRequest(req, comps, util::Context::Background());
  };
  const std::string refused = "{\"error\":\"cross-origin request refused\"}\n";
  const std::set<std::string> jsonCors = {"Content-Type", "Access-Control-Allow-Origin"};
  const std::set<std::string> errorHeaders = {"Content-Type", "X-Content-Type-Options"};
  struct Case {
    std::string method, target;
    unsigned status;
    std::set<std::string> headers;
    std::string body;  // checked when not empty
  };
  const Case cases[] = {
      {"GET", "/api/quality", 200, jsonCors, ""},
      {"GET", "/api/history", 200, jsonCors, "[]\n"},
      {"GET", "/api/config", 200, {"Content-Type"}, ""},
      {"OPTIONS", "/api/config", 204, {"Content-Type"}, ""},
      {"PUT", "/api/config", 403, errorHeaders, refused},
      {"DELETE", "/api/config", 405, errorHeaders, ""},
      {"GET", "/api/commands", 200, {"Content-Type"}, "[]\n"},
      {"HEAD", "/api/stream", 200, {"Content-Type", "Cache-Control", "Connection"}, ""},
      {"POST", "/api/check", 403, errorHeaders, refused},
      {"GET", "/api/check", 405, errorHeaders, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response res = serveFrom("http://evil.example", c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(headerNames(res), c.headers);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body);
    }
    // The page's own requests get the very same reply as those without an Origin.
    const Response own = serveFrom("http://127.0.0.1:9876", c.method, c.target);
    const Response none = serveFrom("", c.method, c.target);
    EXPECT_EQ(own.result_int(), none.result_int());
    EXPECT_EQ(headerNames(own), headerNames(none));
    for (const auto& f : none) EXPECT_EQ(own[f.name_string()], f.value()) << f.name_string();
    if (c.target != "/api/check") {
      EXPECT_EQ(own.body(), none.body());  // each check is a new report
    }
  }
  EXPECT_EQ(cycles.Count(), 2) << "only the two same-origin checks ran";
  const std::set<std::string> busy = {"Content-Type", "X-Content-Type-Options", "Retry-After"};
  EXPECT_EQ(headerNames(ServerBusyReply(withHeaders(makeRequest("GET", "/api/config"), "http://evil.example"))), busy);
}

TEST_F(RouterTest, AReplyThatCannotBeEncodedIsA500WithAJSONError) {
  const std::string error = "{\"error\":\"reply cannot be encoded\"}\n";
  // A loss that is not a number passes into the report, which JSON cannot carry.
  checker::PingResult ping;
  ping.Received = 1;
  ping.PacketLoss = std::nan("");
  aggregator.Update(ping, {}, {});
  ASSERT_TRUE(aggregator.GetReport().MarshalJSON().empty());
  Response res = serve("GET", "/api/quality");
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), error);
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");

  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");

  res = serve("POST", "/api/check");  // no checkers: an offline report, which encodes
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), reportBody());
}

TEST(BodyLimit, SettingsBodiesAreSmall) {
  EXPECT_EQ(BodyLimit(makeRequest("PUT", "/api/config")), 64u * 1024);
  EXPECT_EQ(BodyLimit(makeRequest("PUT", "/api/config?x")), 64u * 1024);
  EXPECT_EQ(BodyLimit(makeRequest("POST", "/api/check")), 4u * 1024);
  EXPECT_EQ(BodyLimit(makeRequest("put", "/api/config")), 4u * 1024);

  Response res = BodyTooLargeReply(makeRequest("PUT", "/api/config"));
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "{\"error\":\"request body larger than 65536 bytes\"}\n");
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  res = BodyTooLargeReply(makeRequest("POST", "/api/quality"));
  EXPECT_EQ(res.result_int(), 413u);
  EXPECT_EQ(res.body(), "413 Request Entity Too Large\n");
}

TEST_F(RouterTest, ModeSendsOnlySlowWorkOffTheLoop) {
  EXPECT_EQ(ModeOf(makeRequest("POST", "/api/check")), RouteMode::Blocking);
  EXPECT_EQ(ModeOf(makeRequest("PUT", "/api/config")), RouteMode::Blocking);
  EXPECT_EQ(ModeOf(makeRequest("GET", "/api/stream?x")), RouteMode::Stream);
  EXPECT_EQ(ModeOf(makeRequest("post", "/api/stream")), RouteMode::Stream);
  EXPECT_EQ(ModeOf(makeRequest("post", "/api/check")), RouteMode::Inline);
  EXPECT_EQ(ModeOf(makeRequest("GET", "/api/config")), RouteMode::Inline);
  EXPECT_EQ(ModeOf(makeRequest("HEAD", "/api/stream")), RouteMode::Inline);
  EXPECT_EQ(ModeOf(makeRequest("GET", "/api/history?hours=10000")), RouteMode::Blocking);
  EXPECT_EQ(ModeOf(makeRequest("HEAD", "/api/history")), RouteMode::Blocking);
  EXPECT_EQ(ModeOf(makeRequest("GET", "/api/commands")), RouteMode::Inline);
}

TEST(ServerBusyReply, ErrorReplyWithRetryAfterAndTheRoutesCORS) {
  const std::set<std::string> plain = {"Content-Type", "X-Content-Type-Options", "Retry-After"};
  const std::set<std::string> cors = {"Content-Type", "X-Content-Type-Options", "Retry-After",
                                      "Access-Control-Allow-Origin"};
  const std::pair<Request, std::set<std::string>> cases[] = {
      {makeRequest("POST", "/api/check"), plain},
      {makeRequest("PUT", "/api/config"), cors},
      {makeRequest("GET", "/api/history?hours=24"), cors},
  };
  for (const auto& [req, headers] : cases) {
    SCOPED_TRACE(std::string(req.method_string()) + " " + std::string(req.target()));
    const Response res = ServerBusyReply(req);
    EXPECT_EQ(res.result_int(), 503u);
    EXPECT_EQ(res.body(), "{\"error\":\"server busy\"}\n");
    EXPECT_EQ(headerNames(res), headers);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res[http::field::retry_after], "1");
  }
}

TEST_F(RouterTest, CheckNowRunsAFullCycleBeforeReplying) {
  ASSERT_TRUE(aggregator.GetReport().Timestamp.IsZero());
  const Response res = serve("POST", "/api/check");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(headerNames(res), std::set<std::string>{"Content-Type"});
  EXPECT_EQ(cycles.Count(), 1);
  const auto body = json::parse(res.body());
  EXPECT_NE(body["Timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(res.body(), reportBody());
}

TEST_F(RouterTest, CommandsListsEveryRecordOldestFirst) {
  commands::CommandHistory history(100);
  CommandLog log(&history);
  comps.commandLog = &log;
  EXPECT_EQ(serve("GET", "/api/commands").body(), "[]\n");

  commands::CommandRecord r;
  r.Label = "on-poor";
  r.Command = "echo <hi> & bye";
  r.Output = "hi\n";
  r.Success = true;
  r.Duration = "3ms";
  history.Add(r);
  log.Add(history.GetAll().back());
  r.Label = "on-recover";
  r.Success = false;
  r.Error = "exit status 1";
  history.Add(r);
  log.Add(history.GetAll().back());

  const auto all = history.GetAll();
  const Response res = serve("GET", "/api/commands");
  EXPECT_EQ(res.body(), "[" + all[0].MarshalJSON() + "," + all[1].MarshalJSON() + "]\n");
  const auto body = json::parse(res.body());
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["id"], 1);
  EXPECT_EQ(body[1]["id"], 2);
  EXPECT_NE(res.body().find("\\u003chi\\u003e \\u0026 bye"), std::string::npos);
}

TEST_F(RouterTest, HistoryWindowFollowsHours) {
  TempDir dir;
  history::ScoreHistory scores(100, dir.Path());
  comps.scoreHist = &scores;
  const util::Time now = util::Time::Now();
  // Oldest first, as the history stores them; the score names the age in hours.
  for (double age : {100.0, 50.0, 30.0, 1.5, 0.5}) {
    scores.Add({now.Add(-std::chrono::duration_cast<util::Duration>(std::chrono::duration<double, std::ratio<3600>>(age))),
                age, "Good"});
  }
  struct Case {
    std::string query;
    std::vector<double> ages;
  };
  const std::vector<double> day = {1.5, 0.5};
  const Case cases[] = {
      {"", day},
      {"?hours=", day},
      {"?hours=0", day},
      {"?hours=-3", day},
      {"?hours=abc", day},
      {"?hours=2x", day},
      {"?hours=%2B1", {0.5}},
      {"?hours=+1", day},  // a '+' in a query is a space
      {"?hours=1", {0.5}},
      {"?hours=%32", {1.5, 0.5}},
      {"?other=1&hours=72", {50.0, 30.0, 1.5, 0.5}},
      {"?hours=1&hours=72", {0.5}},
      {"?hours=2562047", {100.0, 50.0, 30.0, 1.5, 0.5}},
      {"?hours=9223372036854775807", {100.0, 50.0, 30.0, 1.5, 0.5}},
      {"?hours=99999999999999999999", day},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Response res = serve("GET", "/api/history" + c.query);
    EXPECT_EQ(res.result_int(), 200u);
    ASSERT_FALSE(res.body().empty());
    EXPECT_EQ(res.body().back(), '\n');
    std::vector<double> ages;
    for (const auto& e : json::parse(res.body())) ages.push_back(e["score"].get<double>());
    EXPECT_EQ(ages, c.ages);
  }

  TempDir oldDir;
  history::ScoreHistory old(100, oldDir.Path());
  old.Add({now.Add(-std::chrono::hours(5)), 80, "Good"});
  comps.scoreHist = &old;
  EXPECT_EQ(serve("GET", "/api/history?hours=1").body(), "[]\n");
}

TEST(HistoryStart, HugeSpansReachBackToTheBeginning) {
  const util::Time now = util::Time::Now();
  EXPECT_EQ(HistoryStart(now, 1), now.Add(-std::chrono::hours(1)));
  EXPECT_EQ(HistoryStart(now, 2562047), now.Add(-std::chrono::hours(2562047)));
  EXPECT_TRUE(HistoryStart(now, 2562048).IsZero());
  EXPECT_TRUE(HistoryStart(now, std::numeric_limits<std::int64_t>::max()).IsZero());
}

TEST(Target, PathQueryAndValues) {
  EXPECT_EQ(TargetPath("/api/history?hours=1"), "/api/history");
  EXPECT_EQ(TargetPath("/"), "/");
  EXPECT_EQ(TargetPath("http://h:1/api/x?y"), "/api/x");
  EXPECT_EQ(TargetPath("http://h:1"), "/");
  EXPECT_EQ(TargetPath("http://h:1?a"), "/");
  EXPECT_EQ(TargetQuery("/a?b=1&c"), "b=1&c");
  EXPECT_EQ(TargetQuery("/a"), "");

  EXPECT_EQ(QueryValue("hours=5", "hours"), "5");
  EXPECT_EQ(QueryValue("a=1&hours=%2B5", "hours"), "+5");
  EXPECT_EQ(QueryValue("hours=a+b", "hours"), "a b");
  EXPECT_EQ(QueryValue("hours", "hours"), "");
  EXPECT_EQ(QueryValue("Hours=5", "hours"), std::nullopt);
  EXPECT_EQ(QueryValue("hours=%zz&hours=7", "hours"), "7");
  EXPECT_EQ(QueryValue("hours=%4", "hours"), std::nullopt);
  EXPECT_EQ(QueryValue("hours=1;x=2", "hours"), std::nullopt);
}

TEST(ParseDecimal, SignedDecimalOrNothing) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"57", 57},
      {"+2", 2},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseDecimal(text), want) << text;
}

// Settings endpoint over a real manager and file.
class ConfigRouteTest : public RouterTest {
 protected:
  ConfigRouteTest() {
    std::ofstream(path) << config::DefaultConfig().ToTOML();
    manager = std::make_unique<config::Manager>(path);
    comps.cfgMgr = manager.get();
  }
  Response put(std::string body) { return serve("PUT", "/api/config", std::move(body)); }
  config::AppConfig saved() {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto cfg = config::ParseTOML(text);
    EXPECT_TRUE(cfg.has_value());
    return cfg.value_or(config::AppConfig{});
  }
  // A restart shows as a cycle.
  void expectRestarts(int before, int restarts) {
    if (restarts > 0) {
      EXPECT_TRUE(cycles.WaitFor(before + restarts));
    }
    EXPECT_EQ(cycles.Count(), before + restarts);
  }
  // The scheduler here is never started, so a restart has to start its loop, and it
  // has done so before it returns: no loop means that nothing restarted it.
  void expectNoRestart() {
    EXPECT_EQ(quality::SchedulerInspector::Loops(scheduler), 0u) << "restarted";
    EXPECT_EQ(cycles.Count(), 0);
  }

  TempDir dir;
  std::string path = dir.Path() + "/config.toml";
  std::unique_ptr<config::Manager> manager;
};

const char* kFullBody =
    R"({"IntervalSeconds":60,"Checks":{"Ping":true,"DNS":true,"HTTP":false},)"
    R"("Weights":{"Latency":30,"Jitter":15,"PacketLoss":30,"DNS":10,"TTFB":15}})";
// kFullBody with the default interval.
const char* kSameIntervalBody =
    R"({"IntervalSeconds":30,"Checks":{"Ping":true,"DNS":true,"HTTP":false},)"
    R"("Weights":{"Latency":30,"Jitter":15,"PacketLoss":30,"DNS":10,"TTFB":15}})";

TEST_F(ConfigRouteTest, PutSavesAndRestartsOnlyWhenTheIntervalChanges) {
  // The interval the settings have already (30 s): saved, no restart.
  Response res = put(kSameIntervalBody);
  ASSERT_EQ(res.result_int(), 200u);
  auto same = config::DefaultConfig();
  same.Checks.HTTP = false;
  EXPECT_EQ(res.body(), same.ToJSON() + "\n");
  EXPECT_EQ(saved().ToJSON(), same.ToJSON());
  expectNoRestart();

  res = put(kFullBody);
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(headerNames(res), (std::set<std::string>{"Content-Type", "Access-Control-Allow-Origin"}));
  auto want = config::DefaultConfig();
  want.IntervalSeconds = 60;
  want.Checks.HTTP = false;
  EXPECT_EQ(res.body(), want.ToJSON() + "\n");
  EXPECT_EQ(saved().ToJSON(), want.ToJSON());
  expectRestarts(0, 1);

  res = put(kFullBody);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), want.ToJSON() + "\n");

  // Keys in any letter case; the interval alone, so toggles and weights become zero.
  res = put(R"({"intervalseconds":10})");
  ASSERT_EQ(res.result_int(), 200u);
  auto zero = config::AppConfig{};
  zero.Notifications = true;
  zero.IntervalSeconds = 10;
  EXPECT_EQ(res.body(), zero.ToJSON() + "\n");
  expectRestarts(1, 1);
}

TEST_F(ConfigRouteTest, PutKeepsWhatTheBodyMayNotChange) {
  struct Case {
    std::string body;
    config::AppConfig want;
  };
  auto zeroed = config::AppConfig{};
  zeroed.Notifications = true;
  zeroed.IntervalSeconds = 30;
  auto takenButInterval = config::DefaultConfig();
  takenButInterval.Checks.DNS = false;
  takenButInterval.Weights = {-5, 1e6, 0.25, 0, 7};
  const Case cases[] = {
      {"{}", zeroed},
      {"null", zeroed},
      {R"({"Checks":null,"Weights":null,"IntervalSeconds":null})", zeroed},
      {R"({"IntervalSeconds":4,"Checks":{"Ping":true,"DNS":false,"HTTP":true},)"
       R"("Weights":{"Latency":-5,"Jitter":1e6,"PacketLoss":0.25,"DNS":0,"TTFB":7}})",
       takenButInterval},
      {R"({"Notifications":false,"IntervalSeconds":-60,"Checks":{"Ping":true,"DNS":false,"HTTP":true},)"
       R"("Weights":{"Latency":-5,"Jitter":1e6,"PacketLoss":0.25,"DNS":0,"TTFB":7},"Unknown":[1,2]})",
       takenButInterval},
      {R"({"IntervalSeconds":30} trailing text is not read)", zeroed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response res = put(c.body);
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), c.want.ToJSON() + "\n");
    EXPECT_EQ(manager->Get().ToJSON(), c.want.ToJSON());
    EXPECT_EQ(saved().ToJSON(), c.want.ToJSON());
  }
  // None of them changed the interval.
  expectNoRestart();
  EXPECT_EQ(put(R"({"IntervalSeconds":45})").result_int(), 200u);
  expectRestarts(0, 1);
}

TEST_F(ConfigRouteTest, UndecodableBodiesChangeNothing) {
  ASSERT_EQ(put(kSameIntervalBody).result_int(), 200u);
  const std::string before = manager->Get().ToJSON();
  for (const std::string body : {R"({"IntervalSeconds":7.5})", R"({"IntervalSeconds":"7"})", "", "not json",
                                 R"({"Checks":{"Ping":1}})", R"({"Checks":{"DNS":"true"}})", "[1]", "{\"Weights\":",
                                 R"({"Weights":{"TTFB":"x"}})", "7"}) {
    SCOPED_TRACE(body);
    const Response res = put(body);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), "{\"error\":\"invalid json\"}\n");
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(manager->Get().ToJSON(), before);
  }
  expectNoRestart();
  EXPECT_EQ(put(R"({"IntervalSeconds":90})").result_int(), 200u);
  expectRestarts(0, 1);
}

TEST_F(ConfigRouteTest, NestingIsBoundedBeforeTheBodyIsParsed) {
  const std::string tooDeep = "{\"error\":\"invalid json: nested deeper than " +
                              std::to_string(config::kMaxJSONNesting) + " levels\"}\n";
  // An unknown key holding `depth` nested arrays, inside the body's own object.
  const auto nested = [](int depth) {
    return R"({"IntervalSeconds":60,"Unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    std::string name, body;
    unsigned status;
    std::string reply;  // checked when not empty
  };
  const Case cases[] = {
      {"30 levels under an unknown key", nested(30), 200, ""},
      {"at the limit", nested(config::kMaxJSONNesting - 1), 200, ""},
      {"one past the limit", nested(config::kMaxJSONNesting), 400, tooDeep},
      {"100,000 levels", nested(100'000), 400, tooDeep},
      {"100,000 levels never closed", std::string(100'000, '['), 400, tooDeep},
      {"brackets inside a string", R"({"Unknown":")" + std::string(100, '[') + R"("})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(put(kFullBody).result_int(), 200u);
    const std::string before = manager->Get().ToJSON();
    const Response res = put(c.body);
    EXPECT_EQ(res.result_int(), c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body(), c.reply);
    }
    if (c.status == 400) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
      EXPECT_EQ(manager->Get().ToJSON(), before);
    }
  }
}

TEST_F(ConfigRouteTest, FailedSaveKeepsTheChangeInMemoryWithoutRestart) {
  // The settings path lies below a regular file, so the save cannot succeed.
  const std::string blocker = dir.Path() + "/file";
  std::ofstream(blocker) << "x";
  config::Manager broken(blocker + "/config.toml");
  comps.cfgMgr = &broken;
  const Response res = put(kFullBody);
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "{\"error\":\"save failed\"}\n");
  EXPECT_EQ(res[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(broken.Get().IntervalSeconds, 60);
  EXPECT_FALSE(broken.Get().Checks.HTTP);
  expectNoRestart();
  // A later successful change of the interval restarts.
  comps.cfgMgr = manager.get();
  EXPECT_EQ(put(R"({"IntervalSeconds":15})").result_int(), 200u);
  expectRestarts(0, 1);
}

TEST_F(ConfigRouteTest, GetReadsTheManager) {
  ASSERT_EQ(put(kFullBody).result_int(), 200u);
  const Response res = serve("GET", "/api/config");
  EXPECT_EQ(res.body(), manager->Get().ToJSON() + "\n");
  EXPECT_EQ(json::parse(res.body())["IntervalSeconds"], 60);
}

}  // namespace
}  // namespace orvane::api

namespace orvane::api {
namespace {

TEST_F(RouterTest, OutageRoutesAndTheirWindow) {
  outages::OutageLog log("");
  const util::Time now = util::Time::Now();
  const auto ago = [&](int seconds) { return now.Add(-std::chrono::seconds(seconds)); };
  // One outage nine days ago, one two hours ago.
  log.Record({ago(9 * 86400 + 30), quality::QualityLevel::Good, 80, true, quality::Where::None, 30s});
  log.Record({ago(9 * 86400), quality::QualityLevel::Poor, 20, true, quality::Where::DNS, 30s});
  log.Record({ago(9 * 86400 - 30), quality::QualityLevel::Good, 80, true, quality::Where::None, 30s});
  log.Record({ago(7200), quality::QualityLevel::Offline, 0, false, quality::Where::Local, 30s});
  log.Record({ago(7170), quality::QualityLevel::Offline, 0, false, quality::Where::Local, 30s});
  log.Record({ago(7140), quality::QualityLevel::Good, 80, true, quality::Where::None, 30s});
  comps.outages = &log;

  const auto whereOf = [](const Response& res) {
    std::vector<std::string> out;
    for (const auto& o : json::parse(res.body())) out.push_back(o["where"]);
    return out;
  };
  const Response week = serve("GET", "/api/outages");
  EXPECT_EQ(week.result_int(), 200u);
  EXPECT_EQ(week[http::field::content_type], "application/json");
  EXPECT_EQ(week[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(whereOf(week), std::vector<std::string>{"local"});
  EXPECT_EQ(whereOf(serve("GET", "/api/outages?days=10")), (std::vector<std::string>{"local", "dns"}));
  EXPECT_EQ(whereOf(serve("GET", "/api/outages?days=400")), (std::vector<std::string>{"local", "dns"}));
  EXPECT_EQ(json::parse(serve("GET", "/api/outages?days=1").body())[0]["seconds"], 60);

  for (const char* bad : {"0", "401", "-1", "7.5", "", "abc", "99999999999999999999"}) {
    for (const char* path : {"/api/outages", "/api/outages.csv"}) {
      const Response res = serve("GET", std::string(path) + "?days=" + bad);
      EXPECT_EQ(res.result_int(), 400u) << path << " days=" << bad;
      EXPECT_EQ(res.body(), "{\"error\":\"days must be a whole number from 1 to 400\"}\n");
    }
  }

  const Response csv = serve("GET", "/api/outages.csv?days=10");
  EXPECT_EQ(csv.result_int(), 200u);
  EXPECT_EQ(csv[http::field::content_type], "text/csv; charset=utf-8");
  EXPECT_EQ(csv[http::field::content_disposition], "attachment; filename=\"outages.csv\"");
  EXPECT_TRUE(csv.body().starts_with("start,end,seconds,worst,lowest,where,cycles\n")) << csv.body();
  EXPECT_EQ(std::count(csv.body().begin(), csv.body().end(), '\n'), 3);

  const json uptime = json::parse(serve("GET", "/api/uptime").body());
  ASSERT_EQ(uptime.size(), 3u);
  EXPECT_EQ(uptime["24h"]["monitored"], 60);
  EXPECT_EQ(uptime["24h"]["down"], 60);
  EXPECT_EQ(uptime["24h"]["available"], 0);
  EXPECT_EQ(uptime["24h"]["outages"], 1);
  EXPECT_EQ(uptime["30d"]["monitored"], 120);
  EXPECT_EQ(uptime["30d"]["down"], 90);
  EXPECT_EQ(uptime["30d"]["outages"], 2);
  EXPECT_DOUBLE_EQ(uptime["30d"]["available"].get<double>(), 0.25);

  EXPECT_EQ(ModeOf(makeRequest("GET", "/api/outages")), RouteMode::Blocking);
  EXPECT_EQ(ModeOf(makeRequest("GET", "/api/outages.csv?days=3")), RouteMode::Blocking);
  EXPECT_EQ(ModeOf(makeRequest("GET", "/api/uptime")), RouteMode::Inline);
  EXPECT_EQ(ServerBusyReply(makeRequest("GET", "/api/outages"))[http::field::access_control_allow_origin], "*");
}

TEST_F(RouterTest, OutageRoutesWithoutOutages) {
  EXPECT_EQ(serve("GET", "/api/outages").body(), "[]\n");
  EXPECT_EQ(serve("GET", "/api/uptime").body(),
            R"({"24h":{"monitored":0,"down":0,"available":null,"outages":0},)"
            R"("7d":{"monitored":0,"down":0,"available":null,"outages":0},)"
            R"("30d":{"monitored":0,"down":0,"available":null,"outages":0}})"
            "\n");
}

}  // namespace
}  // namespace orvane::api
