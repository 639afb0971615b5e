#include "api/sse.hpp"

#include <fmt/format.h>

namespace orvane::api {

StreamQueue::StreamQueue(std::function<void()> onReady) : onReady_(std::move(onReady)) {}

bool StreamQueue::Put(const StreamMessage& message) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (messages_.size() >= kCapacity) return false;
    messages_.push_back(message);
    wake = std::exchange(wakeArmed_, false);
  }
  if (wake && onReady_) onReady_();
  return true;
}

std::optional<StreamMessage> StreamQueue::Take() {
  std::lock_guard lock(mu_);
  if (messages_.empty()) {
    wakeArmed_ = true;
    return std::nullopt;
  }
  StreamMessage m = std::move(messages_.front());
  messages_.pop_front();
  return m;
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
  if (!known) return;
  std::shared_lock lock(sseMu_);
  for (const auto& queue : sseClients_) queue->Put(data);
}

std::size_t StreamHub::clientCount() const {
  std::shared_lock lock(sseMu_);
  return sseClients_.size();
}

std::string EventFrame(std::int64_t id, std::string_view event, std::string_view data) {
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", id, event, data);
}

std::string MessageFrame(std::int64_t id, const StreamMessage& message) {
  const auto* report = std::get_if<quality::QualityReport>(&message);
  const std::string data =
      report != nullptr ? report->MarshalJSON() : std::get<commands::CommandRecord>(message).MarshalJSON();
  if (data.empty()) return std::string();
  return EventFrame(id, report != nullptr ? "quality" : "command", data);
}

}  // namespace orvane::api
