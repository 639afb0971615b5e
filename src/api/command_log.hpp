#pragma once
// The command history as the HTTP interface sends it: the "/api/commands" reply and
// the "command" events of the newest records, each encoded once when the history
// changes and shared, without a copy, by every request and stream until the next
// change. Requests never encode the log on the server's loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/sse.hpp"
#include "commands/command_history.hpp"

namespace orvane::api {

class CommandLog {
 public:
  // The records whose events a new stream is sent first, at most.
  static constexpr std::size_t kReplayRecords = 16;

  // A record's event and its id.
  struct Replayed {
    std::int64_t id = 0;
    StreamEvent event;
  };

  // Reads `history` (which may be null: an empty log) now; Add follows it.
  explicit CommandLog(const commands::CommandHistory* history);

  // After `record` has entered the history (on the history's delivery task, which may
  // block): encodes its event and the reply anew. The record's event, for the open
  // streams; none when it is not newer than what the log holds.
  std::optional<StreamEvent> Add(const commands::CommandRecord& record);

  // The "/api/commands" body: the JSON array and a line feed. Any thread.
  std::shared_ptr<const std::string> Reply() const;
  // The events of the records with an id above `after`, oldest first, at most the
  // last kReplayRecords. Any thread.
  std::vector<Replayed> After(std::int64_t after) const;

 private:
  void encodeReply(std::vector<commands::CommandRecord> records);

  const commands::CommandHistory* const history_;
  // Guards reply_, replay_ and lastID_; held only to swap or copy pointers.
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> reply_;
  std::deque<Replayed> replay_;
  std::int64_t lastID_ = 0;
};

}  // namespace orvane::api
