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

// The reader keeps its place between pieces: whatever the piece sizes, including
// splits inside escapes, strings, nesting and numbers, it reads what it reads whole.
TEST(IpcReader, PiecesOfAnySizeReadAsTheWhole) {
  const std::string stream = EncodeMessage({"exec", "on-poor", "say \"a\\b\" [x] {y}"}) + " 12 " +
                             R"({"x":[[{"a":"]}\""}]],"cmd":"c"})" + "\n" + EncodeMessage({"exec", "on-recover", "R"});
  auto readAll = [&](std::size_t piece) {
    MessageReader r;
    std::vector<std::string> got;
    std::size_t at = 0;
    for (;;) {
      const ReadStep s = r.Next();
      if (s.kind == Kind::Message) {
        got.push_back(s.message.Label + "|" + s.message.Cmd);
      } else if (s.kind == Kind::NeedMore) {
        EXPECT_LE(at, stream.size());
        if (at >= stream.size()) {
          r.End();
        } else {
          r.Append(std::string_view(stream).substr(at, piece));
          at += piece;
        }
      } else {
        EXPECT_EQ(s.kind, Kind::Error) << piece;  // "12" is no object
        got.push_back("error: " + s.error);
        if (s.kind == Kind::End) got.pop_back();
        return got;
      }
    }
  };
  const std::vector<std::string> whole = readAll(stream.size());
  ASSERT_EQ(whole, (std::vector<std::string>{"on-poor|say \"a\\b\" [x] {y}",
                                             "error: json: cannot unmarshal number into a message"}));
  for (std::size_t piece : {1, 2, 3, 7, 64}) EXPECT_EQ(readAll(piece), whole) << piece;

  // Without the number, every message comes through, in any pieces.
  const std::string clean = EncodeMessage({"exec", "on-poor", "\\\""}) + R"({"x":"\\"}{"cmd":"}"})";
  for (std::size_t piece : {1, 2, 5}) {
    MessageReader r;
    std::vector<std::string> cmds;
    for (std::size_t at = 0; at < clean.size(); at += piece) {
      r.Append(std::string_view(clean).substr(at, piece));
      for (ReadStep s = r.Next(); s.kind == Kind::Message; s = r.Next()) cmds.push_back(s.message.Cmd);
    }
    r.End();
    EXPECT_EQ(r.Next().kind, Kind::End) << piece;
    EXPECT_EQ(cmds, (std::vector<std::string>{"\\\"", "", "}"})) << piece;
  }
}

// A value that grows past the limit one byte at a time is refused once it gets
// there, and the reader then only repeats the error.
TEST(IpcReader, AValueSentAByteAtATimeStopsAtTheLimit) {
  MessageReader r;
  r.Append("{\"cmd\":\"");
  std::size_t sent = 8;
  ReadStep s = r.Next();
  while (s.kind == Kind::NeedMore && sent < 2 * kMaxMessageBytes) {
    r.Append("a");
    ++sent;
    s = r.Next();
  }
  EXPECT_EQ(s.kind, Kind::Error);
  EXPECT_EQ(s.error, "message too large");
  EXPECT_EQ(sent, kMaxMessageBytes);
  r.Append("\"}");
  EXPECT_EQ(r.Next().error, "message too large");
}

// A command the child would hand back changed (its encoder replaces invalid UTF-8)
// or in a request too large to read is named before anything starts.
TEST(IpcProtocol, CommandsThatCannotComeBackUnchangedAreNamed) {
  EXPECT_EQ(WhyNotCarried("on-poor", ""), "");
  EXPECT_EQ(WhyNotCarried("on-poor", "notify-send \"down <&>\" caf\xc3\xa9"), "");
  EXPECT_EQ(WhyNotCarried("on-poor", "echo \xff"), "it is not valid UTF-8");
  EXPECT_EQ(WhyNotCarried("on-recover", "echo \xc3"), "it is not valid UTF-8");
  const std::string fits(kMaxMessageBytes - EncodeMessage({"exec", "on-poor", ""}).size() + 1, 'a');
  EXPECT_EQ(WhyNotCarried("on-poor", fits), "");
  EXPECT_NE(WhyNotCarried("on-poor", fits + "a").find("more than the 65536"), std::string::npos);
  // "<" is written as \u003c: six bytes in the request for one in the command.
  EXPECT_NE(WhyNotCarried("on-poor", std::string(kMaxMessageBytes / 6 + 1, '<')).find("more than"), std::string::npos);
}

}  // namespace
}  // namespace orvane::privsep
