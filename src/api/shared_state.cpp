/*
 * Holds the state every HTTP and stream session shares, and the bookkeeping that runs on the loop
 * thread: which pool a blocking request goes to, a Date header cached per second, the list of
 * sessions still waiting for a request, and a byte budget for request bodies. Only the shutdown
 * flag and the two session registries sit under mu_, so another thread can drain and tear down,
 * and each change to them notifies cv_, on which WaitDrained sleeps. BeginShutdown marks shutdown
 * and closes idle HTTP sessions, WaitDrained returns once both registries are empty, and CloseAll
 * then StopPools finish teardown after the loop has stopped.
 */
#include "api/shared_state.hpp"

#include <chrono>
#include <ctime>
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "api/http_session.hpp"
#include "api/stream_session.hpp"

namespace orvane::api {

// Both pools refuse a job, rather than wait, once their backlog is full (16 waiting checks, 32
// waiting other jobs).
SharedState::SharedState(api::Components components, std::shared_ptr<StreamHub> hub, ServerLimits limits)
    : components_(components),
      hub_(std::move(hub)),
      limits_(limits),
      policy_(limits.remoteControl, OwnHostNames()),
      checks_("[api] check pool", kCheckWorkers, kCheckBacklog, util::WorkerPool::WhenFull::Reject),
      requests_("[api] request pool", kRequestWorkers, kRequestBacklog, util::WorkerPool::WhenFull::Reject) {}

util::WorkerPool& SharedState::PoolFor(const Request& req) {
  // Only the path from TargetPath is compared, so every request other than /api/check, whatever
  // its route, shares requests_.
  return TargetPath(req.target()) == "/api/check" ? checks_ : requests_;
}

void SharedState::StopPools() {
  checks_.Stop();
  requests_.Stop();
}

const std::string& SharedState::Date() {
  const std::time_t now = std::time(nullptr);
  // Formats at most once per second; dateSecond_ starts at -1, so the first call always formats.
  // With the fixed English names, a time of 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The returned
  // reference changes on a call in a later second.
  if (now != dateSecond_) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    date_ = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    dateSecond_ = now;
  }
  return date_;
}

std::size_t SharedState::OpenConnections() const {
  std::lock_guard lock(mu_);
  return https_.size() + streams_.size();
}

SharedState::WaitingList::iterator SharedState::StartWaiting(HttpSession* s) {
  return waiting_.insert(waiting_.end(), s);
}

void SharedState::StopWaiting(WaitingList::iterator it) { waiting_.erase(it); }

HttpSession* SharedState::OldestWaiting() const { return waiting_.empty() ? nullptr : waiting_.front(); }

bool SharedState::ReserveBody(std::uint64_t bytes) {
  // Compared as a difference so that reserved plus bytes is never computed and cannot wrap. With a
  // budget of 100 and 60 reserved, 40 bytes are taken and 41 refused. This relies on the reserved
  // total never passing the budget, which this method keeps.
  if (bytes > limits_.bodyBudget - bodiesReserved_) return false;
  bodiesReserved_ += bytes;
  return true;
}

// Clamped, so releasing more than is reserved leaves 0 instead of wrapping the unsigned counter.
void SharedState::ReleaseBody(std::uint64_t bytes) { bodiesReserved_ -= std::min(bytes, bodiesReserved_); }

template <class Session>
void SharedState::join(std::unordered_set<Session*>& sessions, Session* s) {
  std::lock_guard lock(mu_);
  sessions.insert(s);
}

template <class Session>
void SharedState::leave(std::unordered_set<Session*>& sessions, Session* s) {
  std::lock_guard lock(mu_);
  sessions.erase(s);
  // Wakes WaitDrained to check again whether both registries are now empty.
  cv_.notify_all();
}

void SharedState::Join(HttpSession* s) { join(https_, s); }
void SharedState::Leave(HttpSession* s) { leave(https_, s); }
void SharedState::Join(StreamSession* s) { join(streams_, s); }
void SharedState::Leave(StreamSession* s) { leave(streams_, s); }

bool SharedState::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shuttingDown_;
}

void SharedState::BeginShutdown() {
  // Sessions join and leave on this thread only, so the copies stay valid.
  std::vector<HttpSession*> https;
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    https.assign(https_.begin(), https_.end());
    cv_.notify_all();
  }
  // The sessions are called from the copy once mu_ is released, so nothing CloseIfIdle does runs
  // while the lock is held.
  for (HttpSession* s : https) s->CloseIfIdle();
}

std::optional<util::Error> SharedState::WaitDrained(const util::Context& ctx) const {
  std::unique_lock lock(mu_);
  const auto drained = [&] { return shuttingDown_ && https_.empty() && streams_.empty(); };
  while (!drained()) {
    if (auto err = ctx.Err()) return err;
    // With no deadline, the wait wakes at least hourly; the loop then checks ctx.Err and the
    // registries again.
    const auto until = ctx.Deadline().value_or(util::Context::Clock::now() + std::chrono::hours(1));
    // Returns early when the context's token asks to stop, when the deadline passes, or once
    // drained() holds; the loop's ctx.Err check turns the first two into the returned error.
    cv_.wait_until(lock, ctx.Token(), until, drained);
  }
  return std::nullopt;
}

void SharedState::CloseAll() {
  std::vector<HttpSession*> https;
  std::vector<StreamSession*> streams;
  {
    std::lock_guard lock(mu_);
    https.assign(https_.begin(), https_.end());
    streams.assign(streams_.begin(), streams_.end());
  }
  // Closed from the copies, outside mu_, as in BeginShutdown.
  for (HttpSession* s : https) s->Close();
  for (StreamSession* s : streams) s->Close();
}

}  // namespace orvane::api
