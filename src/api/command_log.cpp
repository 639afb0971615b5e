/*
 * Keeps two encoded views of a command history. One is the full JSON array, served as one shared
 * immutable string. The other is a queue of the newest kReplayRecords events, replayed after a
 * given ID. mu_ guards lastID_, replay_ and reply_, and encoding runs outside it.
 */
#include "api/command_log.hpp"

#include "util/json.hpp"

namespace orvane::api {

CommandLog::CommandLog(const commands::CommandHistory* history) : history_(history) {
  std::vector<commands::CommandRecord> records;
  if (history_ != nullptr) records = history_->GetAll();
  // A record whose event fails to encode is left out of the replay but still moves lastID_.
  const std::size_t first = records.size() > kReplayRecords ? records.size() - kReplayRecords : 0;
  for (std::size_t i = first; i < records.size(); ++i) {
    if (auto event = EncodeEvent(records[i])) replay_.push_back({records[i].ID, std::move(*event)});
  }
  if (!records.empty()) lastID_ = records.back().ID;
  encodeReply(std::move(records));
}

std::optional<StreamEvent> CommandLog::Add(const commands::CommandRecord& record) {
  {
    std::lock_guard lock(mu_);
    // A record at or below lastID_ returns nullopt without rebuilding the reply.
    if (record.ID <= lastID_) return std::nullopt;  // read already when the log was made
    lastID_ = record.ID;
  }
  auto event = EncodeEvent(record);
  {
    std::lock_guard lock(mu_);
    if (event) replay_.push_back({record.ID, *event});
    while (replay_.size() > kReplayRecords) replay_.pop_front();
  }
  encodeReply(history_ != nullptr ? history_->GetAll() : std::vector<commands::CommandRecord>{});
  return event;
}

void CommandLog::encodeReply(std::vector<commands::CommandRecord> records) {
  util::JsonWriter w;
  w.BeginArray();
  for (const auto& r : records) r.WriteJSON(w);
  w.EndArray();
  // When the writer fails, the reply is empty and gets no line feed.
  std::string body = w.Ok() ? w.Take() : std::string();
  records.clear();
  if (!body.empty()) body += '\n';
  // Each rebuild swaps in a new string, so a caller of Reply() keeps the one it got.
  auto reply = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::shared_ptr<const std::string> CommandLog::Reply() const {
  std::lock_guard lock(mu_);
  return reply_;
}

std::vector<CommandLog::Replayed> CommandLog::After(std::int64_t after) const {
  std::lock_guard lock(mu_);
  std::vector<Replayed> out;
  for (const Replayed& r : replay_) {
    // The test is strictly greater, so passing the last ID a client saw yields only newer events,
    // in queue order.
    if (r.id > after) out.push_back(r);
  }
  return out;
}

}  // namespace orvane::api
