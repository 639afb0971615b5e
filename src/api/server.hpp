#pragma once
// The local HTTP interface: JSON routes, the event stream, the settings endpoint
// and the dashboard page, served by one Asio event loop on a task of its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/limits.hpp"
#include "commands/command_history.hpp"
#include "quality/aggregator.hpp"
#include "quality/scheduler.hpp"
#include "config/config.hpp"
#include "history/score.hpp"
#include "outages/outages.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orvane::api {

// The embedded dashboard page.
std::string_view DashboardPage();

class StreamHub;
class HttpServer;
class Metrics;
class CommandLog;

class Server {
 public:
  // `history`, `cfgMgr` and `scoreHist` may be null. Nothing is owned; everything
  // must outlive the server. Starts nothing. `limits` other than the defaults are for
  // tests.
  Server(std::string addr, quality::QualityAggregator* aggregator, quality::Scheduler* scheduler,
         commands::CommandHistory* history, config::Manager* cfgMgr, history::ScoreHistory* scoreHist,
         ServerLimits limits = {});
  // Closes every connection, open event streams included, and waits for the tasks of
  // requests in progress, which it cancels.
  ~Server();

  // Registers the stream listeners, listens and starts serving on a task of its own;
  // returns once the listen attempt is over. Logs "[api] Listening on http://..." once
  // bound; when listening fails, logs "[api] Server error: ..." and returns that
  // error (a taken port also says that another instance may be running). Called
  // once; later calls return none.
  std::optional<util::Error> Start();
  // Stops accepting, closes idle connections and waits for requests in progress until
  // they end or `deadline` passes; the deadline's error then. Open event streams end
  // only with their client, so they keep it waiting until the deadline.
  std::optional<util::Error> Shutdown(const util::Context& deadline);

  // The outages the reading routes and metrics show (none when never called). Before
  // Start; `outages` must outlive the server.
  void SetOutages(const outages::OutageLog* outages) { outages_ = outages; }

  // For tests and benchmarks: the bound port, once the listen attempt has finished
  // (waits for it); 0 when listening failed or Start was not called.
  unsigned short Port() const;

 private:
  const std::string addr_;
  const ServerLimits limits_;
  quality::QualityAggregator* const aggregator_;
  quality::Scheduler* const scheduler_;
  commands::CommandHistory* const history_;
  config::Manager* const cfgMgr_;
  history::ScoreHistory* const scoreHist_;
  const outages::OutageLog* outages_ = nullptr;
  // The open event streams and the event id counter. Shared with the listeners that
  // Start registers, which are never removed and may outlive the server.
  std::shared_ptr<StreamHub> hub_;
  // The counters of "/metrics", fed by a scheduler listener that may outlive the server.
  std::shared_ptr<Metrics> metrics_;
  // The command history as it is sent, fed by a history listener that may outlive the
  // server; null without a history.
  std::shared_ptr<CommandLog> commandLog_;
  // Made by Start.
  std::unique_ptr<HttpServer> server_;
};

std::unique_ptr<Server> NewServer(std::string addr, quality::QualityAggregator* aggregator,
                                  quality::Scheduler* scheduler, commands::CommandHistory* history,
                                  config::Manager* cfgMgr, history::ScoreHistory* scoreHist,
                                  ServerLimits limits = {});

}  // namespace orvane::api
