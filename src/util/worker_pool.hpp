#pragma once
// A fixed set of owned worker threads that run submitted jobs from one bounded queue.
// With one worker the jobs run one at a time in submission order, which is how each
// listener of a component hears its events in order without holding up the others.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::util {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  // What Submit does when `capacity` jobs already wait.
  enum class WhenFull {
    Reject,      // refuse the new job
    DropOldest,  // drop the oldest waiting job (logged) and queue the new one
  };

  // `name` starts the pool's log lines ("[quality] report listener 1"). Up to
  // `workers` threads are started as work arrives, never more; none is started here.
  WorkerPool(std::string name, std::size_t workers, std::size_t capacity, WhenFull whenFull);
  // Stop().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` for a worker and returns without waiting for it. False when the job
  // was not queued: the queue is full under Reject, the pool is stopping, or no worker
  // exists and none can be started (the failure is logged). Under DropOldest a job is
  // also kept when no worker can be started yet: the next Submit tries again.
  // Safe from any thread, including a job of this pool.
  bool Submit(Job job);

  // Lets the workers finish every queued job, then joins them; jobs that no worker
  // could take run on the calling thread. Later Submit calls return false. Must not
  // be called from a job of this pool. Idempotent.
  void Stop();

 private:
  void work();
  bool startWorkerLocked();

  const std::string name_;
  const std::size_t maxWorkers_;
  const std::size_t capacity_;
  const WhenFull whenFull_;

  // Guards every member below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool startFailureLogged_ = false;
  std::size_t dropped_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace orvane::util
