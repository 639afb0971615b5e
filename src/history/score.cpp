#include "history/score.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "util/file.hpp"
#include "util/json.hpp"

namespace orvane::history {

namespace {

using ojson = nlohmann::ordered_json;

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

// The entries of a history file, or nothing when any part of it cannot be read.
std::optional<std::vector<ScoreEntry>> decodeEntries(const std::string& text) {
  ojson doc = ojson::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<ScoreEntry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return std::nullopt;
  out.resize(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (!decodeEntry(doc[i], out[i])) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string EncodeEntries(const std::vector<ScoreEntry>& entries) {
  std::string out;
  out.reserve(2 + entries.size() * 96);
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ScoreEntry& e = entries[i];
    if (!std::isfinite(e.Score)) return std::string();
    if (i > 0) out += ',';
    out += "{\"ts\":";
    appendQuoted(out, util::FormatRFC3339(e.Timestamp));
    out += ",\"score\":";
    out += util::JsonNumber(e.Score);
    out += ",\"level\":";
    appendQuoted(out, e.Level);
    out += '}';
  }
  out += ']';
  return out;
}

ScoreHistory::ScoreHistory(std::size_t maxSize, std::string dir)
    : maxSize_(maxSize), path_(util::JoinPath({dir, "score_history.json"})) {
  entries_.reserve(maxSize_);
  loadFromDisk();
}

void ScoreHistory::loadFromDisk() {
  auto text = util::ReadFile(path_);
  std::optional<std::vector<ScoreEntry>> loaded;
  if (text) loaded = decodeEntries(*text);
  if (!loaded) {
    // Something is there that we cannot use: it is set aside at the first save
    // instead of being overwritten.
    struct stat st {};
    setAsideOld_ = ::lstat(path_.c_str(), &st) == 0;
    return;
  }
  std::size_t skip = loaded->size() > maxSize_ ? loaded->size() - maxSize_ : 0;
  // assign() keeps the storage reserved for the full cap.
  entries_.assign(std::make_move_iterator(loaded->begin() + static_cast<std::ptrdiff_t>(skip)),
                  std::make_move_iterator(loaded->end()));
}

void ScoreHistory::Add(const ScoreEntry& entry) {
  // A score that is not a number (NaN weights in the settings) cannot be written as
  // JSON; keeping it would stop every later save until it aged out of the history.
  if (!std::isfinite(entry.Score)) return;
  std::lock_guard save(saveMu_);
  std::vector<ScoreEntry> snapshot;
  {
    std::unique_lock lock(mu_);
    entries_.push_back(entry);
    if (entries_.size() > maxSize_) {
      entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(entries_.size() - maxSize_));
    }
    snapshot = entries_;
  }
  saveToDiskLocked(snapshot);
}

std::vector<ScoreEntry> ScoreHistory::GetSince(const util::Time& since) const {
  std::shared_lock lock(mu_);
  std::vector<ScoreEntry> out;
  for (const ScoreEntry& e : entries_) {
    if (e.Timestamp >= since) out.push_back(e);
  }
  return out;
}

void ScoreHistory::saveToDiskLocked(const std::vector<ScoreEntry>& entries) {
  util::MakeDirs(util::DirName(path_), 0755);
  std::string data = EncodeEntries(entries);
  if (data.empty()) return;
  if (setAsideOld_) {
    // The newest unusable file is kept as ".bad"; if it cannot be moved away, nothing
    // is written, and the next save tries again.
    const std::string bad = path_ + ".bad";
    if (std::rename(path_.c_str(), bad.c_str()) != 0 && errno != ENOENT) return;
    setAsideOld_ = false;
  }
  util::WriteFileAtomic(path_, data, 0644);
}

std::unique_ptr<ScoreHistory> NewScoreHistory(std::size_t maxSize, std::string dir) {
  return std::make_unique<ScoreHistory>(maxSize, std::move(dir));
}

}  // namespace orvane::history
