#pragma once
// A bounded, persisted history of published scores, oldest first, kept in
// ~/.local/share/orvane/score_history.json: a compact JSON array that each Add extends
// in place, trimmed now and then by an atomic rewrite.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.hpp"
#include "util/file.hpp"
#include "util/shared_text.hpp"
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
  // The same array as parts of the kept bytes themselves, which stay as they are for
  // as long as the result lives: nothing is copied.
  util::SharedText GetSinceShared(const util::Time& since) const;
  const std::string& Path() const { return path_; }

 private:
  // Entries' bytes, comma-separated, in append-only blocks: a block's bytes before its
  // published size never change, so a reader may keep and send them without a lock.
  // Its pages are mapped for it alone and unmapped with it: blocks come and go all
  // the time, and from the heap they would leave holes that other allocations split,
  // so that memory crept up cycle after cycle.
  class Block {
   public:
    // Throws std::bad_alloc when no memory can be mapped.
    explicit Block(std::size_t minBytes);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    char* Bytes() const { return bytes_; }
    std::size_t Capacity() const { return capacity_; }

   private:
    char* bytes_;
    std::size_t capacity_;
  };
  struct BlockRef {
    std::shared_ptr<Block> block;
    std::size_t size;      // bytes written
    std::uint64_t first;   // sequence number of its first entry
  };
  // One kept entry: its instant, and where its bytes end in its block.
  struct Slot {
    std::int64_t sec;
    std::int32_t nsec;
    std::uint32_t end;
  };
  // The slots of the kept entries, oldest first, in one ring that grows only when it
  // is full. In a deque, each new node came from the arena of the thread adding
  // entries while the nodes it replaced went back to the arena that loaded the file,
  // so the program's own memory grew by a slot a cycle until the whole history had
  // been replaced.
  class SlotRing {
   public:
    // Room for `capacity` slots is taken with the first slot.
    explicit SlotRing(std::size_t capacity) : cap_(std::max<std::size_t>(capacity, 1)) {}
    std::size_t size() const { return size_; }
    const Slot& operator[](std::size_t i) const { return buf_[(head_ + i) % cap_]; }
    void push_back(const Slot& s);
    // Drops the oldest `n` slots (at most size()).
    void pop_front(std::size_t n) {
      head_ = (head_ + n) % cap_;
      size_ -= n;
    }
    void clear() { head_ = size_ = 0; }

   private:
    std::unique_ptr<Slot[]> buf_;
    std::size_t cap_;  // never 0, so that the modulo above is defined
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };
  // What the file holds, as far as this process knows.
  enum class Disk {
    InSync,     // fileEntries_ entries, the newest of them the newest kept here
    Stale,      // anything else (missing, torn, another form): the next save rewrites it
    SetAside,   // an unusable file: moved to ".bad" by the next save, then rewritten
    Refused,    // not a regular file: never written
  };

  void loadFromDisk();
  // Adds an entry's encoded bytes to the blocks and slots; the caller holds mu_
  // exclusively. Whole blocks of entries past the cap are let go.
  void keepLocked(std::string_view bytes, const util::Time& ts);
  // Brings the file up to date after `bytes` were kept; the caller holds saveMu_.
  void saveToDiskLocked(std::string_view bytes);
  // Writes `bytes` as the file's new last entry, over its closing bracket; false (and
  // disk_ Stale) when the file is not as expected or the write fails.
  bool appendLocked(const util::SaveTarget& target, std::string_view bytes);
  // The array of the visible entries at or after `since` (all when null), as parts;
  // the caller holds mu_, or saveMu_ (the only writer).
  void partsLocked(const util::Time* since, util::SharedText& out) const;
  std::size_t firstVisible() const { return slots_.size() > maxSize_ ? slots_.size() - maxSize_ : 0; }

  // Held across one Add, file write included, so saves land in the order of their
  // entries; guards disk_, fileEntries_, fileSize_ and refusedLogged_. Only its holder
  // changes blocks_ and slots_, so it may read them without mu_.
  std::mutex saveMu_;
  Disk disk_ = Disk::Stale;
  std::size_t fileEntries_ = 0;
  std::size_t fileSize_ = 0;
  bool refusedLogged_ = false;
  // The file as last opened for appends.
  util::KeptFile appendFile_;
  // Guards blocks_, slots_ and firstSeq_ for readers; never held across file I/O.
  mutable std::shared_mutex mu_;
  std::deque<BlockRef> blocks_;
  SlotRing slots_;
  std::uint64_t firstSeq_ = 0;  // sequence number of slots_.front()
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
