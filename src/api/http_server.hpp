#pragma once
// The HTTP server under Server: the listener that accepts connections on the loop of
// its SharedState, one thread that runs that loop, and a graceful stop with a
// deadline. Each connection is an HttpSession, or a StreamSession once it asks for
// the event stream; routes that may block run on the worker pools of the shared
// state, which this server owns with it. At the connection cap a new connection
// closes the one that has waited longest for its request (head or body), or, when
// none does, is closed at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/router.hpp"
#include "api/shared_state.hpp"
#include "api/sse.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orvane::api {

class HttpServer {
 public:
  // A `limits.maxConnections` of 0 takes ConnectionCap of the open-files limit now.
  HttpServer(std::string addr, Components components, std::shared_ptr<StreamHub> hub, ServerLimits limits = {});
  // Stops the loop, closes every connection, open streams included, cancels the
  // blocking routes in progress and waits for the pools' jobs.
  ~HttpServer();

  // Starts the loop's thread, which listens and serves, and waits for the listen
  // attempt. Once bound, logs "[api] Listening on http://<bound address>/" (for every
  // interface: "http://0.0.0.0:<port>/ (every interface; open
  // http://localhost:<port>/)"). A listen failure is logged as "[api] Server error:
  // ..." and returned, and nothing is served; so is a thread that cannot be started
  // ("cannot start the server thread: ..."). Called once; later calls return none.
  std::optional<util::Error> Start();
  // Waits for the listen attempt; the bound port, 0 when it failed or nothing started.
  unsigned short Port() const;
  // Stops accepting, closes idle connections, lets the others finish their request;
  // returns when none is left, or with the context's error when it ends first.
  std::optional<util::Error> Shutdown(const util::Context& ctx);

 private:
  using error_code = boost::system::error_code;
  using tcp = net::ip::tcp;

  void serve();
  std::optional<util::Error> listen();
  void doAccept();
  void onAccept(const error_code& ec, tcp::socket socket);
  // At the cap: makes room by closing the longest-waiting session; false when every
  // open connection is busy (a request or a stream) and `socket` must be refused.
  bool makeRoom();
  void doAcceptRetry();
  void onAcceptRetry(const error_code& ec);
  void stopAccepting();
  void beginShutdown();
  // The listen attempt is over: `port` is the bound one, 0 when nothing is served
  // (`err` then says why).
  void listenEnded(unsigned short port, std::optional<util::Error> err = std::nullopt);

  const std::string addr_;
  SharedState state_;

  // Guards started_, listenDone_, port_ and shutdownPosted_; cv_ signals listenDone_.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool started_ = false;
  bool listenDone_ = false;
  unsigned short port_ = 0;
  bool shutdownPosted_ = false;
  // Why the listen attempt failed; guarded by mu_.
  std::optional<util::Error> listenError_;

  // Loop thread only.
  std::chrono::milliseconds acceptDelay_{0};
  std::optional<std::chrono::steady_clock::time_point> lastRefusalLog_;

  // On state_'s loop, so declared after it. The guard keeps the loop running until
  // teardown, so that a posted shutdown always runs.
  tcp::acceptor acceptor_{state_.Ioc()};
  net::steady_timer acceptRetry_{state_.Ioc()};
  net::executor_work_guard<net::io_context::executor_type> work_{state_.Ioc().get_executor()};
  std::thread thread_;
};

}  // namespace orvane::api
