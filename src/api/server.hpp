#pragma once
// The local HTTP interface: JSON routes, the event stream, the settings endpoint
// and the dashboard page, served by one Asio event loop on a task of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/command_history.hpp"
#include "checker/aggregator.hpp"
#include "checker/scheduler.hpp"
#include "config/config.hpp"
#include "history/score.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orvane::api {

// The embedded dashboard page.
std::string_view DashboardPage();

class Server {
 public:
  // `history`, `cfgMgr` and `scoreHist` may be null. Nothing is owned; everything
  // must outlive the server. Starts nothing.
  Server(std::string addr, checker::QualityAggregator* aggregator, checker::Scheduler* scheduler,
         CommandHistory* history, config::Manager* cfgMgr, history::ScoreHistory* scoreHist);
  ~Server();

  // Registers the stream listeners and starts serving on a task of its own; logs
  // "[api] Listening on http://<addr>", or "[api] Server error: ..." when listening fails.
  void Start();
  // Stops accepting, closes idle connections and waits for requests in progress until
  // they end or `deadline` passes; the deadline's error then.
  std::optional<util::Error> Shutdown(const util::Context& deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(std::string addr, checker::QualityAggregator* aggregator,
                                  checker::Scheduler* scheduler, CommandHistory* history,
                                  config::Manager* cfgMgr, history::ScoreHistory* scoreHist);

}  // namespace orvane::api
