#include "privsep/protocol.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/file.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvane::privsep {

namespace {

using json = nlohmann::json;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

ReadStep failure(std::string error) {
  ReadStep s;
  s.kind = ReadStep::Kind::Error;
  s.error = std::move(error);
  return s;
}

// Where the value starting at `text[0]` ends (one past its last byte); 0 when the
// text holds only its beginning. Errors for nesting and size beyond the limits.
struct Extent {
  std::size_t end = 0;
  std::string error;
};

Extent valueExtent(std::string_view text, bool ended) {
  const std::size_t limit = std::min(text.size(), kMaxMessageBytes);
  const util::JsonExtent e = util::ScanJsonValue(text.substr(0, limit), kMaxMessageNesting);
  if (e.state == util::JsonExtent::State::TooDeep) {
    return {0, fmt::format("message nested deeper than {} levels", kMaxMessageNesting)};
  }
  if (e.state == util::JsonExtent::State::Complete) return {e.end, {}};
  if (limit == kMaxMessageBytes) return {0, "message too large"};
  if (!ended) return {};  // a number, too, may go on in the next read
  // A literal or number ends where the input does; anything else was cut off.
  if (text[0] != '{' && text[0] != '[' && text[0] != '"') return {text.size(), {}};
  return {0, "unexpected end of JSON input"};
}

// The kind of a JSON value, as error texts name it.
std::string kindName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

}  // namespace

std::string EncodeMessage(const ipcMessage& m) {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("type").String(m.Type);
  w.Key("label").String(m.Label);
  w.Key("cmd").String(m.Cmd);
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

ReadStep ReadMessage(std::string_view input, bool ended) {
  std::size_t start = 0;
  while (start < input.size() && isSpace(input[start])) ++start;
  if (start == input.size()) {
    ReadStep s;
    s.kind = ended ? ReadStep::Kind::End : ReadStep::Kind::NeedMore;
    s.consumed = start;
    return s;
  }
  const Extent extent = valueExtent(input.substr(start), ended);
  if (!extent.error.empty()) return failure(extent.error);
  if (extent.end == 0) return ReadStep{};

  const std::string_view text = input.substr(start, extent.end);
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return failure("invalid JSON in message");

  ReadStep s;
  s.kind = ReadStep::Kind::Message;
  s.consumed = start + extent.end;
  if (doc.is_null()) return s;
  if (!doc.is_object()) return failure("json: cannot unmarshal " + kindName(doc) + " into a message");
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (util::EqualFold(key, "type")) field = &s.message.Type;
    else if (util::EqualFold(key, "label")) field = &s.message.Label;
    else if (util::EqualFold(key, "cmd")) field = &s.message.Cmd;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return failure("json: cannot unmarshal " + kindName(value) + " into message." + key);
    *field = value.get<std::string>();
  }
  return s;
}

bool IsOwnCommand(const ipcMessage& m, std::string_view onPoor, std::string_view onRecover) {
  if (m.Type != "exec" || m.Cmd.empty()) return false;
  return (m.Label == "on-poor" && m.Cmd == onPoor) || (m.Label == "on-recover" && m.Cmd == onRecover);
}


ReadEnd ServeRequests(int fd, std::string_view onPoor, std::string_view onRecover,
                      const std::function<void(const ipcMessage&)>& run) {
  std::string pending;
  char chunk[4096];
  bool ended = false;
  for (;;) {
    // Take every whole value already received before reading again.
    for (;;) {
      const ReadStep step = ReadMessage(pending, ended);
      if (step.kind == ReadStep::Kind::Error) return {false, step.error};
      if (step.kind == ReadStep::Kind::End) return {true, {}};
      pending.erase(0, step.consumed);
      if (step.kind == ReadStep::Kind::NeedMore) break;
      if (IsOwnCommand(step.message, onPoor, onRecover)) run(step.message);
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {false, util::PathError("read", "ipc-read", errno).Message()};
    }
    if (n == 0) ended = true;
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace orvane::privsep
