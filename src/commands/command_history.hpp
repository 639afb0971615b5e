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
  // Runs on a task of its own for each record added, with its own copy.
  using Listener = std::function<void(CommandRecord)>;

  explicit CommandHistory(std::size_t maxSize);

  // Assigns the next id (replacing the caller's), stores the record, drops the oldest
  // beyond the cap and starts one task per listener.
  void Add(CommandRecord record);
  std::vector<CommandRecord> GetAll() const;
  // Records whose id is greater than `id`, oldest first.
  std::vector<CommandRecord> GetAfter(std::int64_t id) const;
  void OnChange(Listener listener);

 private:
  // Guards every member below.
  mutable std::shared_mutex mu_;
  std::vector<CommandRecord> records_;
  const std::size_t maxSize_;
  std::int64_t nextID_ = 0;
  std::vector<Listener> onChange_;
};

std::unique_ptr<CommandHistory> NewCommandHistory(std::size_t maxSize);

// The process-wide command history; set once by the normal run before any report
// can arrive, read without a lock afterwards. Null until then.
extern CommandHistory* globalCmdHistory;

}  // namespace orvane::commands
