#pragma once
// The HTTP server under Server: one Asio event loop on a thread of its own, a listener
// that accepts, one Session per connection, and a graceful stop with a deadline.
// Requests that may block run on tasks of their own and post their reply back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/router.hpp"
#include "api/sse.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orvane::api {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

class Session;

class HttpServer {
 public:
  // Largest request header block and request body accepted.
  static constexpr std::uint32_t kHeaderLimit = 64 * 1024;
  static constexpr std::uint64_t kBodyLimit = 1024 * 1024;

  HttpServer(std::string addr, Components components, std::shared_ptr<StreamHub> hub);
  // Closes every connection, cancels the tasks of requests in progress and waits
  // for them.
  ~HttpServer();

  // Starts the serving task: logs "[api] Listening on http://<addr>", listens and
  // serves; a listen failure is logged as "[api] Server error: ..." and ends the task.
  void Start();
  // Waits for the listen attempt; the bound port, 0 when it failed.
  unsigned short Port() const;
  // Stops accepting, closes idle connections, lets the others finish their request;
  // returns when none is left, or with the context's error when it ends first.
  std::optional<util::Error> Shutdown(const util::Context& ctx);

 private:
  friend class Session;

  void serve();
  std::optional<util::Error> listen();
  void doAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void stopAccepting();
  void beginShutdown();
  void closeAll();
  template <class Pred>
  bool waitLocked(std::unique_lock<std::mutex>& lock, const util::Context& ctx, Pred pred) const;

  // For sessions, on the loop thread.
  void addSession(Session* s);
  void removeSession(Session* s);
  bool shuttingDown() const { return shuttingDown_; }
  const std::string& date();
  // Runs `fn` on a task of its own; the token given to it is stopped when the server
  // is destroyed. The destructor waits for every such task.
  void runTask(std::function<void(std::stop_token)> fn);

  const std::string addr_;
  const Components components_;
  const std::shared_ptr<StreamHub> hub_;

  // Guards the members up to and including tasks_; cv_ signals their changes.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool started_ = false;
  bool listenDone_ = false;
  unsigned short port_ = 0;
  bool shutdownPosted_ = false;
  bool acceptorClosed_ = false;
  bool loopEnded_ = false;
  std::unordered_set<Session*> sessions_;
  int tasks_ = 0;

  std::stop_source teardown_;

  // Loop thread only.
  bool shuttingDown_ = false;
  std::chrono::milliseconds acceptDelay_{0};
  std::int64_t dateSecond_ = -1;
  std::string date_;

  // Declared after everything that sessions touch, so that sessions still queued in
  // the loop are destroyed while those members exist.
  net::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  net::steady_timer acceptRetry_{ioc_};
  std::thread thread_;
};

}  // namespace orvane::api
