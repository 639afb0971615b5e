#pragma once
// The pipe between a tray child and its root parent: one JSON object per request,
// {"type":"exec","label":"on-poor","cmd":"..."} and a line feed, written in one write.
// The reader is a pure function over the bytes received so far, so that everything a
// child (or anything that took its place) can send is checked without a pipe.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::privsep {

struct ipcMessage {
  std::string Type;   // "type": "exec"
  std::string Label;  // "label": "on-poor" or "on-recover"
  std::string Cmd;    // "cmd": the command text
};

// The line a child writes: the three members in this order, then a line feed.
std::string EncodeMessage(const ipcMessage& m);

// The largest message the reader takes, and the deepest nesting of arrays and
// objects inside it; more ends the reading as an error.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr int kMaxMessageNesting = 32;

// One step of reading the stream of JSON values separated by white space.
struct ReadStep {
  enum class Kind {
    Message,   // `message` holds the next value, `consumed` bytes of the input were used
    NeedMore,  // the next value is not complete yet: read more and call again
    End,       // only white space is left and the input has ended
    Error,     // the input cannot be read on: `error` says why
  };
  Kind kind = Kind::NeedMore;
  ipcMessage message;
  std::size_t consumed = 0;
  std::string error;
};

// Reads the stream of values as its bytes arrive. Each byte is scanned once, however
// small the pieces it comes in, and at most about kMaxMessageBytes plus one piece is
// held. Keys are matched without regard to letter case, members it does not know are
// ignored, and a null leaves the fields empty. A value that is not an object (or
// null), a member of the wrong type, malformed JSON, a value cut off by the end of the
// input, and a value beyond the limits above are errors; after one, the reader only
// repeats it.
class MessageReader {
 public:
  // Adds the next bytes received.
  void Append(std::string_view bytes);
  // Says that no more bytes will come.
  void End() { ended_ = true; }
  // The next step; `consumed` counts the bytes used since the previous step.
  ReadStep Next();

 private:
  ReadStep fail(std::string error);

  std::string pending_;       // bytes received and not yet consumed, from `base_` on
  std::size_t base_ = 0;      // where the unconsumed bytes begin in `pending_`
  std::size_t pos_ = 0;       // the next byte to scan
  bool ended_ = false;
  // The value being scanned, which begins at `base_` once `inValue_` is set.
  bool inValue_ = false;
  bool scalar_ = false;       // a literal or number: it ends at the next delimiter
  bool inString_ = false;
  bool escaped_ = false;      // the previous byte was a backslash inside a string
  int depth_ = 0;
  std::string error_;
};

// The first step of a MessageReader given `input` at once; `ended` says that no more
// will come. `consumed` counts from the start of `input`.
ReadStep ReadMessage(std::string_view input, bool ended);

// Why `cmd` cannot reach the parent unchanged in a request under `label`: not valid
// UTF-8 (the encoder would replace bytes), or a request beyond kMaxMessageBytes.
// Empty when it can.
std::string WhyNotCarried(std::string_view label, std::string_view cmd);

// True when `m` asks for one of the parent's own commands: type "exec", a non-empty
// command, and the label's command equal to `onPoor` ("on-poor") or `onRecover`
// ("on-recover"). Nothing else is ever run.
bool IsOwnCommand(const ipcMessage& m, std::string_view onPoor, std::string_view onRecover);


// How the reading of a child's requests ended.
struct ReadEnd {
  bool eof = false;   // the child closed its end (or ended): no error
  std::string error;  // otherwise why the reading stopped
};

// Reads requests from `fd` until its end or the first error (a failed read, malformed
// JSON, a value beyond the limits) and hands each one for which IsOwnCommand holds to
// `run`, on the calling thread; every other request is passed over in silence.
// Memory stays within about kMaxMessageBytes, whatever the child sends.
ReadEnd ServeRequests(int fd, std::string_view onPoor, std::string_view onRecover,
                      const std::function<void(const ipcMessage&)>& run);

}  // namespace orvane::privsep
