#pragma once
// Turns one cycle's three records into the current QualityReport: five sub-scores,
// the user's weights, a penalty for failed checks, the level, and the offline state.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "quality/report.hpp"
#include "config/config.hpp"

namespace orvane::quality {

class QualityAggregator {
 public:
  // A listener runs on a task of its own for each report it hears, with its own
  // copy; it may block, and deliveries to it are not ordered.
  using Listener = std::function<void(QualityReport)>;

  // `cfgMgr` may be null: the built-in defaults are used on every update.
  explicit QualityAggregator(const config::Manager* cfgMgr);

  // Registers `listener` for good (there is no removal). From the next report on it
  // is called on a fresh detached task per report, with its own copy, after the
  // report is in place: it may block and may call GetReport, but deliveries can
  // overlap and arrive out of order. Offline cycles reach it only when they end a
  // connected state. Waits while an Update is running.
  void OnChange(Listener listener);
  // Scores one cycle under the write lock, replaces the report, logs the "[quality]"
  // line and notifies listeners (of offline cycles, only the one that ends a
  // connected state). Safe from several tasks at once.
  void Update(const checker::PingResult& ping, const checker::DNSResult& dns, const checker::HTTPResult& http);
  QualityReport GetReport() const;

 private:
  config::AppConfig getCfg() const;
  void logReport() const;
  void notifyChange() const;

  // Guards report_ and onChange_.
  mutable std::shared_mutex mu_;
  QualityReport report_;
  std::vector<Listener> onChange_;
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
