#include "util/worker_pool.hpp"

#include <system_error>
#include <utility>

#include "util/log.hpp"

namespace orvane::util {

WorkerPool::WorkerPool(std::string name, std::size_t workers, std::size_t capacity, WhenFull whenFull)
    : name_(std::move(name)), maxWorkers_(workers == 0 ? 1 : workers), capacity_(capacity), whenFull_(whenFull) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::startWorkerLocked() {
  try {
    workers_.emplace_back([this] { work(); });
    startFailureLogged_ = false;
    return true;
  } catch (const std::system_error& e) {
    if (!startFailureLogged_) {
      startFailureLogged_ = true;
      Logf("{} cannot start a worker thread: {}", name_, e.what());
    }
    return false;
  }
}

bool WorkerPool::Submit(Job job) {
  std::size_t dropped = 0;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    // One more thread only when every running one is busy.
    if (idle_ == 0 && workers_.size() < maxWorkers_ && !startWorkerLocked() && workers_.empty() &&
        whenFull_ == WhenFull::Reject) {
      return false;
    }
    if (jobs_.size() >= capacity_) {
      if (whenFull_ == WhenFull::Reject) return false;
      jobs_.pop_front();
      dropped = ++dropped_;
    }
    jobs_.push_back(std::move(job));
  }
  // Woken after the lock is let go, a worker takes the job at once instead of
  // sleeping again on the lock: a context switch fewer per job.
  cv_.notify_one();
  if (dropped > 0) Logf("{} fell behind: dropped its oldest waiting event ({} dropped so far)", name_, dropped);
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to do
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (std::thread& t : workers) t.join();
  // Left over when no worker could ever be started.
  std::deque<Job> rest;
  {
    std::lock_guard lock(mu_);
    rest.swap(jobs_);
  }
  for (Job& job : rest) job();
}

}  // namespace orvane::util
