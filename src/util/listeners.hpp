#pragma once
// An append-only list of listeners, each with one delivery thread and a bounded
// backlog of its own: every listener hears the published values one at a time, in
// publication order, and a slow listener delays only itself.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/worker_pool.hpp"

namespace orvane::util {

template <class T>
class Listeners {
 public:
  using Listener = std::function<void(T)>;

  // `name` starts the log lines of the listeners' pools ("[quality] listener" gives
  // "[quality] listener 1: ..."); `backlog` values may wait for one listener before
  // the oldest is dropped (and logged).
  Listeners(std::string name, std::size_t backlog) : name_(std::move(name)), backlog_(backlog) {}
  // Stop().
  ~Listeners() { Stop(); }

  // Registers `listener` for good; it hears values published from now on.
  void Add(Listener listener) {
    std::lock_guard lock(mu_);
    const std::string name = name_ + " " + std::to_string(subscribers_.size() + 1);
    subscribers_.emplace_back(new Subscriber{
        std::move(listener), WorkerPool(name, 1, backlog_, WorkerPool::WhenFull::DropOldest)});
  }

  // Queues a copy of `value` for every listener and returns without waiting. Callers
  // that publish from several threads serialise their calls (under their own lock)
  // to fix the order in which every listener hears the values.
  void Publish(const T& value) const {
    std::lock_guard lock(mu_);
    for (const auto& s : subscribers_) {
      s->delivery.Submit([s = s.get(), value] { s->listener(value); });
    }
  }

  // Delivers what is queued, then ends the delivery threads; later values reach no
  // listener. Must not be called from a listener, nor under a lock that a listener
  // takes. Idempotent.
  void Stop() {
    std::vector<Subscriber*> subscribers;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : subscribers_) subscribers.push_back(s.get());
    }
    for (Subscriber* s : subscribers) s->delivery.Stop();
  }

 private:
  struct Subscriber {
    Listener listener;
    WorkerPool delivery;
  };

  const std::string name_;
  const std::size_t backlog_;
  // Guards subscribers_ (the list; each pool has its own lock).
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Subscriber>> subscribers_;
};

}  // namespace orvane::util
