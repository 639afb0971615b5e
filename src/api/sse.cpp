/*
 * Implements the per-stream event queues, the hub that fans events out to them, and the encoding
 * of a message into a frame's data. Put may come from any thread; it calls onReady only when the
 * consumer last found the queue empty, so a burst of puts gives one wake-up rather than one per
 * event, and Take arms that wake-up again when it comes back empty. The hub keeps the queues in a
 * set under a shared mutex that broadcasts share and add or remove take alone.
 */
#include "api/sse.hpp"

#include <fmt/format.h>

namespace orvane::api {

StreamQueue::StreamQueue(std::function<void()> onReady) : onReady_(std::move(onReady)) {}

bool StreamQueue::Put(const StreamEvent& event) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the event before touching wakeArmed_, so no wake-up is spent on it.
    if (events_.size() >= kCapacity) return false;
    events_.push_back(event);
    // Reading and clearing the flag in one step under the lock lets only one of several concurrent
    // puts call onReady.
    wake = std::exchange(wakeArmed_, false);
  }
  if (wake && onReady_) onReady_();
  return true;
}

std::optional<StreamEvent> StreamQueue::Take() {
  std::lock_guard lock(mu_);
  if (events_.empty()) {
    // Armed under the same lock Put takes, so an event put just after this empty check still wakes
    // the consumer.
    wakeArmed_ = true;
    return std::nullopt;
  }
  StreamEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void StreamHub::addSSEClient(const std::shared_ptr<StreamQueue>& queue) {
  std::unique_lock lock(sseMu_);
  sseClients_.insert(queue);
}

void StreamHub::removeSSEClient(const std::shared_ptr<StreamQueue>& queue) {
  std::unique_lock lock(sseMu_);
  sseClients_.erase(queue);
}

void StreamHub::broadcastSSE(std::string_view event, const StreamMessage& data) {
  const bool known = (event == "quality" && std::holds_alternative<quality::QualityReport>(data)) ||
                     (event == "command" && std::holds_alternative<commands::CommandRecord>(data));
  // A name that does not match the message's kind is dropped without a word.
  if (!known) return;
  if (auto encoded = EncodeEvent(data)) broadcast(*encoded);
}

void StreamHub::broadcast(const StreamEvent& event) {
  std::shared_lock lock(sseMu_);
  // Put's result is ignored: a full queue loses the event for that stream only. onReady callbacks
  // run while the hub's lock is held shared.
  for (const auto& queue : sseClients_) queue->Put(event);
}

std::size_t StreamHub::clientCount() const {
  std::shared_lock lock(sseMu_);
  return sseClients_.size();
}

std::string EventFrame(std::int64_t id, std::string_view event, std::string_view data) {
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", id, event, data);
}

std::optional<StreamEvent> EncodeEvent(const StreamMessage& message) {
  if (const auto* report = std::get_if<quality::QualityReport>(&message)) {
    std::string data = report->MarshalJSON();
    if (data.empty()) return std::nullopt;
    return StreamEvent{"quality", std::make_shared<const std::string>(std::move(data))};
  }
  const auto& record = std::get<commands::CommandRecord>(message);
  std::string data;
  // Output of exactly kStreamOutputBytes passes whole. For 5000 bytes whose byte 4096 and 4095 are
  // UTF-8 continuation bytes, keep falls from 4096 to 4094, 906 bytes are counted as dropped and
  // the notice line is appended after a newline.
  if (record.Output.size() <= kStreamOutputBytes) {
    data = record.MarshalJSON();
  } else {
    commands::CommandRecord cut = record;
    std::size_t keep = kStreamOutputBytes;
    // Cut before the character that does not fit, not inside it.
    while (keep > 0 && (static_cast<unsigned char>(cut.Output[keep]) & 0xC0) == 0x80) --keep;
    const std::size_t dropped = cut.Output.size() - keep;
    cut.Output.resize(keep);
    if (!cut.Output.empty() && cut.Output.back() != '\n') cut.Output += '\n';
    cut.Output += fmt::format("[{} bytes of output left out]\n", dropped);
    data = cut.MarshalJSON();
  }
  if (data.empty()) return std::nullopt;
  return StreamEvent{"command", std::make_shared<const std::string>(std::move(data))};
}

// Unlike EncodeEvent, this does not cut a command's output.
std::string MessageFrame(std::int64_t id, const StreamMessage& message) {
  const auto* report = std::get_if<quality::QualityReport>(&message);
  const std::string data =
      report != nullptr ? report->MarshalJSON() : std::get<commands::CommandRecord>(message).MarshalJSON();
  if (data.empty()) return std::string();
  return EventFrame(id, report != nullptr ? "quality" : "command", data);
}

}  // namespace orvane::api
