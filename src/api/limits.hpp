#pragma once
// How much the HTTP server lets its clients hold: how long a request may take to
// arrive, and how many connections may be open at once.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvane::api {

struct ServerLimits {
  // A request must arrive whole (head and body) within this time from when its
  // connection starts waiting for it, or the connection is closed. Event streams,
  // once open, have no limit.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  // Connections open at once, event streams included; 0 takes ConnectionCap of the
  // open-files limit when the server starts.
  std::size_t maxConnections = 0;
};

// The connections a process allowed `openFiles` descriptors keeps open at most: a
// quarter of them, and at least 128, stay free for the checks, the files, the hooks
// and the listener; never more than 4,096 (each may hold a 64 KiB request head).
std::size_t ConnectionCap(std::uint64_t openFiles);

}  // namespace orvane::api
