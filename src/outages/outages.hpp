#pragma once
// Outages: runs of cycles whose level is Poor or Offline, built from every cycle (not
// only the published reports), kept in ~/.local/share/orvane/outages.json, and the
// time monitored (in monitored.json), from which availability is summed up.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outages/array_file.hpp"
#include "quality/diagnosis.hpp"
#include "quality/report.hpp"
#include "util/duration.hpp"
#include "util/time.hpp"

namespace orvane::outages {

// One outage. Times are whole seconds in UTC.
struct Outage {
  util::Time Start;               // the first cycle of Poor or Offline
  std::optional<util::Time> End;  // the first cycle of Fair or better; none while it lasts
  std::int64_t Seconds = 0;       // End - Start; while it lasts, up to its latest cycle
  std::string Worst;              // level name
  double Lowest = 0;              // score
  std::string Where;              // the diagnosis seen most often; ties to the first seen
  std::int64_t Cycles = 0;

  // {"start":...,"end":...|null,"seconds":...,"worst":...,"lowest":...,"where":...,"cycles":...}
  void WriteJSON(util::JsonWriter& w) const;
};

// The outages as a JSON array, in the given order; empty when a score cannot be written.
std::string EncodeJSON(const std::vector<Outage>& outages);
// The same as CSV: the header line "start,end,seconds,worst,lowest,where,cycles", then
// one line per outage, `end` empty while it lasts.
std::string EncodeCSV(const std::vector<Outage>& outages);
// "[outage] 14:02:10 to 14:09:40 (7m30s), worst Offline, your network", in local time.
std::string EndLine(const Outage& o);

// One check cycle as the outages see it.
struct Cycle {
  util::Time Time;
  quality::QualityLevel Level;
  double Score = 0;
  bool Connected = false;
  quality::Where Where = quality::Where::None;
  // The check period: a gap longer than twice this between cycles is not monitored.
  util::Duration Interval{0};
};

// One window of the uptime summary: seconds monitored and in outages, their ratio
// (none when nothing was monitored) and the outages that overlap the window.
struct Uptime {
  std::int64_t Monitored = 0;
  std::int64_t Down = 0;
  std::optional<double> Available;
  std::int64_t Outages = 0;
};

// The counters of this run, for metrics.
struct Totals {
  std::array<std::uint64_t, quality::kAllWheres.size()> Ended{};  // outages ended, by where
  double Seconds = 0;                                              // seconds in outages
  std::optional<quality::Where> Current;                           // the latest cycle's diagnosis
};

class OutageLog {
 public:
  // At most this many outages, and none that ended longer ago than kMaxDays.
  static constexpr std::size_t kMaxOutages = 10000;
  static constexpr std::int64_t kMaxDays = 400;

  // Reads dir/outages.json and dir/monitored.json (an empty `dir`: memory only). An
  // outage that was still open is closed at its latest cycle, and the file updated.
  explicit OutageLog(const std::string& dir);

  // Counts `cycle`: starts, extends or ends an outage and extends the time monitored,
  // then brings the files up to date. Returns the outage that this cycle ended. Called
  // on the task that ran the cycle; cycles are taken in the order of the calls.
  std::optional<Outage> Record(const Cycle& cycle);

  // Copies of the outages that overlap [from, to], newest first.
  std::vector<Outage> Overlapping(const util::Time& from, const util::Time& to) const;
  // The window of `span` before `now`.
  Uptime Summarize(const util::Time& now, util::Duration span) const;
  Totals GetTotals() const;

 private:
  struct Span {
    util::Time From, To;
  };
  // What only the open outage needs: how often each diagnosis was seen, and in which
  // of its cycles first. Guarded by mu_.
  struct OpenCounts {
    std::array<std::int64_t, quality::kAllWheres.size()> seen{};
    std::array<std::int64_t, quality::kAllWheres.size()> first{};
  };

  void loadLocked();
  // Every element of each file, in order; the caller holds mu_ or saveMu_.
  std::vector<std::string> outageElementsLocked() const;
  std::vector<std::string> spanElementsLocked() const;
  // Drops what is past the caps; true when anything was dropped.
  bool trimLocked(const util::Time& now);
  // Counts one more cycle of the open outage `open`, at `level`.
  void noteBadLocked(Outage& open, quality::QualityLevel level, const Cycle& cycle);

  // Held across one Record, file writes included, so saves land in cycle order.
  std::mutex saveMu_;
  std::optional<ArrayFile> outageFile_, spanFile_;
  // Guards outages_, spans_, totals_ and open_ for readers; never held across file I/O.
  mutable std::mutex mu_;
  std::vector<Outage> outages_;  // oldest first; only the last may be open
  std::vector<Span> spans_;      // oldest first
  Totals totals_;
  OpenCounts open_;
};

std::unique_ptr<OutageLog> NewOutageLog(const std::string& dir);

}  // namespace orvane::outages
