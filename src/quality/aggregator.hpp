#pragma once
// Turns one cycle's three records into the current QualityReport: five sub-scores,
// the user's weights, a penalty for failed checks, the level, and the offline state.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "quality/report.hpp"
#include "util/listeners.hpp"

namespace orvane::quality {

class QualityAggregator {
 public:
  // Each listener has one delivery task of its own, owned by the aggregator: it hears
  // reports one at a time, in the order they were published, each as its own copy.
  // It may block and may call GetReport; a slow listener delays only itself.
  using Listener = std::function<void(QualityReport)>;
  // Called on the publishing task itself, under the write lock, right after the report
  // is replaced: no task is woken for it, so a listener that only updates something
  // in memory costs no more than its own work. It must not block (no waiting on
  // another task, on a lock held across slow work, or on I/O that may stall) and must
  // not call OnChange, OnChangeInline, Update or Stop; GetReport is fine. An exception
  // it throws is logged and goes no further.
  using InlineListener = std::function<void(const QualityReport&)>;

  // Reports that may wait for one listener; beyond this the oldest is dropped and
  // logged. A cycle takes seconds, so only a listener stuck for hours fills it.
  static constexpr std::size_t kListenerBacklog = 256;

  // `cfgMgr` may be null: the built-in defaults are used on every update.
  explicit QualityAggregator(const config::Manager* cfgMgr);
  // Stop().
  ~QualityAggregator();

  // Registers `listener` for good (there is no removal). From the next report on it
  // hears every report after it is in place, in publication order, on its delivery
  // task. Offline cycles reach it only when they are the first scored cycle or end a
  // connected state. Waits while an Update is running.
  void OnChange(Listener listener);
  // Registers `listener` for good, like OnChange, but delivered inline (see
  // InlineListener): it hears every later published report in publication order,
  // after the delivery-task listeners have been handed it, and never after Stop has
  // returned. Waits while an Update is running.
  void OnChangeInline(InlineListener listener);
  // Scores one cycle under the write lock, replaces the report, logs the "[quality]"
  // line and notifies listeners (of offline cycles, only the first scored one and
  // those that end a connected state). Safe from several tasks at once. A cycle in
  // which a record failed for want of a local resource (an error of kind
  // LocalResource) is logged and not scored: the report stays, no listener hears
  // anything, and the result is none. Otherwise the result is this cycle's report,
  // published or not.
  std::optional<QualityReport> Update(const checker::PingResult& ping, const checker::DNSResult& dns, const checker::HTTPResult& http);
  QualityReport GetReport() const;
  // Delivers the reports already published, then ends the delivery tasks; later
  // reports are scored but reach no listener. Waits while an Update is running, so
  // that no inline listener runs once it has returned. Called before the listeners'
  // targets go away, never from a listener. Idempotent.
  void Stop();

 private:
  config::AppConfig getCfg() const;
  void logReport() const;
  void notifyChange() const;

  void setReport(QualityReport r);

  // Held for the whole of an Update: orders the updates, their log lines and the
  // reports entering onChange_.
  std::mutex mu_;
  // Guards report_ against readers. Only Update writes it, holding both locks, so it
  // reads report_ under mu_ alone; GetReport takes only this one, so a reader never
  // waits for an Update's log line or settings read.
  mutable std::mutex reportMu_;
  QualityReport report_;
  util::Listeners<QualityReport> onChange_{"[quality] listener", kListenerBacklog};
  // Guarded by mu_, as is stopped_, which ends their calls.
  std::vector<InlineListener> inline_;
  bool stopped_ = false;
  const config::Manager* const cfgMgr_;
};

std::unique_ptr<QualityAggregator> NewQualityAggregator(const config::Manager* cfgMgr);

// The sub-score curves (0..100; a NaN input gives 0). Inputs in milliseconds or percent.
double LatencyScore(double ms);
double JitterScore(double ms);
double PacketLossScore(double percent);
double DNSScore(double ms);
double TTFBScore(double ms);

}  // namespace orvane::quality
