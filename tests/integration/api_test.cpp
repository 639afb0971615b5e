// The HTTP interface over real connections on loopback: replies as clients see them,
// odd and malformed requests, cancellation of a check whose client left, a full
// worker pool, graceful stop, listen failures and address forms.

#include "api/server.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/shared_state.hpp"
#include "checker/http.hpp"
#include "integration/api_harness.hpp"
#include "support/http_fixture.hpp"
#include "support/netns.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Stack = testing::ApiStack;
using testing::Curl;
using testing::Eventually;
using testing::LogCapture;
using testing::ParseReplies;
using testing::RawConn;
using testing::Reply;
using testing::StreamReader;

// One request on a fresh connection that the server closes after its reply.
Reply exchange(std::uint16_t port, const std::string& request, bool headOnly = false) {
  RawConn c(port);
  EXPECT_TRUE(c.Ok());
  c.Send(request);
  EXPECT_TRUE(c.ReadToEnd()) << "connection left open after: " << request.substr(0, 60);
  auto replies = ParseReplies(c.Data(), headOnly);
  EXPECT_EQ(replies.size(), 1u) << c.Data().substr(0, 300);
  return replies.empty() ? Reply{} : replies.front();
}

bool ipv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(ApiServer, ServesEveryRouteToAnOrdinaryClient) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  ASSERT_NE(s.port, 0);
  s.scores.Add({util::Time::Now().Add(-3h), 50, "Fair"});
  s.scores.Add({util::Time::Now().Add(-30min), 90, "Excellent"});
  Curl curl;

  Reply r = curl.Fetch("GET", s.URL("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, DashboardPage());
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(DashboardPage().size()));
  EXPECT_FALSE(r.Header("Date").empty());

  r = curl.Fetch("GET", s.URL("/api/quality"));
  EXPECT_EQ(curl.NewConnections(), 0) << "keep-alive connection not reused";
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.body, s.aggregator.GetReport().MarshalJSON() + "\n");
  EXPECT_EQ(json::parse(r.body)["Timestamp"], "0001-01-01T00:00:00Z");

  r = curl.Fetch("POST", s.URL("/api/check"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.headers.contains("Access-Control-Allow-Origin"));
  EXPECT_NE(json::parse(r.body)["Timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(r.body, s.aggregator.GetReport().MarshalJSON() + "\n");

  r = curl.Fetch("GET", s.URL("/api/history?hours=1"));
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(json::parse(r.body).size(), 1u);
  EXPECT_EQ(json::parse(r.body)[0]["score"], 90);

  r = curl.Fetch("GET", s.URL("/api/commands"));
  EXPECT_EQ(r.body, "[]\n");

  // An explicit Expect makes the server answer 100 Continue before the body comes.
  r = curl.Fetch("PUT", s.URL("/api/config"), R"({"IntervalSeconds":45,"Checks":{"Ping":true}})",
                 {"Expect: 100-continue", "Content-Type: application/json"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["IntervalSeconds"], 45);
  EXPECT_EQ(s.mgr.Get().IntervalSeconds, 45);

  r = curl.Fetch("GET", s.URL("/api/quality/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");

  r = curl.Fetch("HEAD", s.URL("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(DashboardPage().size()));
  EXPECT_TRUE(r.body.empty());
}

TEST(ApiServer, OddAndMalformedRequestsGetAClearReply) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  const std::string close = "Host: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string notAllowed = "{\"error\":\"method not allowed\"}\n";
  std::string chunkedHuge = "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 18; ++i) chunkedHuge += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  const std::string tooLarge = "{\"error\":\"request body larger than 65536 bytes\"}\n";
  // Settings bodies of `size` bytes: valid JSON padded with spaces.
  const auto putPadded = [&](std::size_t size) {
    std::string body = R"({"Checks":{"Ping":true}})";
    body.resize(size, ' ');
    return "PUT /api/config HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n" + close + body;
  };
  // Bodies whose unknown key holds `depth` nested arrays.
  const auto putNested = [&](int depth) {
    const std::string body = R"({"Unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    return "PUT /api/config HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + close + body;
  };
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // checked when not empty
  };
  const Case cases[] = {
      {"lower-case post", "post /api/check HTTP/1.1\r\n" + close, 405, notAllowed},
      {"get on check", "GET /api/check HTTP/1.1\r\n" + close, 405, notAllowed},
      {"options on check", "OPTIONS /api/check HTTP/1.1\r\n" + close, 405, notAllowed},
      {"any token on quality", "BREW /api/quality HTTP/1.1\r\n" + close, 200, ""},
      {"dot segments", "GET /api/../api/quality HTTP/1.1\r\n" + close, 404, "404 page not found\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400, ""},
      {"not http", "\x01\x02 nonsense\r\n\r\n", 400, ""},
      {"bad content length", "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n", 400, ""},
      {"http/2.0 line", "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400, ""},
      {"huge header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431, ""},
      {"huge body by length", "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n{", 413,
       tooLarge},
      {"huge chunked body", chunkedHuge, 413, tooLarge},
      {"settings body of 64 KiB and one byte", putPadded(64 * 1024 + 1), 413, tooLarge},
      {"settings body of 200 KB", putPadded(200'000), 413, tooLarge},
      {"settings body of exactly 64 KiB", putPadded(64 * 1024), 200, ""},
      // Routes that read no body refuse one of more than 4 KiB before it is read.
      {"4 KiB on a route that reads no body",
       "POST /api/quality HTTP/1.1\r\nContent-Length: 4096\r\n" + close + std::string(4096, 'x'), 200, ""},
      {"4 KiB and one byte on such a route",
       "POST /api/quality HTTP/1.1\r\nContent-Length: 4097\r\n" + close + std::string(4097, 'x'), 413,
       "413 Request Entity Too Large\n"},
      {"200 KB on the check", "POST /api/check HTTP/1.1\r\nContent-Length: 200000\r\n" + close, 413,
       "413 Request Entity Too Large\n"},
      // Control needs a Host that names this server; reading does not.
      {"settings for another name",
       "PUT /api/config HTTP/1.1\r\nHost: attacker.example:9876\r\nOrigin: http://attacker.example:9876\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       421, "{\"error\":\"the Host header does not name this server\"}\n"},
      {"check for another name", "POST /api/check HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n",
       421, "{\"error\":\"the Host header does not name this server\"}\n"},
      {"command log for another name",
       "GET /api/commands HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n\r\n", 421, ""},
      {"command log without a Host", "GET /api/commands HTTP/1.0\r\n\r\n", 421, ""},
      {"report for another name", "GET /api/quality HTTP/1.1\r\nHost: alias.example\r\nConnection: close\r\n\r\n",
       200, ""},
      {"command log for localhost", "GET /api/commands HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\n\r\n",
       200, "[]\n"},
      {"2 MB on such a route", "POST /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n", 413,
       "413 Request Entity Too Large\n"},
      {"non-json body", "PUT /api/config HTTP/1.1\r\nContent-Length: 3\r\n" + close + "abc", 400,
       "{\"error\":\"invalid json\"}\n"},
      {"wrong type", "PUT /api/config HTTP/1.1\r\nContent-Length: 23\r\n" + close + R"({"IntervalSeconds":"7"})",
       400, "{\"error\":\"invalid json\"}\n"},
      {"hours not a number", "GET /api/history?hours=1e99 HTTP/1.1\r\n" + close, 200, "[]\n"},
      {"30,000 levels of nesting", putNested(30'000), 400,
       "{\"error\":\"invalid json: nested deeper than 32 levels\"}\n"},
      {"30 levels under an unknown key", putNested(30), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = exchange(s.port, c.request);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status >= 400) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // An HTTP/1.0 client gets an HTTP/1.0 reply and the connection ends with it.
  Reply r = exchange(s.port, "GET /api/quality HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.status, 200);
  // HEAD: the headers of the reply, its length, no body.
  RawConn head(s.port);
  head.Send("HEAD / HTTP/1.1\r\n" + close);
  ASSERT_TRUE(head.ReadToEnd());
  EXPECT_TRUE(head.Data().ends_with("\r\n\r\n"));
  EXPECT_NE(head.Data().find("Content-Length: " + std::to_string(DashboardPage().size())), std::string::npos);

  // Still serving after all that.
  EXPECT_EQ(Curl().Fetch("GET", s.URL("/api/quality")).status, 200);
}

TEST(ApiServer, PipelinedRequestsAreAnsweredInOrder) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  RawConn c(s.port);
  c.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nPOST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
         "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.ReadToEnd());
  const auto replies = ParseReplies(c.Data());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(json::parse(replies[0].body)["Timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_NE(json::parse(replies[1].body)["Timestamp"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(replies[2].status, 404);
}

TEST(ApiServer, TheScoreHistoryIsSentWholeFromItsStoredBytes) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  // Long level names: the 100 entries span several storage blocks.
  const std::string level(1000, 'L');
  for (int i = 0; i < 100; ++i) s.scores.Add({util::Time::Now(), static_cast<double>(i), level});
  const std::string want = s.scores.GetSinceJSON(util::Time{}) + "\n";
  ASSERT_GT(want.size(), 100'000u);

  // Pipelined: the GET, its HEAD, and a request after them on the same connection.
  RawConn c(s.port);
  const std::string get = "GET /api/history?hours=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  c.Send(get + "HEAD /api/history?hours=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
         "GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.ReadToEnd());
  const std::string_view data = c.Data();
  const std::size_t second = data.find("HTTP/1.1", 1);
  const std::size_t third = data.find("HTTP/1.1", second + 1);
  const auto first = ParseReplies(data.substr(0, second));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, 200);
  EXPECT_EQ(first[0].Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(first[0].Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(first[0].body, want);
  const auto head = ParseReplies(data.substr(second, third - second), true);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0].Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(data.substr(second, third - second).find(level), std::string_view::npos);
  const auto last = ParseReplies(data.substr(third));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].status, 200);

  // A client that reads slowly gets the bytes of the moment it asked, while every
  // entry they hold ages out behind it.
  RawConn slow(s.port, 4096);
  slow.Send(get);
  ASSERT_TRUE(slow.ReadSome(5s));
  for (int i = 0; i < 150; ++i) s.scores.Add({util::Time::Now(), 1.0, level});
  ASSERT_TRUE(slow.ReadUntil(level + "\"}]\n", 20s));
  const auto late = ParseReplies(slow.Data());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].body, want);
}

TEST(ApiServer, StalledClientsDoNotHoldUpOthers) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  RawConn partial(s.port);
  partial.Send("GET / HTTP/1.1\r\nHo");
  StreamReader silent(s.port, "", "HTTP/1.1", 2048);  // never read
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConn>(s.port));
  Curl curl;
  for (int i = 0; i < 20; ++i) {
    s.aggregator.Update({}, {}, {});
    EXPECT_EQ(curl.Fetch("GET", s.URL("/")).status, 200);
  }
  // The stalled client was kept all along: the rest of its head still gets its reply.
  ASSERT_TRUE(partial.Send("st: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(partial.ReadToEnd(10s));
  const auto replies = ParseReplies(partial.Data());
  ASSERT_EQ(replies.size(), 1u) << partial.Data();
  EXPECT_EQ(replies[0].status, 200);
}

TEST(ApiServer, ARequestThatDoesNotArriveInTimeEndsItsConnection) {
  ORVANE_REQUIRE_NETNS();
  constexpr auto kTimeout = 300ms;
  Stack s({}, "127.0.0.1:0", true, ServerLimits{.requestTimeout = kTimeout});
  const auto start = std::chrono::steady_clock::now();
  RawConn silent(s.port);
  RawConn halfHead(s.port);
  halfHead.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RawConn halfBody(s.port);
  halfBody.Send("PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{");
  RawConn kept(s.port);  // idle after a reply on a kept-alive connection
  kept.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(kept.ReadUntil("\r\n\r\n"));
  StreamReader stream(s.port);
  ASSERT_TRUE(stream.Next());

  for (RawConn* c : {&silent, &halfHead, &halfBody, &kept}) {
    EXPECT_TRUE(c->ReadToEnd(10s)) << "still open";
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout - 50ms);
  EXPECT_EQ(ParseReplies(kept.Data()).size(), 1u);
  EXPECT_EQ(halfHead.Data(), "") << "closed without a reply";

  // The open stream outlived them all and still gets events.
  s.aggregator.Update({}, {}, {});
  const auto frame = stream.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event, "quality");
  // A request that arrives whole in time is served as before.
  EXPECT_EQ(Curl().Fetch("GET", s.URL("/api/quality")).status, 200);
}

TEST(ApiServer, AtTheConnectionCapTheLongestWaitingHeadMakesRoom) {
  ORVANE_REQUIRE_NETNS();
  constexpr std::size_t kCap = 8;
  Stack s({}, "127.0.0.1:0", true, ServerLimits{.maxConnections = kCap});
  std::vector<std::unique_ptr<RawConn>> halfSent;
  for (std::size_t i = 0; i < kCap; ++i) {
    halfSent.push_back(std::make_unique<RawConn>(s.port));
    halfSent.back()->Send("GET / HTTP/1.1\r\nHo");
  }
  // A new client closes the half-sent head that has waited longest, and only that one.
  EXPECT_EQ(exchange(s.port, "GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status, 200);
  EXPECT_TRUE(halfSent[0]->ReadToEnd(10s));
  EXPECT_EQ(halfSent[0]->Data(), "");
  halfSent[1]->ReadSome(100ms);
  EXPECT_FALSE(halfSent[1]->AtEnd());

  // Busy connections are never closed for a newcomer: with every slot an open stream,
  // a new connection is closed at once, unanswered.
  halfSent.clear();
  std::vector<std::unique_ptr<StreamReader>> streams;
  for (std::size_t i = 0; i < kCap; ++i) {
    streams.push_back(std::make_unique<StreamReader>(s.port));
    ASSERT_TRUE(streams.back()->Next()) << i;
  }
  RawConn refused(s.port);
  refused.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(refused.ReadToEnd(10s));
  EXPECT_EQ(refused.Data(), "");
  s.aggregator.Update({}, {}, {});
  for (auto& st : streams) EXPECT_TRUE(st->Next());

  // Once a stream ends, its slot serves again.
  streams.pop_back();
  EXPECT_TRUE(Eventually([&] {
    RawConn c(s.port);
    c.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.ReadToEnd(10s) && !ParseReplies(c.Data()).empty();
  }));
}

// A connection whose head has arrived but not its body is as idle as one whose head
// is incomplete: at the cap it makes room just the same, oldest first.
TEST(ApiServer, AtTheConnectionCapAnIncompleteBodyMakesRoomToo) {
  ORVANE_REQUIRE_NETNS();
  Stack s({}, "127.0.0.1:0", true, ServerLimits{.maxConnections = 2});
  const std::string head = "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"Ch";
  RawConn oldest(s.port), newer(s.port);
  ASSERT_TRUE(oldest.Send(head));
  ASSERT_TRUE(newer.Send(head));
  // Both heads have been read once a third connection is refused or served.
  EXPECT_EQ(exchange(s.port, "GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").status,
            200);
  EXPECT_TRUE(oldest.ReadToEnd(10s));
  EXPECT_EQ(oldest.Data(), "");
  newer.ReadSome(100ms);
  EXPECT_FALSE(newer.AtEnd());
}

// The bodies read at once share one budget: past it a request with a body gets 503
// before its body is read, and the budget comes back as bodies are done with.
TEST(ApiServer, BodiesInFlightShareOneBudget) {
  ORVANE_REQUIRE_NETNS();
  Stack s({}, "127.0.0.1:0", true, ServerLimits{.bodyBudget = 100 * 1024});
  // A settings PUT whose body of `length` bytes is valid JSON padded with spaces.
  const auto put = [](std::size_t length) {
    std::string body = length >= 24 ? R"({"Checks":{"Ping":true}})" : "{}";
    body.resize(length, ' ');
    return "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const auto ask = [&](std::size_t length) {
    const std::string request = put(length);
    return exchange(s.port, request);
  };
  RawConn first(s.port);
  const std::string whole = put(60'000);
  ASSERT_TRUE(first.Send(whole.substr(0, whole.size() - 10)));
  // Once its head is read, the first body holds 60,000 bytes of the budget: a second
  // as large does not fit, a small one does.
  EXPECT_TRUE(Eventually([&] { return ask(60'000).status == 503; }));
  const Reply busy = ask(60'000);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"server busy\"}\n");
  EXPECT_EQ(ask(2).status, 200);

  first.Close();
  EXPECT_TRUE(Eventually([&] { return ask(60'000).status == 200; }));
}

TEST(ApiServer, CheckIsCancelledWhenItsClientGoesAway) {
  ORVANE_REQUIRE_NETNS();
  testing::HttpFixture probe(0);  // accepts and never answers
  checker::HTTPChecker http(probe.URL(), 60s);
  Stack s(quality::Checkers{.HTTP = &http});
  LogCapture log("[scheduler]");

  RawConn c(s.port);
  c.Send("POST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return probe.Requests() >= 1; }));
  c.Close();
  // The cycle ends long before the probe's own 60 s limit would end it.
  ASSERT_TRUE(log.WaitFor(1, 20s)) << "the check ran on after its client went away";
  EXPECT_NE(log.Lines()[0].find("http=false"), std::string::npos) << log.Lines()[0];

  // Half-closing after the request counts as going away too; the reply is still sent.
  RawConn half(s.port);
  half.Send("POST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return probe.Requests() >= 2; }));
  half.ShutdownWrite();
  ASSERT_TRUE(half.ReadToEnd(20s));
  const auto replies = ParseReplies(half.Data());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
}

TEST(ApiServer, AFullPoolAnswers503AtOnceAndTheConnectionGoesOn) {
  ORVANE_REQUIRE_NETNS();
  testing::HttpFixture probe(0);  // accepts and never answers: each check holds its worker
  checker::HTTPChecker http(probe.URL(), 60s);
  Stack s(quality::Checkers{.HTTP = &http});
  const std::string check = "POST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  // Every worker busy: one runs its cycle, the others wait on theirs for its turn
  // (cycles never overlap).
  std::vector<std::unique_ptr<RawConn>> running, waiting;
  for (std::size_t i = 0; i < SharedState::kCheckWorkers; ++i) {
    running.push_back(std::make_unique<RawConn>(s.port));
    running.back()->Send(check);
  }
  ASSERT_TRUE(Eventually([&] { return probe.Requests() >= 1; }));
  // One check more than the queue holds: whichever the server reads last is refused
  // at once, and only that one.
  for (std::size_t i = 0; i <= SharedState::kCheckBacklog; ++i) {
    waiting.push_back(std::make_unique<RawConn>(s.port));
    waiting.back()->Send(check);
  }
  RawConn* refused = nullptr;
  ASSERT_TRUE(Eventually([&] {
    for (auto& c : waiting) {
      c->ReadSome(0ms);
      if (!c->Data().empty()) refused = c.get();
    }
    return refused != nullptr;
  }));
  ASSERT_TRUE(refused->ReadUntil("}\n"));
  auto replies = ParseReplies(refused->Data());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 503);
  EXPECT_EQ(replies[0].body, "{\"error\":\"server busy\"}\n");
  EXPECT_EQ(replies[0].Header("Retry-After"), "1");
  EXPECT_EQ(replies[0].Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(replies[0].headers.contains("Access-Control-Allow-Origin"));
  EXPECT_NE(replies[0].Header("Connection"), "close");
  EXPECT_EQ(std::count_if(waiting.begin(), waiting.end(), [](const auto& c) { return !c->Data().empty(); }), 1);

  // The other blocking routes have a pool of their own.
  Curl curl;
  EXPECT_EQ(curl.Fetch("GET", s.URL("/api/history")).status, 200);
  EXPECT_EQ(curl.Fetch("PUT", s.URL("/api/config"), R"({"IntervalSeconds":30,"Checks":{"HTTP":true}})").status, 200);

  // The refused connection is still served.
  refused->Data().clear();
  refused->Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(refused->ReadUntil("}\n"));
  replies = ParseReplies(refused->Data());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);

  // Once the other clients leave, their checks are cancelled, queued ones included,
  // and the pool runs the next check on the same connection.
  probe.Set(204);
  running.clear();
  for (auto& c : waiting) {
    if (c.get() != refused) c->Close();
  }
  int status = 0;
  ASSERT_TRUE(Eventually([&] {
    refused->Data().clear();
    if (!refused->Send(check) || !refused->ReadUntil("}\n")) return true;
    status = ParseReplies(refused->Data()).at(0).status;
    return status != 503;
  }));
  EXPECT_EQ(status, 200);
}

TEST(ApiServer, DestroyingTheServerCancelsTheChecksThatRunOrWait) {
  ORVANE_REQUIRE_NETNS();
  testing::HttpFixture probe(0);  // accepts and never answers
  checker::HTTPChecker http(probe.URL(), 60s);
  testing::Recorder<std::string> errors;  // before the stack, whose scheduler adds to it
  Stack s(quality::Checkers{.HTTP = &http});
  s.scheduler.OnChange([&](quality::CheckResult r) { errors.Add(r.HTTP.Error ? r.HTTP.Error->Message() : "none"); });

  std::vector<std::unique_ptr<RawConn>> clients;
  for (std::size_t i = 0; i < SharedState::kCheckWorkers + 3; ++i) {
    clients.push_back(std::make_unique<RawConn>(s.port));
    clients.back()->Send("POST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // One cycle runs at a time: the other checks wait for their turn or in the pool.
  ASSERT_TRUE(Eventually([&] { return probe.Requests() >= 1; }));
  s.server.reset();

  for (auto& c : clients) EXPECT_TRUE(c->ReadToEnd()) << "connection left open";
  // Every cycle that started, the waiting ones the pool ran on its way out included,
  // ended cancelled rather than at its own deadline.
  const auto got = errors.Items();
  EXPECT_GE(got.size(), 1u);
  for (const auto& e : got) EXPECT_NE(e.find("context canceled"), std::string::npos) << e;
}

TEST(ApiServer, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  ORVANE_REQUIRE_NETNS();
  testing::HttpFixture probe(204, 500ms);
  checker::HTTPChecker http(probe.URL(), 10s);
  Stack s(quality::Checkers{.HTTP = &http});
  LogCapture log("[api]");

  RawConn idle(s.port);
  idle.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(idle.ReadUntil("}\n"));
  RawConn busy(s.port);
  busy.Send("POST /api/check HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return probe.Requests() >= 1; }));

  auto stopped = std::async(std::launch::async,
                            [&] { return s.server->Shutdown(util::Context::Background().WithTimeout(10s)); });
  EXPECT_TRUE(idle.ReadToEnd(5s)) << "idle connection not closed";
  ASSERT_TRUE(busy.ReadToEnd(10s));
  const auto replies = ParseReplies(busy.Data());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].Header("Connection"), "close");
  EXPECT_EQ(stopped.get(), std::nullopt);
  EXPECT_FALSE(RawConn(s.port).Ok()) << "still accepting after shutdown";
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("[api] Server error"), std::string::npos) << line;
}

TEST(ApiServer, AnOpenStreamKeepsShutdownWaitingUntilItsDeadline) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  StreamReader stream(s.port);
  ASSERT_TRUE(stream.Next());
  const auto err = s.server->Shutdown(util::Context::Background().WithTimeout(300ms));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "context deadline exceeded");
  // The stream goes on until its client leaves; then nothing is left to wait for.
  s.aggregator.Update({}, {}, {});
  EXPECT_TRUE(stream.Next());
  stream.Conn().Close();
  EXPECT_EQ(s.server->Shutdown(util::Context::Background().WithTimeout(10s)), std::nullopt);
}

TEST(ApiServer, ListenFailureIsLoggedOnceReturnedAndNothingElseStops) {
  ORVANE_REQUIRE_NETNS();
  Stack first;
  const std::string taken = "127.0.0.1:" + std::to_string(first.port);
  const std::pair<std::string, std::string> cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use (another instance may be running)"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
  };
  for (const auto& [addr, error] : cases) {
    SCOPED_TRACE(addr);
    LogCapture log("[api]");
    auto second = NewServer(addr, &first.aggregator, &first.scheduler, nullptr, nullptr, nullptr);
    // Start returns once the attempt is over: the failure is known, and logged, by then.
    const auto err = second->Start();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), error);
    EXPECT_EQ(second->Port(), 0);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[api] Server error: " + error});
    EXPECT_EQ(second->Shutdown(util::Context::Background().WithTimeout(1s)), std::nullopt);
    // The aggregator still announces to the failed server's listener; nothing breaks.
    first.aggregator.Update({}, {}, {});
  }
  EXPECT_EQ(Curl().Fetch("GET", first.URL("/api/quality")).status, 200);
}

TEST(ApiServer, ListensWhereTheAddressSays) {
  ORVANE_REQUIRE_NETNS();
  const bool v6 = ipv6Loopback();
  struct Case {
    std::string addr;
    bool v4, v6;
    // The listening line, with {port} for the bound port: an address to open.
    std::string line;
  };
  const Case cases[] = {
      {":0", true, v6, "http://0.0.0.0:{port}/ (every interface; open http://localhost:{port}/)"},
      {"127.0.0.1:0", true, false, "http://127.0.0.1:{port}/"},
      {"localhost:0", true, false, "http://127.0.0.1:{port}/"},
      {"[::1]:0", false, v6, "http://[::1]:{port}/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    if (c.addr == "[::1]:0" && !v6) continue;
    LogCapture log("[api] Listening");
    Stack s({}, c.addr);
    ASSERT_NE(s.port, 0);
    ASSERT_TRUE(log.WaitFor(1));
    std::string line = c.line;
    for (auto at = line.find("{port}"); at != std::string::npos; at = line.find("{port}")) {
      line.replace(at, 6, std::to_string(s.port));
    }
    EXPECT_EQ(log.Lines()[0], "[api] Listening on " + line);
    for (const auto& [ip, expected] : {std::pair{"127.0.0.1", c.v4}, std::pair{"::1", c.v6}}) {
      if (std::string(ip) == "::1" && !v6) continue;
      RawConn conn(ip, s.port);
      EXPECT_EQ(conn.Ok(), expected) << ip;
      if (!conn.Ok()) continue;
      conn.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(conn.ReadToEnd());
      EXPECT_TRUE(conn.Data().starts_with("HTTP/1.1 200 OK\r\n")) << ip;
    }
  }
}

}  // namespace
}  // namespace orvane::api
