/*
 * Keeps the latest command records in memory, in id order and capped at maxSize, under a shared
 * mutex. Readers get copies under a shared lock. Add numbers and stores each record, then queues
 * it to the listeners through onChange_.
 */
#include "commands/command_history.hpp"

#include <mutex>

namespace orvane::commands {

void CommandRecord::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("id").Int(ID);
  w.Key("label").String(Label);
  w.Key("command").String(Command);
  w.Key("output").String(Output);
  w.Key("success").Bool(Success);
  w.Key("duration").String(Duration);
  if (!Error.empty()) w.Key("error").String(Error);
  w.Key("started").String(util::FormatRFC3339(Started));
  w.Key("finished").String(util::FormatRFC3339(Finished));
  if (FromRoot) w.Key("from_root").Bool(true);
  w.EndObject();
}

std::string CommandRecord::MarshalJSON() const {
  util::JsonWriter w;
  WriteJSON(w);
  // A writer that fails gives an empty string rather than partial JSON.
  return w.Ok() ? w.Take() : std::string();
}

CommandHistory::CommandHistory(std::size_t maxSize) : maxSize_(maxSize) {}

CommandHistory::~CommandHistory() { Stop(); }

void CommandHistory::Add(CommandRecord record) {
  std::unique_lock lock(mu_);
  // Ids start at 1 and grow by one per Add, even after old records are dropped, so
  // GetAfter(lastSeen) still returns only newer ones.
  record.ID = ++nextID_;
  records_.push_back(record);
  if (records_.size() > maxSize_) {
    // Erases from the front, so the oldest go. With maxSize 3 and a fourth record, one is dropped.
    // With maxSize 0 each record is erased at once but still published below.
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(records_.size() - maxSize_));
  }
  // Queued under the lock, so every listener hears the records in id order; each
  // runs on its own delivery task, never under the lock.
  onChange_.Publish(record);
}

std::vector<CommandRecord> CommandHistory::GetAll() const {
  std::shared_lock lock(mu_);
  return records_;
}

std::vector<CommandRecord> CommandHistory::GetAfter(std::int64_t id) const {
  std::shared_lock lock(mu_);
  std::vector<CommandRecord> out;
  for (const CommandRecord& r : records_) {
    if (r.ID > id) out.push_back(r);
  }
  return out;
}

void CommandHistory::OnChange(Listener listener) {
  std::unique_lock lock(mu_);
  onChange_.Add(std::move(listener));
}

void CommandHistory::Stop() { onChange_.Stop(); }

std::unique_ptr<CommandHistory> NewCommandHistory(std::size_t maxSize) {
  return std::make_unique<CommandHistory>(maxSize);
}

}  // namespace orvane::commands
