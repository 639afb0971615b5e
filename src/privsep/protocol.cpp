/*
 * Requests travel as one JSON object per line: EncodeMessage writes them, and MessageReader finds
 * where each value ends by tracking nesting, strings and escapes byte by byte, then hands only
 * that slice to decode, which parses it with nlohmann::json into an ipcMessage. The scan position
 * survives between Next calls, so a value split over many reads is resumed, not rescanned.
 * ServeRequests drives the reader from a descriptor and filters with IsOwnCommand.
 */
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

namespace {

// The message in `text`, one whole JSON value.
ReadStep decode(std::string_view text) {
  // Parsing without exceptions turns malformed text into a discarded value, reported as an error
  // rather than thrown.
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return failure("invalid JSON in message");
  ReadStep s;
  s.kind = ReadStep::Kind::Message;
  if (doc.is_null()) return s;
  if (!doc.is_object()) return failure("json: cannot unmarshal " + kindName(doc) + " into a message");
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    if (util::EqualFold(key, "type")) field = &s.message.Type;
    else if (util::EqualFold(key, "label")) field = &s.message.Label;
    else if (util::EqualFold(key, "cmd")) field = &s.message.Cmd;
    // Unknown members and null members are skipped; a key matching case-insensitively, such as
    // "CMD", fills the same field.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return failure("json: cannot unmarshal " + kindName(value) + " into message." + key);
    *field = value.get<std::string>();
  }
  return s;
}

bool isDelimiter(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"';
}

}  // namespace

void MessageReader::Append(std::string_view bytes) {
  if (!error_.empty() || bytes.empty()) return;
  // Consumed bytes are dropped only here, once per piece, so each byte moves at most once.
  if (base_ > 0) {
    pending_.erase(0, base_);
    pos_ -= base_;
    base_ = 0;
  }
  pending_.append(bytes);
}

ReadStep MessageReader::fail(std::string error) {
  error_ = std::move(error);
  pending_.clear();
  base_ = pos_ = 0;
  return failure(error_);
}

ReadStep MessageReader::Next() {
  if (!error_.empty()) return failure(error_);
  // `consumed` is measured from here, so white space skipped before a value counts toward it.
  const std::size_t stepStart = base_;
  if (!inValue_) {
    while (pos_ < pending_.size() && isSpace(pending_[pos_])) ++pos_;
    base_ = pos_;
    if (pos_ == pending_.size()) {
      ReadStep s;
      s.kind = ended_ ? ReadStep::Kind::End : ReadStep::Kind::NeedMore;
      s.consumed = base_ - stepStart;
      return s;
    }
    const char first = pending_[pos_];
    inValue_ = true;
    scalar_ = first != '{' && first != '[' && first != '"';
    inString_ = escaped_ = false;
    depth_ = 0;
    // A stray delimiter is a value of its own, which the parser then refuses.
    if (scalar_ && isDelimiter(first)) ++pos_;
  }

  // The scan never goes more than kMaxMessageBytes past the value's start, which bounds how much
  // of pending_ one value can hold.
  const std::size_t limit = std::min(pending_.size(), base_ + kMaxMessageBytes);
  bool complete = scalar_ && pos_ > base_ && isDelimiter(pending_[base_]);
  for (; !complete && pos_ < limit; ++pos_) {
    const char c = pending_[pos_];
    if (scalar_) {
      if (isDelimiter(c)) break;
    } else if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
        complete = depth_ == 0;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '[' || c == '{') {
      if (++depth_ > kMaxMessageNesting) {
        return fail(fmt::format("message nested deeper than {} levels", kMaxMessageNesting));
      }
    } else if (c == ']' || c == '}') {
      complete = --depth_ == 0;
    }
  }
  // The loop ends short of limit only by the break at a delimiter, so a number such as 42 followed
  // by a space counts as whole.
  if (scalar_ && pos_ < limit) complete = true;  // stopped at its delimiter
  if (!complete) {
    // A value that used the whole limit without ending, e.g. 65536 bytes of an unclosed object, is
    // too large.
    if (pos_ - base_ == kMaxMessageBytes) return fail("message too large");
    // Without the end of input, the value state is kept and the scan resumes at pos_ on the next
    // call; `consumed` covers only skipped white space.
    if (!ended_) {
      ReadStep s;
      s.consumed = base_ - stepStart;
      return s;
    }
    // An object, array or string cut off by the end of input is refused.
    if (!scalar_) return fail("unexpected end of JSON input");
    // A literal or number ends where the input does.
  }

  ReadStep s = decode(std::string_view(pending_).substr(base_, pos_ - base_));
  if (s.kind == ReadStep::Kind::Error) return fail(s.error);
  inValue_ = false;
  base_ = pos_;
  s.consumed = base_ - stepStart;
  return s;
}

ReadStep ReadMessage(std::string_view input, bool ended) {
  MessageReader reader;
  reader.Append(input);
  if (ended) reader.End();
  return reader.Next();
}

std::string WhyNotCarried(std::string_view label, std::string_view cmd) {
  const std::string line = EncodeMessage({"exec", std::string(label), std::string(cmd)});
  // The trailing line feed does not count toward the limit.
  if (line.size() - 1 > kMaxMessageBytes) {
    return fmt::format("its request would take {} bytes, more than the {} a request may", line.size() - 1,
                       kMaxMessageBytes);
  }
  // Decoding the encoded line must give back the exact command text; any difference is reported as
  // invalid UTF-8.
  const ReadStep back = ReadMessage(line, true);
  if (back.kind != ReadStep::Kind::Message || back.message.Cmd != cmd) return "it is not valid UTF-8";
  return {};
}

bool IsOwnCommand(const ipcMessage& m, std::string_view onPoor, std::string_view onRecover) {
  if (m.Type != "exec" || m.Cmd.empty()) return false;
  return (m.Label == "on-poor" && m.Cmd == onPoor) || (m.Label == "on-recover" && m.Cmd == onRecover);
}


ReadEnd ServeRequests(int fd, std::string_view onPoor, std::string_view onRecover,
                      const std::function<void(const ipcMessage&)>& run) {
  MessageReader reader;
  char chunk[4096];
  for (;;) {
    // Take every whole value already received before reading again.
    for (;;) {
      const ReadStep step = reader.Next();
      if (step.kind == ReadStep::Kind::Error) return {false, step.error};
      if (step.kind == ReadStep::Kind::End) return {true, {}};
      if (step.kind == ReadStep::Kind::NeedMore) break;
      // Requests failing IsOwnCommand are dropped without a word.
      if (IsOwnCommand(step.message, onPoor, onRecover)) run(step.message);
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return {false, util::PathError("read", "ipc-read", errno).Message()};
    }
    // At end of file the empty append is a no-op; marking the end lets Next finish a trailing
    // literal or report End or a cut-off value.
    if (n == 0) reader.End();
    reader.Append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

}  // namespace orvane::privsep
