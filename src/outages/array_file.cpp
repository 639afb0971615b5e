/*
 * Loads and saves one JSON array file, choosing at each save between writing in place and
 * rewriting the whole file atomically. Load reads and checks the file and sets disk_ to say what
 * the next Save may do. Only InSync lets Save patch the file, and Load also fills fileSize_,
 * count_, lastStart_, lastRoom_ and lastText_, which writeInPlace relies on and updates after each
 * patch. A failed patch drops to Stale, so Save falls through to rewrite, which builds the array
 * from every element and, after a set-aside, first moves the old file to ".bad".
 */
#include "outages/array_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orvane::outages {
namespace {

constexpr int kMaxNesting = 8;

// Writes all of `data` at `offset`; false on any failure.
bool writeAt(int fd, std::string_view data, std::size_t offset) {
  std::size_t done = 0;
  // pwrite may write fewer bytes than asked, so the loop goes on at the offset past those done. An
  // interrupted call is retried, and a call that writes nothing counts as failure so the loop
  // cannot spin.
  while (done < data.size()) {
    const ssize_t w = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

ArrayFile::ArrayFile(std::string path, std::string what, std::size_t maxBytes)
    : path_(std::move(path)), what_(std::move(what)), maxBytes_(maxBytes) {}

std::vector<std::string> ArrayFile::Load(const std::function<bool(std::string_view)>& valid) {
  util::RemoveStaleTemporaries(path_);
  auto read = util::ReadFile(path_, maxBytes_);
  // When the read fails, stat tells the cases apart. No file at all is only Stale, since the next
  // save creates it. A path that is not a regular file is Refused for good. Any other failure,
  // such as a regular file over maxBytes_, is set aside.
  if (!read) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      disk_ = errno == ENOENT ? Disk::Stale : Disk::SetAside;
    } else if (!S_ISREG(st.st_mode)) {
      disk_ = Disk::Refused;
      util::Logf("[{}] {}; kept in memory only", what_, read.error().Message());
    } else {
      disk_ = Disk::SetAside;
    }
    return {};
  }
  std::string_view view(*read);
  // A torn append after a power loss can leave zeros where its bytes should be.
  while (!view.empty() && view.back() == '\0') view.remove_suffix(1);
  const util::JsonArrayScan scan = util::ScanJsonArray(view, kMaxNesting);
  if (scan.state == util::JsonArrayScan::Bad) {
    disk_ = Disk::SetAside;
    return {};
  }
  std::vector<std::string> out;
  for (const auto& [b, e] : scan.elements) {
    const std::string_view element = view.substr(b, e - b);
    // One element that fails `valid` discards the whole file: the result is empty and the file
    // goes to ".bad" on the next save, rather than being rewritten without that element.
    if (!valid(element)) {
      disk_ = Disk::SetAside;
      return {};
    }
    out.emplace_back(element);
  }
  // A torn file keeps its whole elements, plus the cut-off one if it still validates. Stale makes
  // the next save rewrite it whole.
  if (scan.state == util::JsonArrayScan::Torn) {
    const std::string_view partial = view.substr(scan.partial.first, scan.partial.second - scan.partial.first);
    if (!partial.empty() && valid(partial)) out.emplace_back(partial);
    disk_ = Disk::Stale;
    return out;
  }
  // Extended in place only when the file ends with its closing bracket.
  if (view.size() == read->size() && !view.empty() && view.back() == ']') {
    disk_ = Disk::InSync;
    fileSize_ = view.size();
    count_ = out.size();
    if (!out.empty()) {
      lastText_ = out.back();
      lastStart_ = scan.elements.back().first;
      // lastRoom_ counts from the last element's first byte up to the bracket: in [1,22], of size
      // 6, the last element starts at 3, so lastRoom_ is 6 - 1 - 3 = 2.
      lastRoom_ = fileSize_ - 1 - lastStart_;
    }
  } else {
    // The file ends some other way, with stripped zeros or bytes after the bracket, so it is not
    // patched but rewritten.
    disk_ = Disk::Stale;
  }
  return out;
}

void ArrayFile::Save(Change change, std::string_view last, const std::function<std::vector<std::string>()>& all) {
  if (disk_ == Disk::Refused) return;
  // Several cycles within one second leave the same text: nothing to write.
  if (disk_ == Disk::InSync && change == Change::ReplacedLast && count_ > 0 && last == lastText_) return;
  // ResolveSaveTarget picks where to write and may refuse. A refusal is logged once, and again
  // only after a later save has found a target.
  auto target = util::ResolveSaveTarget(path_, &file_);
  if (!target) {
    if (!refusedLogged_) util::Logf("[{}] not saving {}: {}", what_, path_, target.error());
    refusedLogged_ = true;
    disk_ = Disk::Stale;
    return;
  }
  refusedLogged_ = false;
  if (disk_ == Disk::InSync && change != Change::Other && writeInPlace(*target, change, last)) return;
  // The file is replaced (or was not as expected): the kept descriptor is of no use.
  file_.Close();
  rewrite(target->path, all());
}

bool ArrayFile::writeInPlace(const util::SaveTarget& target, Change change, std::string_view last) {
  if (change == Change::ReplacedLast && count_ == 0) return false;
  const int fd = file_.For(target);
  if (fd < 0) return false;
  // The file's size on disk must still be the size last written. Otherwise it changed outside this
  // object and is rewritten whole.
  bool ok = static_cast<std::uint64_t>(target.st.st_size) == fileSize_;
  std::string tail;
  std::size_t at = 0;
  if (change == Change::Appended) {
    // An append overwrites the closing bracket: with fileSize_ 6 and two elements, the tail ",x]"
    // is written at 5.
    at = fileSize_ - 1;
    if (count_ > 0) tail += ',';
    tail += last;
  } else {
    // A replacement starts where the old last element did and is padded with spaces to its room,
    // so a shorter text leaves no old bytes before the bracket. A longer one extends the file.
    at = lastStart_;
    tail = last;
    if (tail.size() < lastRoom_) tail.append(lastRoom_ - tail.size(), ' ');
  }
  tail += ']';
  // The state below is updated only after fdatasync succeeds, so it describes bytes the system
  // reports as stored.
  ok = ok && writeAt(fd, tail, at) && ::fdatasync(fd) == 0;
  if (!ok) {
    file_.Close();
    disk_ = Disk::Stale;
    return false;
  }
  // The new element starts after any comma, and its room is the tail less the bracket and the
  // comma, padding included.
  const bool comma = change == Change::Appended && count_ > 0;
  lastStart_ = at + (comma ? 1 : 0);
  lastRoom_ = tail.size() - 1 - (comma ? 1 : 0);
  lastText_ = last;
  fileSize_ = std::max(fileSize_, at + tail.size());
  if (change == Change::Appended) ++count_;
  return true;
}

void ArrayFile::rewrite(const std::string& target, const std::vector<std::string>& elements) {
  util::MakeDirs(util::DirName(target), 0755);
  if (disk_ == Disk::SetAside) {
    // The newest unusable file is kept as ".bad"; if it cannot be moved away, nothing
    // is written, and the next save tries again.
    const std::string bad = target + ".bad";
    if (std::rename(target.c_str(), bad.c_str()) != 0 && errno != ENOENT) return;
  }
  std::vector<std::string_view> parts;
  parts.reserve(elements.size() * 2 + 1);
  parts.emplace_back("[");
  std::size_t size = 1;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) parts.emplace_back(",");
    parts.emplace_back(elements[i]);
    size += elements[i].size() + (i > 0 ? 1 : 0);
    // lastStart_ is the running size less the last element's length: for elements ab and cde the
    // size reaches 7 there, so in [ab,cde] the element starts at 4.
    if (i + 1 == elements.size()) lastStart_ = size - elements[i].size();
  }
  parts.emplace_back("]");
  ++size;
  // A truthy result is taken as failure, and the file is left Stale for the next save to rewrite.
  if (util::WriteFileAtomic(target, parts, 0644)) {
    disk_ = Disk::Stale;
    return;
  }
  disk_ = Disk::InSync;
  fileSize_ = size;
  count_ = elements.size();
  // Just after a rewrite the last element has no padding, so its room is its own length.
  lastRoom_ = elements.empty() ? 0 : elements.back().size();
  lastText_ = elements.empty() ? std::string() : elements.back();
}

}  // namespace orvane::outages
