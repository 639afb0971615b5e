#include "history/score.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orvane::history {

namespace {

using ojson = nlohmann::ordered_json;

// Deeper and longer than any entry can be; bounds what one element may cost to parse.
// An entry is written in about 80 bytes.
constexpr int kMaxNesting = 32;
constexpr std::size_t kMaxElementBytes = 4096;

// Timestamps and level names are plain ASCII; only other text needs the full quoting.
void appendQuoted(std::string& out, std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += util::JsonQuote(s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

// {"ts":...,"score":...,"level":...}; false (and nothing appended) when the score
// cannot be written.
bool appendEntry(std::string& out, const ScoreEntry& e) {
  if (!std::isfinite(e.Score)) return false;
  out += "{\"ts\":";
  appendQuoted(out, util::FormatRFC3339(e.Timestamp));
  out += ",\"score\":";
  out += util::JsonNumber(e.Score);
  out += ",\"level\":";
  appendQuoted(out, e.Level);
  out += '}';
  return true;
}

// One array element; false when it is not an entry. A null element, like a null
// member, leaves the zero value.
bool decodeEntry(const ojson& v, ScoreEntry& e) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& [key, val] : v.items()) {
    if (val.is_null()) continue;
    if (key == "ts") {
      if (!val.is_string()) return false;
      auto t = util::ParseRFC3339(val.get_ref<const std::string&>());
      if (!t) return false;
      e.Timestamp = *t;
    } else if (key == "score") {
      if (!val.is_number()) return false;
      double d = val.get<double>();
      if (!std::isfinite(d)) return false;  // a literal beyond the double range
      e.Score = d;
    } else if (key == "level") {
      if (!val.is_string()) return false;
      e.Level = val.get<std::string>();
    }
  }
  return true;
}

std::optional<ScoreEntry> decodeElement(std::string_view text) {
  ojson v = ojson::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  ScoreEntry e;
  if (!decodeEntry(v, e)) return std::nullopt;
  return e;
}

}  // namespace

std::string EncodeEntries(const std::vector<ScoreEntry>& entries) {
  std::string out;
  out.reserve(2 + entries.size() * 96);
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    if (!appendEntry(out, entries[i])) return std::string();
  }
  out += ']';
  return out;
}

namespace {

// Blocks are small, so that letting go of the oldest keeps memory level, and a reply
// is a few dozen parts.
constexpr std::size_t kBlockBytes = 16 * 1024;
constexpr std::string_view kOpen = "[";
constexpr std::string_view kComma = ",";
constexpr std::string_view kClose = "]";

}  // namespace

ScoreHistory::Block::Block(std::size_t minBytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  capacity_ = (minBytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  bytes_ = static_cast<char*>(p);
}

ScoreHistory::Block::~Block() { ::munmap(bytes_, capacity_); }

ScoreHistory::ScoreHistory(std::size_t maxSize, std::string dir)
    // Beyond the cap, only the entries of the oldest block are kept: a block holds
    // fewer than kBlockBytes / 32 entries, each of them longer than 31 bytes.
    : slots_(maxSize + kBlockBytes / 32),
      maxSize_(maxSize),
      margin_(std::max<std::size_t>(maxSize / 10, 1)),
      path_(util::JoinPath({dir, "score_history.json"})) {
  loadFromDisk();
}

void ScoreHistory::loadFromDisk() {
  // A FIFO or a device is never opened (it could block or act on open), and a file
  // beyond the limit is never read.
  util::RemoveStaleTemporaries(path_);
  auto read = util::ReadFile(path_, kMaxFileBytes);
  if (!read) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      // Missing: the first Add creates it. Anything else there is set aside.
      if (errno != ENOENT) disk_ = Disk::SetAside;
    } else if (!S_ISREG(st.st_mode)) {
      disk_ = Disk::Refused;
      util::Logf("[history] {}; the score history is kept in memory only", read.error().Message());
    } else {
      disk_ = Disk::SetAside;
    }
    return;
  }
  const std::string text = std::move(*read);
  // A torn append after a power loss can leave zeros where its bytes should be.
  std::string_view view(text);
  while (!view.empty() && view.back() == '\0') view.remove_suffix(1);
  // The first pass counts and checks the elements, so that the second knows which to
  // keep as it decodes them one at a time.
  const util::JsonArrayWalk scan =
      util::WalkJsonArray(view, kMaxNesting, kMaxElementBytes, [](std::size_t, std::size_t) { return true; });
  if (scan.state == util::JsonArrayWalk::Bad) {
    disk_ = Disk::SetAside;
    return;
  }
  std::optional<ScoreEntry> last;
  // A torn last element too long to be an entry is dropped unread, as one that does
  // not decode would be.
  const std::size_t partialBytes = scan.partial.second - scan.partial.first;
  if (scan.state == util::JsonArrayWalk::Torn && partialBytes > 0 && partialBytes <= kMaxElementBytes) {
    last = decodeElement(view.substr(scan.partial.first, scan.partial.second - scan.partial.first));
  }
  const std::size_t count = scan.elements + (last ? 1 : 0);
  // A file within the trim margin is kept as it is; a longer one is cut to the cap.
  const std::size_t skip = count > maxSize_ + margin_ ? count - maxSize_ : 0;
  // Only a file that holds exactly the bytes this program writes for its entries, one
  // comma between them and nothing around the brackets, may be extended in place.
  bool exact = scan.state == util::JsonArrayWalk::Whole && skip == 0 && view.size() == text.size();
  std::size_t next = 1;  // where the next element must begin

  std::unique_lock lock(mu_);
  std::string bytes;
  std::size_t index = 0;
  // Every whole element must decode, kept or not: otherwise the file is unusable.
  const util::JsonArrayWalk decoded =
      util::WalkJsonArray(view, kMaxNesting, kMaxElementBytes, [&](std::size_t b, std::size_t e) {
        exact = exact && b == next;
        next = e + 1;
        auto entry = decodeElement(view.substr(b, e - b));
        if (!entry) return false;
        if (index++ < skip) return true;
        bytes.clear();
        appendEntry(bytes, *entry);
        exact = exact && bytes == view.substr(b, e - b);
        keepLocked(bytes, entry->Timestamp);
        return true;
      });
  if (decoded.state == util::JsonArrayWalk::Bad) {
    disk_ = Disk::SetAside;
    blocks_.clear();
    slots_.clear();
    firstSeq_ = 0;
    return;
  }
  exact = exact && view.size() == (scan.elements == 0 ? 2 : next);
  if (last) {
    bytes.clear();
    appendEntry(bytes, *last);
    keepLocked(bytes, last->Timestamp);
  }
  if (exact) {
    disk_ = Disk::InSync;
    fileEntries_ = count;
    fileSize_ = view.size();
  } else {
    disk_ = Disk::Stale;
  }
}

void ScoreHistory::SlotRing::push_back(const Slot& s) {
  if (buf_ == nullptr || size_ == cap_) {
    // Twice the room, oldest first again: never once the history has reached its cap,
    // since the entries past it are dropped a block at a time.
    const std::size_t cap = buf_ == nullptr ? cap_ : cap_ * 2;
    auto buf = std::make_unique_for_overwrite<Slot[]>(cap);
    for (std::size_t i = 0; i < size_; ++i) buf[i] = (*this)[i];
    buf_ = std::move(buf);
    cap_ = cap;
    head_ = 0;
  }
  buf_[(head_ + size_) % cap_] = s;
  ++size_;
}

void ScoreHistory::keepLocked(std::string_view bytes, const util::Time& ts) {
  if (blocks_.empty() || blocks_.back().size + 1 + bytes.size() > blocks_.back().block->Capacity()) {
    blocks_.push_back({std::make_shared<Block>(std::max(kBlockBytes, bytes.size())), 0, firstSeq_ + slots_.size()});
  }
  BlockRef& b = blocks_.back();
  // Past the published size: no reader looks at these bytes yet.
  char* at = b.block->Bytes() + b.size;
  if (b.size > 0) *at++ = ',';
  std::memcpy(at, bytes.data(), bytes.size());
  b.size = static_cast<std::size_t>(at - b.block->Bytes()) + bytes.size();
  slots_.push_back({ts.sec, ts.nsec, static_cast<std::uint32_t>(b.size)});
  // Whole blocks whose entries are all past the cap are let go (a reply may still
  // hold them).
  const std::uint64_t visible = firstSeq_ + firstVisible();
  while (blocks_.size() > 1 && blocks_[1].first <= visible) {
    const std::uint64_t n = blocks_[1].first - blocks_[0].first;
    slots_.pop_front(static_cast<std::size_t>(n));
    firstSeq_ += n;
    blocks_.pop_front();
  }
}

void ScoreHistory::Add(const ScoreEntry& entry) {
  // A score that is not a number (NaN weights in the settings) cannot be written as
  // JSON; keeping it would stop every later save until it aged out of the history.
  std::string bytes;
  if (!appendEntry(bytes, entry)) return;
  std::lock_guard save(saveMu_);
  {
    std::unique_lock lock(mu_);
    keepLocked(bytes, entry.Timestamp);
  }
  saveToDiskLocked(bytes);
}

void ScoreHistory::saveToDiskLocked(std::string_view bytes) {
  if (disk_ == Disk::Refused) return;
  auto target = util::ResolveSaveTarget(path_, &appendFile_);
  if (!target) {
    if (!refusedLogged_) util::Logf("[history] not saving {}: {}", path_, target.error());
    refusedLogged_ = true;
    disk_ = Disk::Stale;
    return;
  }
  refusedLogged_ = false;
  if (disk_ == Disk::InSync && fileEntries_ < maxSize_ + margin_ && appendLocked(*target, bytes)) {
    return;
  }
  // The file is replaced (or was not as expected): the kept descriptor is of no use.
  appendFile_.Close();
  util::MakeDirs(util::DirName(target->path), 0755);
  if (disk_ == Disk::SetAside) {
    // The newest unusable file is kept as ".bad"; if it cannot be moved away, nothing
    // is written, and the next save tries again.
    const std::string bad = target->path + ".bad";
    if (std::rename(target->path.c_str(), bad.c_str()) != 0 && errno != ENOENT) return;
  }
  // The only writer may read the blocks without mu_.
  util::SharedText all;
  partsLocked(nullptr, all);
  if (util::WriteFileAtomic(target->path, all.parts, 0644)) {
    disk_ = Disk::Stale;
    return;
  }
  disk_ = Disk::InSync;
  fileEntries_ = slots_.size() - firstVisible();
  fileSize_ = all.Size();
}

bool ScoreHistory::appendLocked(const util::SaveTarget& target, std::string_view bytes) {
  const int fd = appendFile_.For(target);
  if (fd < 0) return false;
  const struct stat& st = target.st;
  bool ok = static_cast<std::uint64_t>(st.st_size) == fileSize_;
  // ",{...}]" over the closing bracket, in one write.
  std::string tail;
  tail.reserve(bytes.size() + 2);
  if (fileEntries_ > 0) tail += ',';
  tail += bytes;
  tail += ']';
  const std::size_t appendAt = fileSize_ - 1;
  if (ok) {
    std::size_t done = 0;
    while (done < tail.size()) {
      ssize_t w = ::pwrite(fd, tail.data() + done, tail.size() - done, static_cast<off_t>(appendAt + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ok = done == tail.size() && ::fdatasync(fd) == 0;
    if (!ok && done > 0) {
      // Put the closing bracket back (within bytes already there, so a full disk
      // allows it): the file is again the whole array it was before this entry.
      if (::pwrite(fd, "]", 1, static_cast<off_t>(appendAt)) != 1 ||
          ::ftruncate(fd, static_cast<off_t>(appendAt + 1)) != 0) {
        disk_ = Disk::Stale;
      }
    }
  }
  if (!ok) {
    appendFile_.Close();
    disk_ = Disk::Stale;
    return false;
  }
  ++fileEntries_;
  fileSize_ = appendAt + tail.size();
  return true;
}

void ScoreHistory::partsLocked(const util::Time* since, util::SharedText& out) const {
  auto matches = [&](const Slot& s) {
    return since == nullptr || s.sec > since->sec || (s.sec == since->sec && s.nsec >= since->nsec);
  };
  std::vector<std::shared_ptr<const Block>> keep;
  out.parts.push_back(kOpen);
  bool any = false;
  std::size_t bi = 0;  // the block of entry k below; only moves forward
  std::size_t i = firstVisible();
  while (i < slots_.size()) {
    if (!matches(slots_[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < slots_.size() && matches(slots_[j])) ++j;
    // The run [i, j): one part per block it spans, commas included.
    for (std::size_t k = i; k < j;) {
      const std::uint64_t seq = firstSeq_ + k;
      while (bi + 1 < blocks_.size() && blocks_[bi + 1].first <= seq) ++bi;
      const BlockRef& b = blocks_[bi];
      const std::uint64_t blockEnd = bi + 1 < blocks_.size() ? blocks_[bi + 1].first : firstSeq_ + slots_.size();
      const std::size_t last = static_cast<std::size_t>(std::min<std::uint64_t>(firstSeq_ + j, blockEnd) - firstSeq_) - 1;
      const std::size_t begin = seq == b.first ? 0 : slots_[k - 1].end + 1;
      if (any) out.parts.push_back(kComma);
      out.parts.emplace_back(b.block->Bytes() + begin, slots_[last].end - begin);
      if (keep.empty() || keep.back() != b.block) keep.push_back(b.block);
      any = true;
      k = last + 1;
    }
    i = j;
  }
  out.parts.push_back(kClose);
  out.owner = std::make_shared<const std::vector<std::shared_ptr<const Block>>>(std::move(keep));
}

util::SharedText ScoreHistory::GetSinceShared(const util::Time& since) const {
  util::SharedText out;
  std::shared_lock lock(mu_);
  partsLocked(&since, out);
  return out;
}

std::string ScoreHistory::GetSinceJSON(const util::Time& since) const { return GetSinceShared(since).Flatten(); }

std::vector<ScoreEntry> ScoreHistory::GetSince(const util::Time& since) const {
  const std::string json = GetSinceJSON(since);
  std::vector<ScoreEntry> out;
  util::WalkJsonArray(json, kMaxNesting, kMaxElementBytes, [&](std::size_t b, std::size_t e) {
    if (auto entry = decodeElement(std::string_view(json).substr(b, e - b))) out.push_back(std::move(*entry));
    return true;
  });
  return out;
}

std::unique_ptr<ScoreHistory> NewScoreHistory(std::size_t maxSize, std::string dir) {
  return std::make_unique<ScoreHistory>(maxSize, std::move(dir));
}

}  // namespace orvane::history
