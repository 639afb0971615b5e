/*
 * Keeps two persisted lists and answers questions about them. One list holds outages, each a run
 * of cycles whose level is worse than Fair or that were not connected. The other holds spans of
 * monitored time. Record folds each cycle into both lists and returns the outage it closes, while
 * Overlapping, Summarize and GetTotals read the lists. mu_ guards the lists only while they
 * change, and saveMu_ is held across a whole Record or load, file writes included, so each
 * ArrayFile sees one save at a time, in cycle order.
 */
#include "outages/outages.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/file.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orvane::outages {
namespace {

using quality::Where;

// The read limit for each file; a larger file is set aside.
constexpr std::size_t kMaxFileBytes = 16u << 20;
constexpr std::int64_t kDaySeconds = 86400;
// Spans of monitored time: one per stretch of cycles without a long gap.
constexpr std::size_t kMaxSpans = 10000;
// Past a cap, this many more are kept before the file is rewritten without them, so
// that it is not rewritten at every cycle.
constexpr std::size_t kTrimMargin = 1000;

// Keeps only the whole seconds, so two cycles in the same second can give the same text, and a
// replaced last element then writes nothing.
util::Time wholeSecondUTC(const util::Time& t) { return util::Time{t.sec, 0, 0}; }

util::Time fromSec(std::int64_t sec) { return util::Time{sec, 0, 0}; }

// The value of a level name; -1 for any other text.
std::int64_t levelValue(std::string_view s) {
  // Tries each level value from 0 up to Offline and compares its name.
  for (std::int64_t v = 0; v <= quality::QualityLevel::Offline.value; ++v) {
    if (quality::QualityLevel{v}.String() == s) return v;
  }
  return -1;
}

std::optional<util::Time> timeMember(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = util::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return wholeSecondUTC(*t);
}

std::optional<Outage> decodeOutage(std::string_view text) {
  // Parsed without exceptions: malformed text comes back discarded. All seven members must be
  // present, and end is null while an outage is open.
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  Outage o;
  const auto start = v.find("start");
  const auto end = v.find("end");
  const auto seconds = v.find("seconds");
  const auto worst = v.find("worst");
  const auto lowest = v.find("lowest");
  const auto where = v.find("where");
  const auto cycles = v.find("cycles");
  if (start == v.end() || end == v.end() || seconds == v.end() || worst == v.end() || lowest == v.end() ||
      where == v.end() || cycles == v.end()) {
    return std::nullopt;
  }
  auto s = timeMember(*start);
  if (!s || !seconds->is_number_integer() || !worst->is_string() || !lowest->is_number() || !where->is_string() ||
      !cycles->is_number_integer()) {
    return std::nullopt;
  }
  o.Start = *s;
  if (!end->is_null()) {
    o.End = timeMember(*end);
    if (!o.End) return std::nullopt;
  }
  o.Seconds = seconds->get<std::int64_t>();
  o.Worst = worst->get<std::string>();
  o.Lowest = lowest->get<double>();
  o.Where = where->get<std::string>();
  o.Cycles = cycles->get<std::int64_t>();
  // Beyond their types, the values must hold together: no negative length, at least one cycle, a
  // finite lowest score, and a worst and where that name a known level and place.
  if (o.Seconds < 0 || o.Cycles < 1 || !std::isfinite(o.Lowest) || levelValue(o.Worst) < 0 ||
      !quality::ParseWhere(o.Where)) {
    return std::nullopt;
  }
  return o;
}

std::optional<std::pair<util::Time, util::Time>> decodeSpan(std::string_view text) {
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("from") || !v.contains("to")) return std::nullopt;
  auto from = timeMember(v["from"]);
  auto to = timeMember(v["to"]);
  // A span whose end comes before its start is rejected.
  if (!from || !to || *to < *from) return std::nullopt;
  return std::make_pair(*from, *to);
}

std::string encodeOutage(const Outage& o) {
  util::JsonWriter w;
  o.WriteJSON(w);
  // An encoding the writer could not finish gives an empty string.
  return w.Ok() ? w.Take() : std::string();
}

std::string encodeSpan(const util::Time& from, const util::Time& to) {
  // Doubled braces are literal braces in the format string.
  return fmt::format(R"({{"from":"{}","to":"{}"}})", util::FormatRFC3339(from), util::FormatRFC3339(to));
}

// When the outage stops counting: its end, or its latest cycle while it lasts.
std::int64_t lastSecond(const Outage& o) { return o.End ? o.End->sec : o.Start.sec + o.Seconds; }

std::int64_t overlap(std::int64_t a, std::int64_t b, std::int64_t from, std::int64_t to) {
  // The length of the overlap of [a, b] and [from, to], never negative: 10..30 against 20..50
  // gives min(30, 50) - max(10, 20) = 10.
  return std::max<std::int64_t>(0, std::min(b, to) - std::max(a, from));
}

std::string localClock(std::int64_t sec) {
  const std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

void Outage::WriteJSON(util::JsonWriter& w) const {
  w.BeginObject();
  w.Key("start").String(util::FormatRFC3339(Start));
  // end is written as null while the outage is open, which decodeOutage accepts.
  w.Key("end");
  if (End) {
    w.String(util::FormatRFC3339(*End));
  } else {
    w.Null();
  }
  w.Key("seconds").Int(Seconds);
  w.Key("worst").String(Worst);
  w.Key("lowest").Double(Lowest);
  w.Key("where").String(Where);
  w.Key("cycles").Int(Cycles);
  w.EndObject();
}

std::string EncodeJSON(const std::vector<Outage>& outages) {
  util::JsonWriter w;
  w.BeginArray();
  for (const Outage& o : outages) o.WriteJSON(w);
  w.EndArray();
  return w.Ok() ? w.Take() : std::string();
}

std::string EncodeCSV(const std::vector<Outage>& outages) {
  std::string out = "start,end,seconds,worst,lowest,where,cycles\n";
  // An open outage leaves the end column empty.
  for (const Outage& o : outages) {
    // Level and diagnosis names are fixed words: nothing here needs quoting.
    out += fmt::format("{},{},{},{},{},{},{}\n", util::FormatRFC3339(o.Start),
                       o.End ? util::FormatRFC3339(*o.End) : std::string(), o.Seconds, o.Worst,
                       util::JsonNumber(o.Lowest), o.Where, o.Cycles);
  }
  return out;
}

std::string EndLine(const Outage& o) {
  // A where that does not parse is described as Unknown. The second time shown is the end, or the
  // latest cycle of an open outage.
  const auto where = quality::ParseWhere(o.Where).value_or(Where::Unknown);
  return fmt::format("[outage] {} to {} ({}), worst {}, {}", localClock(o.Start.sec), localClock(lastSecond(o)),
                     util::FormatDuration(std::chrono::seconds(o.Seconds)), o.Worst, quality::WhereWords(where));
}

OutageLog::OutageLog(const std::string& dir) {
  // With no directory there are no files, and the lists live in memory only. Both files use the
  // same name in log lines.
  if (!dir.empty()) {
    outageFile_.emplace(util::JoinPath({dir, "outages.json"}), "outages", kMaxFileBytes);
    spanFile_.emplace(util::JoinPath({dir, "monitored.json"}), "outages", kMaxFileBytes);
  }
  // Loading takes saveMu_ like each Record, since loadLocked may save.
  std::lock_guard save(saveMu_);
  loadLocked();
}

std::unique_ptr<OutageLog> NewOutageLog(const std::string& dir) { return std::make_unique<OutageLog>(dir); }

void OutageLog::loadLocked() {
  if (!outageFile_) return;
  std::vector<Outage> outages;
  // Load has already checked each element with decodeOutage, so decoding again cannot fail here;
  // the same holds for spans below.
  for (const std::string& e : outageFile_->Load([](std::string_view t) { return decodeOutage(t).has_value(); })) {
    outages.push_back(*decodeOutage(e));
  }
  std::vector<Span> spans;
  for (const std::string& e : spanFile_->Load([](std::string_view t) { return decodeSpan(t).has_value(); })) {
    const auto [from, to] = *decodeSpan(e);
    spans.push_back({from, to});
  }
  // Only the newest may still be open; one open before the program stopped is closed
  // at its latest cycle.
  bool closed = false;
  // An outage still open on disk was left by a run that stopped. It is closed at its latest cycle,
  // Start plus Seconds, and the file is then rewritten whole once.
  for (Outage& o : outages) {
    if (!o.End) {
      o.End = fromSec(o.Start.sec + o.Seconds);
      closed = true;
    }
  }
  {
    std::lock_guard lock(mu_);
    outages_ = std::move(outages);
    spans_ = std::move(spans);
  }
  if (closed) outageFile_->Save(ArrayFile::Change::Other, {}, [this] { return outageElementsLocked(); });
}

std::vector<std::string> OutageLog::outageElementsLocked() const {
  std::vector<std::string> out;
  out.reserve(outages_.size());
  for (const Outage& o : outages_) out.push_back(encodeOutage(o));
  return out;
}

std::vector<std::string> OutageLog::spanElementsLocked() const {
  std::vector<std::string> out;
  out.reserve(spans_.size());
  for (const Span& s : spans_) out.push_back(encodeSpan(s.From, s.To));
  return out;
}

bool OutageLog::trimLocked(const util::Time& now) {
  // The cutoff lies kMaxDays days before now.
  const std::int64_t oldest = now.sec - kMaxDays * kDaySeconds;
  bool trimmed = false;
  // Only the leading run of outages that ended before the cutoff is dropped. The first outage that
  // is not old, an open one included, stops the cut.
  const auto oldOutage = [&](const Outage& o) { return o.End && o.End->sec < oldest; };
  if (!outages_.empty() && oldOutage(outages_.front())) {
    outages_.erase(outages_.begin(), std::find_if_not(outages_.begin(), outages_.end(), oldOutage));
    trimmed = true;
  }
  // Past the cap plus the margin, only the newest stay: with kMaxSpans 10000 and the margin 1000,
  // spans are cut back to 10000 when they reach 11001.
  if (outages_.size() > kMaxOutages + kTrimMargin) {
    outages_.erase(outages_.begin(), outages_.end() - kMaxOutages);
    trimmed = true;
  }
  const auto oldSpan = [&](const Span& s) { return s.To.sec < oldest; };
  if (!spans_.empty() && oldSpan(spans_.front())) {
    spans_.erase(spans_.begin(), std::find_if_not(spans_.begin(), spans_.end(), oldSpan));
    trimmed = true;
  }
  if (spans_.size() > kMaxSpans + kTrimMargin) {
    spans_.erase(spans_.begin(), spans_.end() - kMaxSpans);
    trimmed = true;
  }
  // True tells the caller to rewrite both files whole.
  return trimmed;
}

void OutageLog::noteBadLocked(Outage& open, quality::QualityLevel level, const Cycle& cycle) {
  const auto whereIndex = static_cast<std::size_t>(cycle.Where);
  // Worst is set on the first cycle and afterwards only raised.
  if (open.Cycles == 0 || level.value > levelValue(open.Worst)) open.Worst = std::string(level.String());
  open.Lowest = open.Cycles == 0 ? cycle.Score : std::min(open.Lowest, cycle.Score);
  // seen counts this outage's cycles for each place, and first holds the cycle index at which each
  // place was first seen.
  if (open_.seen[whereIndex]++ == 0) open_.first[whereIndex] = open.Cycles;
  ++open.Cycles;
  // The place seen most wins, and a tie goes to the place seen first: A seen twice from cycle 0
  // and B seen twice from cycle 1 gives A.
  std::size_t best = whereIndex;
  for (std::size_t i = 0; i < open_.seen.size(); ++i) {
    if (open_.seen[i] > open_.seen[best] ||
        (open_.seen[i] == open_.seen[best] && open_.seen[i] > 0 && open_.first[i] < open_.first[best])) {
      best = i;
    }
  }
  open.Where = std::string(quality::WhereName(quality::kAllWheres[best]));
}

std::optional<Outage> OutageLog::Record(const Cycle& cycle) {
  using Change = ArrayFile::Change;
  // Whole seconds throughout, as stored.
  const util::Time t = wholeSecondUTC(cycle.Time);
  // Not connected, or a level past the known ones, counts as Offline.
  const bool known = cycle.Level.value >= 0 && cycle.Level.value <= quality::QualityLevel::Offline.value;
  const quality::QualityLevel level = cycle.Connected && known ? cycle.Level : quality::QualityLevel::Offline;
  // Levels worse than Fair are bad.
  const bool bad = level.value > quality::QualityLevel::Fair.value;
  std::lock_guard save(saveMu_);
  Change spanChange = Change::Appended;
  std::optional<Change> outageChange;
  std::optional<Outage> ended;
  std::string lastOutage, lastSpan;
  {
    std::lock_guard lock(mu_);
    // A span is extended when the cycle comes no more than two intervals after its end, and never
    // less than 2 seconds: with a 30 s interval, 60 s later extends it and 61 s later starts a new
    // one. A time before the span's end also starts a new one.
    const std::int64_t gapLimit =
        2 * std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(cycle.Interval).count());
    if (!spans_.empty() && t >= spans_.back().To && t.sec - spans_.back().To.sec <= gapLimit) {
      spans_.back().To = t;
      spanChange = Change::ReplacedLast;
    } else {
      spans_.push_back({t, t});
    }

    Outage* open = !outages_.empty() && !outages_.back().End ? &outages_.back() : nullptr;
    if (open != nullptr) {
      // The outage total grows by the time since the outage last counted, and never goes
      // backwards.
      totals_.Seconds += static_cast<double>(std::max<std::int64_t>(0, t.sec - lastSecond(*open)));
      open->Seconds = std::max<std::int64_t>(0, t.sec - open->Start.sec);
      if (bad) {
        noteBadLocked(*open, level, cycle);
      } else {
        // A good cycle closes the outage at this time. A copy is returned, and the count of ended
        // outages for its place goes up.
        open->End = t;
        ended = *open;
        if (const auto w = quality::ParseWhere(open->Where)) ++totals_.Ended[static_cast<std::size_t>(*w)];
      }
      // Either way the open outage is the last element and is replaced in the file.
      outageChange = Change::ReplacedLast;
    } else if (bad) {
      Outage o;
      o.Start = t;
      outages_.push_back(std::move(o));
      // A new outage starts its place counts afresh.
      open_ = OpenCounts{};
      noteBadLocked(outages_.back(), level, cycle);
      outageChange = Change::Appended;
    }
    totals_.Current = cycle.Where;

    // A trim moves elements, so both files are rewritten whole and their last elements are not
    // read; the lists may now be empty.
    if (trimLocked(t)) {
      spanChange = Change::Other;
      outageChange = Change::Other;
    }
  }
  // Files are written after mu_ is released, so readers are not held up by disk I/O.
  if (outageFile_) {
    // Only this holder of saveMu_ changes the lists, so it may read them without mu_.
    if (outageChange) {
      if (*outageChange != Change::Other) lastOutage = encodeOutage(outages_.back());
      outageFile_->Save(*outageChange, lastOutage, [this] { return outageElementsLocked(); });
    }
    // The span file is saved every cycle, since each cycle appends a span or extends the last one.
    if (spanChange != Change::Other) lastSpan = encodeSpan(spans_.back().From, spans_.back().To);
    spanFile_->Save(spanChange, lastSpan, [this] { return spanElementsLocked(); });
  }
  return ended;
}

std::vector<Outage> OutageLog::Overlapping(const util::Time& from, const util::Time& to) const {
  std::vector<Outage> out;
  std::lock_guard lock(mu_);
  // Newest first. An outage is included when it touches the window, with both ends counted
  // inclusively.
  for (auto it = outages_.rbegin(); it != outages_.rend(); ++it) {
    if (it->Start.sec <= to.sec && lastSecond(*it) >= from.sec) out.push_back(*it);
  }
  return out;
}

Uptime OutageLog::Summarize(const util::Time& now, util::Duration span) const {
  const std::int64_t to = now.sec;
  // The window is the last `span` seconds up to now.
  const std::int64_t from = to - std::chrono::duration_cast<std::chrono::seconds>(span).count();
  Uptime u;
  std::lock_guard lock(mu_);
  for (const Span& s : spans_) u.Monitored += overlap(s.From.sec, s.To.sec, from, to);
  for (const Outage& o : outages_) {
    const std::int64_t last = lastSecond(o);
    // An outage that touches the window only at its edge still counts toward Outages, with no
    // downtime.
    if (o.Start.sec > to || last < from) continue;
    ++u.Outages;
    u.Down += overlap(o.Start.sec, last, from, to);
  }
  // Down is capped at Monitored so the ratio is never below 0. Available keeps four decimals: 3600
  // s monitored with 36 s down gives 0.99. With nothing monitored, Available keeps its default.
  u.Down = std::min(u.Down, u.Monitored);
  if (u.Monitored > 0) {
    const double ratio = static_cast<double>(u.Monitored - u.Down) / static_cast<double>(u.Monitored);
    u.Available = std::round(ratio * 10000) / 10000;
  }
  return u;
}

Totals OutageLog::GetTotals() const {
  std::lock_guard lock(mu_);
  // A copy taken under mu_.
  return totals_;
}

}  // namespace orvane::outages
