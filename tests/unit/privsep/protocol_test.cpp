#include "privsep/protocol.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::privsep {
namespace {

using Kind = ReadStep::Kind;

// Every message of `input` read in one go, as the parent's loop reads them; the last
// step is the one that ended the loop (End or Error).
struct Drained {
  std::vector<ipcMessage> messages;
  ReadStep last;
};

Drained drain(std::string input) {
  Drained d;
  for (;;) {
    ReadStep s = ReadMessage(input, true);
    if (s.kind != Kind::Message) {
      d.last = s;
      return d;
    }
    d.messages.push_back(s.message);
    input.erase(0, s.consumed);
  }
}

TEST(IpcProtocol, EncodedLinesReadBack) {
  const ipcMessage sent{"exec", "on-poor", "notify \"x\" <&> \xff caf\xc3\xa9"};
  const std::string line = EncodeMessage(sent);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per message";
  EXPECT_EQ(line.rfind(R"({"type":"exec","label":"on-poor","cmd":)", 0), 0u);

  const Drained d = drain(line + EncodeMessage({"exec", "on-recover", "b"}));
  ASSERT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.messages[0].Cmd, "notify \"x\" <&> \xef\xbf\xbd caf\xc3\xa9");  // invalid UTF-8 as U+FFFD
  EXPECT_EQ(d.messages[1].Label, "on-recover");
  EXPECT_EQ(d.last.kind, Kind::End);
}

TEST(IpcProtocol, ValuesSeparatedByAnyWhiteSpaceAndKeysInAnyCase) {
  const Drained d = drain(" {\"TYPE\":\"exec\",\"Label\":\"on-poor\",\"cmd\":\"a\",\"extra\":[1,{\"x\":2}]}\t\r\n"
                          "{\"type\":\"exec\"}{\"cmd\":null,\"label\":\"on-recover\"}null  ");
  ASSERT_EQ(d.messages.size(), 4u);
  EXPECT_EQ(d.messages[0].Type, "exec");
  EXPECT_EQ(d.messages[0].Label, "on-poor");
  EXPECT_EQ(d.messages[0].Cmd, "a");
  EXPECT_EQ(d.messages[1].Cmd, "");
  EXPECT_EQ(d.messages[2].Label, "on-recover");
  EXPECT_EQ(d.messages[3].Type, "");  // null: a message with every field empty
  EXPECT_EQ(d.last.kind, Kind::End);
}

TEST(IpcProtocol, PartialValuesWaitForMoreUntilTheInputEnds) {
  const std::string line = EncodeMessage({"exec", "on-poor", "a"});
  for (std::size_t cut = 0; cut < line.size() - 1; ++cut) {
    const std::string part = line.substr(0, cut);
    const ReadStep more = ReadMessage(part, false);
    EXPECT_EQ(more.kind, Kind::NeedMore) << cut;
    const ReadStep ended = ReadMessage(part, true);
    EXPECT_EQ(ended.kind, cut == 0 ? Kind::End : Kind::Error) << cut;
  }
  // A number at the end of what arrived may still go on.
  EXPECT_EQ(ReadMessage("12", false).kind, Kind::NeedMore);
  EXPECT_EQ(ReadMessage("12", true).kind, Kind::Error);
}

// Anything that is not a message ends the reading with an error; nothing is taken
// from it.
TEST(IpcProtocol, MalformedOrOversizedInputIsAnError) {
  const struct {
    const char* name;
    std::string input;
    std::string error;  // a part of the error text
  } cases[] = {
      {"not JSON", "exec on-poor x\n", "invalid JSON"},
      {"a string", "\"exec\"", "cannot unmarshal string"},
      {"an array", "[\"exec\"]", "cannot unmarshal array"},
      {"a number member", R"({"type":"exec","label":"on-poor","cmd":5})", "cannot unmarshal number into message.cmd"},
      {"an object member", R"({"type":{"a":1}})", "cannot unmarshal object into message.type"},
      {"a stray bracket", "}", "invalid JSON"},
      {"broken escape", R"({"cmd":"\x"})", "invalid JSON"},
      {"raw invalid UTF-8", "{\"cmd\":\"\xff\"}", "invalid JSON"},
      {"deep nesting", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", "nested deeper than 32"},
      {"huge value", "{\"cmd\":\"" + std::string(70000, 'a') + "\"}", "too large"},
      {"huge number", std::string(70000, '1'), "too large"},
  };
  for (const auto& c : cases) {
    const ReadStep s = ReadMessage(c.input, true);
    EXPECT_EQ(s.kind, Kind::Error) << c.name;
    EXPECT_NE(s.error.find(c.error), std::string::npos) << c.name << ": " << s.error;
  }
  // Within the limits, a deep unknown member is still read past.
  const std::string nested = "{\"x\":" + std::string(31, '[') + std::string(31, ']') + ",\"cmd\":\"a\"}";
  EXPECT_EQ(ReadMessage(nested, true).kind, Kind::Message);
}

// Only the parent's own two commands, under their own labels, are ever run.
TEST(IpcProtocol, OnlyTheParentsOwnCommandsAreRun) {
  const struct {
    ipcMessage m;
    bool run;
  } cases[] = {
      {{"exec", "on-poor", "P"}, true},
      {{"exec", "on-recover", "R"}, true},
      {{"exec", "on-poor", "R"}, false},       // the other label's command
      {{"exec", "on-recover", "P"}, false},
      {{"exec", "on-poor", "P "}, false},      // not exactly the same text
      {{"exec", "on-other", "P"}, false},
      {{"EXEC", "on-poor", "P"}, false},       // values are compared exactly
      {{"run", "on-poor", "P"}, false},
      {{"exec", "ON-POOR", "P"}, false},
      {{"", "", ""}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOwnCommand(c.m, "P", "R"), c.run) << c.m.Type << " " << c.m.Label << " " << c.m.Cmd;
  }
  // An empty command is never run, even when the parent's own is empty too.
  EXPECT_FALSE(IsOwnCommand({"exec", "on-poor", ""}, "", "R"));
}

// What the parent's reading loop makes of `bytes` sent by a child that then closes
// its end: the requests it runs, and how the reading ended. The bytes go through a
// real pipe, written by another thread in pieces of `piece` bytes.
struct Served {
  std::vector<std::string> runs;  // "label cmd"
  ReadEnd end;
};

Served serve(const std::string& bytes, std::size_t piece = 4096) {
  std::signal(SIGPIPE, SIG_IGN);  // as in the program: a closed reader is an error, not an end
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread child([&, w = fds[1]] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::string_view chunk = std::string_view(bytes).substr(at, piece);
      if (::write(w, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(w);
  });
  Served s;
  s.end = ServeRequests(fds[0], "P", "R", [&](const ipcMessage& m) { s.runs.push_back(m.Label + " " + m.Cmd); });
  ::close(fds[0]);  // a writer still blocked (reading stopped early) gets EPIPE
  child.join();
  return s;
}

TEST(IpcServe, ForgedRequestsRunNothingButTheParentsOwnCommands) {
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += EncodeMessage({"exec", "on-poor", "rm -rf /"});
  flood += EncodeMessage({"exec", "on-recover", "R"});
  const std::string bomb = "{\"cmd\":\"" + std::string(200 * 1024, 'x') + "\"}";
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> runs;
    std::string error;  // empty: the input ended normally
  } cases[] = {
      {"own commands, split in one-byte writes", EncodeMessage({"exec", "on-poor", "P"}) + "\n\n " +
                                                     EncodeMessage({"exec", "on-recover", "R"}),
       {"on-poor P", "on-recover R"}, ""},
      {"other types, labels, commands, empty and unknown members",
       EncodeMessage({"run", "on-poor", "P"}) + EncodeMessage({"exec", "on-poor", "R"}) +
           EncodeMessage({"exec", "on-other", "P"}) + EncodeMessage({"exec", "on-poor", ""}) +
           R"({"type":"exec","label":"on-poor","cmd":"P","uid":0} null {})",
       {"on-poor P"}, ""},
      {"many messages at once", flood, {"on-recover R"}, ""},
      {"malformed JSON after a good one", EncodeMessage({"exec", "on-poor", "P"}) + "{\"type\":exec}",
       {"on-poor P"}, "invalid JSON in message"},
      {"invalid UTF-8", "{\"type\":\"exec\",\"label\":\"on-poor\",\"cmd\":\"P\xff\"}", {}, "invalid JSON in message"},
      {"a huge value", bomb, {}, "message too large"},
      {"deep nesting", std::string(100000, '['), {}, "message nested deeper than 32 levels"},
      {"a value that is not an object", "[\"exec\",\"on-poor\",\"P\"]", {}, "json: cannot unmarshal array into a message"},
      {"cut off by the end", R"({"type":"exec","label":"on-poor","cmd":"P")", {}, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    const Served s = serve(c.bytes, std::string_view(c.name).find("one-byte") != std::string_view::npos ? 1 : 4096);
    EXPECT_EQ(s.runs, c.runs) << c.name;
    EXPECT_EQ(s.end.eof, c.error.empty()) << c.name;
    EXPECT_EQ(s.end.error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace orvane::privsep
