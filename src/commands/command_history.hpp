#pragma once
// The most recent records of the commands that the quality-change hooks ran or handed
// to the root parent, numbered from 1, kept in memory only.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/time.hpp"
#include "util/listeners.hpp"

namespace orvane::commands {

struct CommandRecord {
  std::int64_t ID = 0;     // "id"
  std::string Label;       // "label": "on-poor" or "on-recover"
  std::string Command;     // "command"
  std::string Output;      // "output"
  bool Success = false;    // "success"
  std::string Duration;    // "duration", e.g. "1.234s", "15ms", "--"
  std::string Error;       // "error", left out when empty
  util::Time Started;      // "started"
  util::Time Finished;     // "finished"
  bool FromRoot = false;   // "from_root", left out when false

  void WriteJSON(util::JsonWriter& w) const;
  std::string MarshalJSON() const;
};

class CommandHistory {
 public:
  // Each listener has one delivery task of its own, owned by the history: it hears
  // the records one at a time in id order, each as its own copy, and may block.
  using Listener = std::function<void(CommandRecord)>;

  // Records that may wait for one listener; beyond this the oldest is dropped and logged.
  static constexpr std::size_t kListenerBacklog = 256;

  explicit CommandHistory(std::size_t maxSize);
  // Stop().
  ~CommandHistory();

  // Assigns the next id (replacing the caller's), stores the record, drops the oldest
  // beyond the cap and queues a copy for every listener.
  void Add(CommandRecord record);
  std::vector<CommandRecord> GetAll() const;
  // Records whose id is greater than `id`, oldest first.
  std::vector<CommandRecord> GetAfter(std::int64_t id) const;
  void OnChange(Listener listener);
  // Delivers the records already added, then ends the delivery tasks; later records
  // are kept but reach no listener. Idempotent.
  void Stop();

 private:
  // Guards records_ and nextID_, and the order in which records enter onChange_.
  mutable std::shared_mutex mu_;
  std::vector<CommandRecord> records_;
  const std::size_t maxSize_;
  std::int64_t nextID_ = 0;
  util::Listeners<CommandRecord> onChange_{"[cmd] history listener", kListenerBacklog};
};

std::unique_ptr<CommandHistory> NewCommandHistory(std::size_t maxSize);

}  // namespace orvane::commands
