#pragma once
// The event stream's shared state: one bounded queue per open stream, the set of
// them, the one event id counter, and the text of an event frame. An event is encoded
// once and its bytes shared by every stream that sends it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "commands/command_history.hpp"
#include "quality/report.hpp"

namespace orvane::api {

// A report ("quality") or a command record ("command") before it is encoded.
using StreamMessage = std::variant<quality::QualityReport, commands::CommandRecord>;

// One event as every stream sends it: its name and its data, encoded once.
struct StreamEvent {
  std::string_view event;                   // "quality" or "command" (static text)
  std::shared_ptr<const std::string> data;  // compact JSON, one line, never empty
};

// The largest command output that a stream event carries: the rest is counted in a
// line "[N bytes of output left out]" (/api/commands has it all).
inline constexpr std::size_t kStreamOutputBytes = 4 * 1024;

// `message` as an event; none when it cannot be encoded (a report with a NaN score).
// A command record's output is cut to kStreamOutputBytes.
std::optional<StreamEvent> EncodeEvent(const StreamMessage& message);

// The events waiting for one open stream, first in, first out.
class StreamQueue {
 public:
  static constexpr std::size_t kCapacity = 16;

  // `onReady` is called, outside the queue's lock and on the putting task, when a
  // message arrives while the consumer has nothing left to take; it must not block
  // (the server posts a wake-up to the stream's connection).
  explicit StreamQueue(std::function<void()> onReady);

  // Never waits: false when kCapacity events already wait (the event is dropped).
  bool Put(const StreamEvent& event);
  // The oldest event; none when the queue is empty, which re-arms onReady.
  std::optional<StreamEvent> Take();

 private:
  // Guards events_ and wakeArmed_.
  std::mutex mu_;
  std::deque<StreamEvent> events_;
  bool wakeArmed_ = true;
  const std::function<void()> onReady_;
};

class StreamHub {
 public:
  void addSSEClient(const std::shared_ptr<StreamQueue>& queue);
  void removeSSEClient(const std::shared_ptr<StreamQueue>& queue);

  // Encodes `data` once and puts the event into every open stream's queue without
  // waiting; a full queue drops it for that stream alone. `event` must be "quality"
  // with a report or "command" with a record; anything else, and a report that
  // cannot be encoded, is ignored. Safe from any task.
  void broadcastSSE(std::string_view event, const StreamMessage& data);
  // The same for an event already encoded.
  void broadcast(const StreamEvent& event);

  // The next event id: 1 for the first call, unique across streams and kinds.
  std::int64_t nextEventID() { return eventSeq_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::size_t clientCount() const;

 private:
  std::atomic<std::int64_t> eventSeq_{0};
  // Guards sseClients_: shared by broadcasts, exclusive to add or remove.
  mutable std::shared_mutex sseMu_;
  std::unordered_set<std::shared_ptr<StreamQueue>> sseClients_;
};

// "id: <id>\nevent: <event>\ndata: <data>\n\n".
std::string EventFrame(std::int64_t id, std::string_view event, std::string_view data);
// The frame of `message` with its compact JSON as data; empty, with no frame at all,
// when the message cannot be encoded (a report with a NaN score).
std::string MessageFrame(std::int64_t id, const StreamMessage& message);

}  // namespace orvane::api
