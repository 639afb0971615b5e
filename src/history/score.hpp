#pragma once
// A bounded, persisted history of published scores, oldest first, mirrored to
// ~/.local/share/orvane/score_history.json after every addition.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.hpp"
#include "util/time.hpp"

namespace orvane::history {

struct ScoreEntry {
  util::Time Timestamp;  // "ts"
  double Score = 0;      // "score"
  std::string Level;     // "level"
};

class ScoreHistory {
 public:
  // Reads dir/score_history.json now; a missing or undecodable file gives an empty
  // history (replaced by the first Add). Keeps at most `maxSize` entries, the newest.
  ScoreHistory(std::size_t maxSize, std::string dir);

  // Appends, drops the oldest beyond the cap, and rewrites the file (atomically;
  // failures are silent and the entry stays in memory). The file is written from a
  // copy, outside the lock that readers take, so GetSince never waits for the disk.
  // An entry whose score is not finite is not kept: it could not be written, and
  // would block every later save.
  void Add(const ScoreEntry& entry);
  // Copies of the entries whose timestamp is at or after `since`, in stored order.
  std::vector<ScoreEntry> GetSince(const util::Time& since) const;
  const std::string& Path() const { return path_; }

 private:
  void loadFromDisk();
  // Writes `entries` to the file; the caller holds saveMu_.
  void saveToDiskLocked(const std::vector<ScoreEntry>& entries);

  // Held across one Add, file write included, so saves land in the order of their
  // entries; guards setAsideOld_. Readers never take it.
  std::mutex saveMu_;
  // The file at start-up existed but could not be used: the first save moves it to
  // "score_history.json.bad" instead of overwriting it.
  bool setAsideOld_ = false;
  // Guards entries_; never held across file I/O.
  mutable std::shared_mutex mu_;
  std::vector<ScoreEntry> entries_;
  const std::size_t maxSize_;
  const std::string path_;
};

std::unique_ptr<ScoreHistory> NewScoreHistory(std::size_t maxSize, std::string dir);

// The compact JSON array of `entries`: [{"ts":...,"score":...,"level":...},...];
// empty when a score cannot be written (NaN).
std::string EncodeEntries(const std::vector<ScoreEntry>& entries);

}  // namespace orvane::history
