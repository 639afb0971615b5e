#pragma once
// A bounded, persisted history of published scores, oldest first, kept in
// ~/.local/share/orvane/score_history.json: a compact JSON array that each Add extends
// in place, trimmed now and then by an atomic rewrite.

#include <cstdint>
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

// A history file larger than this is unreadable by definition (set aside as ".bad"):
// 10,000 entries take well under 1 MB.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;

class ScoreHistory {
 public:
  // Reads dir/score_history.json now; a missing or undecodable file gives an empty
  // history (an undecodable one is set aside as ".bad" by the first Add). A file cut
  // short inside its last entry loads up to its last whole entry and is repaired by
  // the first Add. A path that is not a regular file (FIFO, device, directory) is
  // refused with a log line: the history then lives in memory only. Keeps at most
  // `maxSize` entries, the newest.
  ScoreHistory(std::size_t maxSize, std::string dir);

  // Appends the entry, drops the oldest beyond the cap, and extends the file by this
  // one entry (written in place of the closing bracket, then synced). Once the file
  // holds a margin of entries beyond the cap it is rewritten atomically with the cap.
  // Failures are silent (a refused save logs once): the entry stays in memory and the
  // next successful save writes the whole list. A save never replaces or re-owns a
  // file of another user; a link to the user's own file is written where it points.
  // An entry whose score is not finite is not kept: it could not be written.
  // Readers never wait for the disk.
  void Add(const ScoreEntry& entry);
  // Copies of the entries whose timestamp is at or after `since`, in stored order.
  std::vector<ScoreEntry> GetSince(const util::Time& since) const;
  // The same entries as their compact JSON array, built from each entry's kept bytes.
  std::string GetSinceJSON(const util::Time& since) const;
  const std::string& Path() const { return path_; }

 private:
  // One kept entry: its instant, and where its bytes end in body_.
  struct Slot {
    std::int64_t sec;
    std::int32_t nsec;
    std::uint32_t end;
  };
  // What the file holds, as far as this process knows.
  enum class Disk {
    InSync,     // exactly body_
    Stale,      // anything else (missing, torn, another form): the next save rewrites it
    SetAside,   // an unusable file: moved to ".bad" by the next save, then rewritten
    Refused,    // not a regular file: never written
  };

  void loadFromDisk();
  // Brings the file to body_; the caller holds saveMu_. `appendAt` is where the newest
  // entry's bytes begin in body_ when only they are missing from an in-sync file,
  // npos when the whole file must be written.
  void saveToDiskLocked(std::size_t appendAt);
  // Writes body_ from `appendAt` over the closing bracket of `target`; false (and
  // disk_ Stale) when the file is not as expected or the write fails.
  bool appendLocked(const std::string& target, std::size_t appendAt);
  std::size_t entryStart(std::size_t i) const { return i == 0 ? 1 : slots_[i - 1].end + 1; }
  std::size_t firstVisible() const { return slots_.size() > maxSize_ ? slots_.size() - maxSize_ : 0; }

  // Held across one Add, file write included, so saves land in the order of their
  // entries; guards disk_ and refusedLogged_. Only its holder changes body_ and
  // slots_, so it may read them without mu_.
  std::mutex saveMu_;
  Disk disk_ = Disk::Stale;
  bool refusedLogged_ = false;
  // Guards body_ and slots_ for readers; never held across file I/O.
  mutable std::shared_mutex mu_;
  // The file's bytes as they should be: "[e1,e2,...]". Entries before
  // firstVisible() are past the cap and wait for the next trim.
  std::string body_;
  std::vector<Slot> slots_;
  const std::size_t maxSize_;
  // How many entries beyond the cap the file may hold before it is rewritten.
  const std::size_t margin_;
  const std::string path_;
};

std::unique_ptr<ScoreHistory> NewScoreHistory(std::size_t maxSize, std::string dir);

// The compact JSON array of `entries`: [{"ts":...,"score":...,"level":...},...];
// empty when a score cannot be written (NaN).
std::string EncodeEntries(const std::vector<ScoreEntry>& entries);

}  // namespace orvane::history
