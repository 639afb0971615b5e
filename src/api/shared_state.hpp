#pragma once
// What the HTTP server's sessions share, handed to each of them: the components the
// routes read, the open event streams, the event loop, the worker pools for the
// routes that may block, the Date header, and the registry of open sessions that a
// graceful shutdown and the teardown walk.
//
// HttpServer owns it and outlives every session. A session still held by a handler
// in the loop when the server goes is destroyed with the io_context, which is
// declared after everything a session touches on its way out.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/io_context.hpp>

#include "api/limits.hpp"
#include "api/policy.hpp"
#include "api/router.hpp"
#include "api/sse.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/worker_pool.hpp"

namespace orvane::api {

namespace net = boost::asio;

class HttpSession;
class StreamSession;

class SharedState {
 public:
  // Threads and waiting jobs of the pool for check cycles, and of the pool for the
  // other routes that may block (a settings save, a history read).
  static constexpr std::size_t kCheckWorkers = 2;
  static constexpr std::size_t kCheckBacklog = 16;
  static constexpr std::size_t kRequestWorkers = 2;
  static constexpr std::size_t kRequestBacklog = 32;

  // `limits.maxConnections` must be set (not 0).
  SharedState(api::Components components, std::shared_ptr<StreamHub> hub, ServerLimits limits);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  const api::Components& Components() const { return components_; }
  StreamHub& Hub() const { return *hub_; }
  // The one loop every session and the listener run on; one thread runs it.
  net::io_context& Ioc() { return ioc_; }

  // The pool for a request that ModeOf calls Blocking: check cycles have their own,
  // so that a burst of checks never holds up a settings save or a history read. A
  // job runs on a worker and posts what it produced back to Ioc().
  util::WorkerPool& PoolFor(const Request& req);
  // Teardown, after CloseAll has cancelled what the jobs serve: waits for the jobs
  // that run and runs the waiting ones (their replies are posted into the stopped
  // loop and dropped with it).
  void StopPools();

  // Loop thread only: the Date header's value for the current second.
  const std::string& Date();

  const ServerLimits& Limits() const { return limits_; }
  // Who may do what: consulted with each request's head before its route runs.
  const AccessPolicy& Policy() const { return policy_; }
  // Connections open now: request sessions and event streams.
  std::size_t OpenConnections() const;

  // The request sessions that wait for a request that has not arrived whole (head or
  // body), oldest first: the first to go when the connections run out. Loop thread
  // only (or teardown, once the loop has stopped).
  using WaitingList = std::list<HttpSession*>;
  WaitingList::iterator StartWaiting(HttpSession* s);
  void StopWaiting(WaitingList::iterator it);
  // The session that has waited longest; null when none waits.
  HttpSession* OldestWaiting() const;

  // Loop thread only: takes `bytes` of the body budget for a request body being read;
  // false, taking nothing, when that would pass Limits().bodyBudget.
  bool ReserveBody(std::uint64_t bytes);
  void ReleaseBody(std::uint64_t bytes);

  // A session joins when it is made and leaves when it is destroyed: on the loop
  // thread, or with the io_context at teardown.
  void Join(HttpSession* s);
  void Leave(HttpSession* s);
  void Join(StreamSession* s);
  void Leave(StreamSession* s);

  // Any thread: true once BeginShutdown has run; a reply then ends its connection.
  bool ShuttingDown() const;
  // On the loop thread, once the listener no longer accepts (or on any thread when
  // no loop will ever run): sets ShuttingDown and closes the HTTP connections that
  // wait for a request of which nothing has arrived.
  void BeginShutdown();
  // Any thread: waits until BeginShutdown has run and no session is left; the
  // context's error when it ends first.
  std::optional<util::Error> WaitDrained(const util::Context& ctx) const;
  // Teardown, once the loop has stopped: closes every session, open streams included,
  // and cancels the blocking routes in progress.
  void CloseAll();

 private:
  template <class Session>
  void join(std::unordered_set<Session*>& sessions, Session* s);
  template <class Session>
  void leave(std::unordered_set<Session*>& sessions, Session* s);

  const api::Components components_;
  const std::shared_ptr<StreamHub> hub_;
  const ServerLimits limits_;
  const AccessPolicy policy_;

  // Guards shuttingDown_, https_ and streams_; cv_ signals their changes.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool shuttingDown_ = false;
  std::unordered_set<HttpSession*> https_;
  std::unordered_set<StreamSession*> streams_;

  // Loop thread only.
  WaitingList waiting_;
  std::uint64_t bodiesReserved_ = 0;
  std::int64_t dateSecond_ = -1;
  std::string date_;

  net::io_context ioc_{1};
  // After the loop they post to, so that they are stopped before it goes.
  util::WorkerPool checks_;
  util::WorkerPool requests_;
};

}  // namespace orvane::api
