// The reader of the pipe from a tray child, as the root parent runs it: the input is
// everything the child sent, read in pieces whose sizes come from the input's first
// byte. The reader always makes progress or stops, never consumes more than it was
// given, reads the same messages whatever the pieces, and every message it returns
// written back by the child's encoder reads back as the same message.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "privsep/protocol.hpp"

namespace privsep = orvane::privsep;
using Kind = privsep::ReadStep::Kind;

namespace {

bool same(const privsep::ipcMessage& a, const privsep::ipcMessage& b) {
  return a.Type == b.Type && a.Label == b.Label && a.Cmd == b.Cmd;
}

struct Outcome {
  std::vector<privsep::ipcMessage> messages;
  bool error = false;
};

// Reads `stream` as the parent does: `chunk` more bytes at a time into one reader,
// which keeps its place between pieces, until an error or the end.
Outcome readAll(std::string_view stream, std::size_t chunk) {
  Outcome out;
  privsep::MessageReader reader;
  std::size_t arrived = 0, consumed = 0;
  bool ended = false;
  // Each step either consumes bytes, lets more arrive, or ends the loop.
  for (std::size_t steps = 0; steps <= 2 * stream.size() + 2; ++steps) {
    const privsep::ReadStep step = reader.Next();
    FUZZ_CHECK(consumed + step.consumed <= arrived);
    consumed += step.consumed;
    switch (step.kind) {
      case Kind::Message:
        FUZZ_CHECK(step.consumed > 0);
        out.messages.push_back(step.message);
        break;
      case Kind::NeedMore: {
        FUZZ_CHECK_MSG(!ended, "more asked for after the end");
        const std::string_view piece = stream.substr(arrived, chunk);
        arrived += piece.size();
        reader.Append(piece);
        if (arrived == stream.size()) {
          reader.End();
          ended = true;
        }
        break;
      }
      case Kind::End:
        FUZZ_CHECK(ended);
        return out;
      case Kind::Error:
        FUZZ_CHECK(!step.error.empty());
        out.error = true;
        return out;
    }
  }
  FUZZ_CHECK_MSG(false, "the reader made no progress");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = readAll(stream, stream.size() + 1);
  const Outcome pieces = readAll(stream, chunk);
  // Pieces may only change where an error is noticed, never what was read before it.
  if (!whole.error && !pieces.error) {
    FUZZ_CHECK(whole.messages.size() == pieces.messages.size());
  }
  const std::size_t common = std::min(whole.messages.size(), pieces.messages.size());
  for (std::size_t i = 0; i < common; ++i) FUZZ_CHECK(same(whole.messages[i], pieces.messages[i]));

  for (const auto& m : whole.messages) {
    const std::string line = privsep::EncodeMessage(m);
    FUZZ_CHECK(line.ends_with('\n'));
    const privsep::ReadStep back = privsep::ReadMessage(line, true);
    if (line.size() - 1 > privsep::kMaxMessageBytes) {
      // The encoder escapes more than a sender must ("<" as \u003c): a message read
      // near the limit may not fit once written back.
      FUZZ_CHECK(back.kind == Kind::Error);
      continue;
    }
    FUZZ_CHECK_MSG(back.kind == Kind::Message, line + " -> " + back.error);
    FUZZ_CHECK(back.consumed == line.size() - 1);
    FUZZ_CHECK_MSG(same(back.message, m), line);
  }
  return 0;
}
