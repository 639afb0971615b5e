// The event stream over real connections: the initial frames and the replay by
// Last-Event-ID, live events to several streams, and a stalled client that must not
// cost anyone else an event.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/sse.hpp"
#include "integration/api_harness.hpp"
#include "support/netns.hpp"

namespace orvane::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Stack = testing::ApiStack;
using testing::Frame;
using testing::Eventually;
using testing::StreamReader;

commands::CommandRecord record(std::string command) {
  commands::CommandRecord r;
  r.Label = "on-poor";
  r.Command = std::move(command);
  r.Output = "line\n<tag>";
  r.Success = true;
  r.Duration = "5ms";
  return r;
}

// The command frames that come before the next quality frame, which `trigger` causes.
std::vector<std::int64_t> commandIDsUntilNextReport(StreamReader& s, const std::function<void()>& trigger) {
  trigger();
  std::vector<std::int64_t> ids;
  while (auto f = s.Next()) {
    if (f->event == "quality") return ids;
    ids.push_back(f->id);
  }
  ADD_FAILURE() << "stream ended before the next report";
  return ids;
}

TEST(EventStream, ReportThenStoredCommandsThenLiveEvents) {
  ORVANE_REQUIRE_NETNS();
  Stack s({}, "127.0.0.1:0", false);
  for (const char* c : {"a", "b", "c"}) s.history.Add(record(c));
  s.Start();

  StreamReader stream(s.port);
  const auto head = stream.Head();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(head.Header("Connection"), "keep-alive");
  EXPECT_EQ(head.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head.headers.contains("Content-Length"));

  auto f = stream.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "id: 1\nevent: quality\ndata: " + s.aggregator.GetReport().MarshalJSON() + "\n\n");
  const auto stored = s.history.GetAll();
  for (const auto& rec : stored) {
    f = stream.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, "id: " + std::to_string(rec.ID) + "\nevent: command\ndata: " + rec.MarshalJSON() + "\n\n");
  }

  // Live events take their ids from the one counter, commands included.
  s.aggregator.Update({}, {}, {});
  f = stream.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 2);
  EXPECT_EQ(f->event, "quality");
  EXPECT_EQ(f->data, s.aggregator.GetReport().MarshalJSON());
  EXPECT_NE(json::parse(f->data)["Timestamp"], "0001-01-01T00:00:00Z");

  s.history.Add(record("d"));
  f = stream.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 3);
  EXPECT_EQ(f->event, "command");
  EXPECT_EQ(json::parse(f->data)["id"], 4);
  EXPECT_EQ(json::parse(f->data)["output"], "line\n<tag>");

  // One chunk per event.
  EXPECT_EQ(stream.ChunkSizes().size(), 6u);
}

TEST(EventStream, ReplayFollowsLastEventID) {
  ORVANE_REQUIRE_NETNS();
  Stack s({}, "127.0.0.1:0", false);
  for (const char* c : {"a", "b", "c"}) s.history.Add(record(c));
  s.Start();
  const std::vector<std::int64_t> all = {1, 2, 3};
  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {"", all},
      {"Last-Event-ID: 2\r\n", {3}},
      {"Last-Event-ID: abc\r\n", all},
      {"Last-Event-ID: 57\r\n", {}},
      {"Last-Event-ID: -5\r\n", all},
      {"Last-Event-ID: +1\r\n", {2, 3}},
      {"Last-Event-ID:\r\n", all},
      {"Last-Event-ID: 3\r\n", {}},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    StreamReader stream(s.port, header);
    const auto first = stream.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "quality");
    EXPECT_EQ(commandIDsUntilNextReport(stream, [&] { s.aggregator.Update({}, {}, {}); }), want);
  }
}

TEST(EventStream, WithoutCommandHistoryOnlyTheReportComesFirst) {
  ORVANE_REQUIRE_NETNS();
  Stack s({}, "127.0.0.1:0", false);
  s.history.Add(record("a"));
  auto bare = NewServer("127.0.0.1:0", &s.aggregator, &s.scheduler, nullptr, nullptr, nullptr);
  bare->Start();
  StreamReader stream(bare->Port());
  const auto first = stream.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "quality");
  EXPECT_EQ(first->id, 1);
  EXPECT_TRUE(commandIDsUntilNextReport(stream, [&] { s.aggregator.Update({}, {}, {}); }).empty());
}

TEST(EventStream, EveryStreamGetsEveryEventUnderItsOwnID) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  StreamReader a(s.port), b(s.port);
  ASSERT_TRUE(a.Next());
  ASSERT_TRUE(b.Next());
  std::int64_t lastA = 0, lastB = 0;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      s.aggregator.Update({}, {}, {});
    } else {
      s.history.Add(record(std::to_string(i)));
    }
    const auto fa = a.Next(), fb = b.Next();
    ASSERT_TRUE(fa);
    ASSERT_TRUE(fb);
    EXPECT_EQ(fa->event, i % 2 == 0 ? "quality" : "command");
    EXPECT_EQ(fa->event, fb->event);
    EXPECT_EQ(fa->data, fb->data);
    EXPECT_NE(fa->id, fb->id);
    EXPECT_GT(fa->id, lastA);
    EXPECT_GT(fb->id, lastB);
    lastA = fa->id;
    lastB = fb->id;
  }
}

TEST(EventStream, AStalledClientLosesOnlyItsOwnEvents) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  // Never read, with a tiny receive window: once the kernel's buffers are full its
  // connection stalls, and its queue fills.
  StreamReader stalled(s.port, "", "HTTP/1.1", 1024);
  ASSERT_EQ(stalled.Head().status, 200);
  StreamReader a(s.port), b(s.port);
  ASSERT_TRUE(a.Next());
  ASSERT_TRUE(b.Next());

  // Large records, so that the events outgrow what the kernel buffers for one socket.
  commands::CommandRecord big = record("c");
  big.Output = std::string(32 * 1024, 'x');
  constexpr int kEvents = 400;
  for (int i = 1; i <= kEvents; ++i) {
    s.history.Add(big);
    // Paced, so that only the stalled client can fall behind.
    for (StreamReader* r : {&a, &b}) {
      const auto f = r->Next();
      ASSERT_TRUE(f) << "event " << i << " missing";
      ASSERT_EQ(json::parse(f->data)["id"], i);
    }
  }

  // Once it reads, the stalled client gets what the connection held and the 16 that
  // waited in its queue, in order and without gaps; everything after was dropped for
  // it alone. Its stream is still live.
  std::vector<std::int64_t> got;
  while (auto f = stalled.Next(500ms)) {
    if (f->event == "command") got.push_back(json::parse(f->data)["id"].get<std::int64_t>());
  }
  ASSERT_GT(got.size(), StreamQueue::kCapacity);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kEvents));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<std::int64_t>(i + 1));
  s.history.Add(record("after"));
  const auto f = stalled.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(json::parse(f->data)["id"], kEvents + 1);
}

// The command records are for this machine's user: a stream for a Host that does not
// name this server (a page on another name that re-resolves here) reads the reports
// and never a command.
TEST(EventStream, CommandEventsOnlyForAHostThatNamesThisServer) {
  ORVANE_REQUIRE_NETNS();
  Stack s({}, "127.0.0.1:0", false);
  for (const char* c : {"a", "b"}) s.history.Add(record(c));
  s.Start();
  StreamReader own(s.port, "", "HTTP/1.1", 0, "localhost:" + std::to_string(s.port));
  StreamReader foreign(s.port, "", "HTTP/1.1", 0, "attacker.example:" + std::to_string(s.port));
  for (StreamReader* r : {&own, &foreign}) {
    const auto f = r->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->event, "quality");
  }
  const auto update = [&] { s.aggregator.Update({}, {}, {}); };
  EXPECT_EQ(commandIDsUntilNextReport(own, update), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(commandIDsUntilNextReport(foreign, [] {}).empty());

  // Once the live record has reached one stream, it was in every stream's queue.
  s.history.Add(record("c"));
  const auto live = own.Next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->event, "command");
  EXPECT_TRUE(commandIDsUntilNextReport(foreign, update).empty());
}

// A client that takes no byte while bytes wait for it is closed after the stall
// timeout, and its slot serves again; one that reads stays, however idle.
TEST(EventStream, AStreamWhoseClientTakesNothingIsClosed) {
  ORVANE_REQUIRE_NETNS();
  ServerLimits limits;
  limits.maxConnections = 2;
  limits.streamStallTimeout = 300ms;
  Stack s({}, "127.0.0.1:0", true, limits);
  StreamReader stalled(s.port, "", "HTTP/1.1", 1024);
  ASSERT_EQ(stalled.Head().status, 200);
  StreamReader reading(s.port);
  ASSERT_TRUE(reading.Next());

  // Events of 4 KiB (as large as a stream sends them), more than the kernel buffers
  // for one connection (its send buffer grows to 4 MiB).
  commands::CommandRecord big = record("c");
  big.Output = std::string(kStreamOutputBytes, 'x');
  for (int i = 1; i <= 2500; ++i) {
    s.history.Add(big);
    const auto f = reading.Next();
    ASSERT_TRUE(f) << "event " << i << " missing";
  }
  // Both slots are taken until the stalled stream is closed.
  EXPECT_TRUE(Eventually([&] {
    testing::RawConn c(s.port);
    c.Send("GET /api/quality HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.ReadToEnd(10s) && !testing::ParseReplies(c.Data()).empty();
  }, 20s));
  s.aggregator.Update({}, {}, {});
  const auto f = reading.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->event, "quality");
}

TEST(EventStream, HTTP10ClientsGetTheFramesWithoutChunks) {
  ORVANE_REQUIRE_NETNS();
  Stack s;
  StreamReader stream(s.port, "", "HTTP/1.0");
  const auto head = stream.Head();
  EXPECT_EQ(head.version, "HTTP/1.0");
  EXPECT_FALSE(head.headers.contains("Transfer-Encoding"));
  const auto f = stream.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "id: 1\nevent: quality\ndata: " + s.aggregator.GetReport().MarshalJSON() + "\n\n");
  s.aggregator.Update({}, {}, {});
  EXPECT_TRUE(stream.Next());
}

}  // namespace
}  // namespace orvane::api
