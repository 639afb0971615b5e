/*
 * Connects the HTTP interface to its data sources. The constructor only stores the borrowed
 * components and makes the stream hub and the metrics. Start builds the command log, copies every
 * pointer into a Components value for the HttpServer, and registers change listeners. These
 * listeners push quality reports and command records to the open streams and feed cycle results
 * into the metrics. The listeners capture shared pointers to the hub, metrics and log rather than
 * the Server, so they stay valid after it is destroyed. Shutdown and Port forward to the
 * HttpServer and do nothing before Start.
 */
#include "api/server.hpp"

#include "api/command_log.hpp"
#include "api/http_server.hpp"
#include "api/metrics.hpp"
#include "api/sse.hpp"

namespace orvane::api {

Server::Server(std::string addr, quality::QualityAggregator* aggregator, quality::Scheduler* scheduler,
               commands::CommandHistory* history, config::Manager* cfgMgr, history::ScoreHistory* scoreHist,
               ServerLimits limits)
    : addr_(std::move(addr)),
      limits_(limits),
      aggregator_(aggregator),
      scheduler_(scheduler),
      history_(history),
      cfgMgr_(cfgMgr),
      scoreHist_(scoreHist),
      hub_(std::make_shared<StreamHub>()),
      metrics_(std::make_shared<Metrics>()) {}

Server::~Server() = default;

std::optional<util::Error> Server::Start() {
  // A second call returns here, so the listeners are never registered twice.
  if (server_) return std::nullopt;
  if (history_ != nullptr) commandLog_ = std::make_shared<CommandLog>(history_);
  // Components is copied at this point, so a SetOutages call made after Start never reaches the
  // routes or the metrics.
  server_ = std::make_unique<HttpServer>(
      addr_, Components{aggregator_, scheduler_, commandLog_.get(), cfgMgr_, scoreHist_, metrics_.get(), outages_}, hub_, limits_);
  aggregator_->OnChange([hub = hub_](quality::QualityReport report) { hub->broadcastSSE("quality", report); });
  if (scheduler_ != nullptr) {
    scheduler_->OnChange([metrics = metrics_](quality::CheckResult result) { metrics->ObserveCycle(result); });
  }
  if (history_ != nullptr) {
    // Encoded on the history's delivery task, once for the log and every stream.
    history_->OnChange([hub = hub_, log = commandLog_](commands::CommandRecord record) {
      // Add decides whether a record yields an event; when it does, the one encoded event goes to
      // every open stream.
      if (auto event = log->Add(record)) hub->broadcast(*event);
    });
  }
  return server_->Start();
}

std::optional<util::Error> Server::Shutdown(const util::Context& deadline) {
  if (!server_) return std::nullopt;
  return server_->Shutdown(deadline);
}

unsigned short Server::Port() const { return server_ ? server_->Port() : 0; }

std::unique_ptr<Server> NewServer(std::string addr, quality::QualityAggregator* aggregator,
                                  quality::Scheduler* scheduler, commands::CommandHistory* history, config::Manager* cfgMgr,
                                  history::ScoreHistory* scoreHist, ServerLimits limits) {
  return std::make_unique<Server>(std::move(addr), aggregator, scheduler, history, cfgMgr, scoreHist, limits);
}

}  // namespace orvane::api
