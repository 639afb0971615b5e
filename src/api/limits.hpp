#pragma once
// How much the HTTP server lets its clients hold and do: how long a request may take
// to arrive, how many connections may be open at once, whether other machines may
// control.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvane::api {

// Whether peers that are not on this machine's loopback may use the control routes.
enum class RemoteControl { Refused, Allowed };

struct ServerLimits {
  // A request must arrive whole (head and body) within this time from when its
  // connection starts waiting for it, or the connection is closed. Event streams,
  // once open, have no limit.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  // An event stream whose client has taken no byte for this long while bytes wait
  // for it is closed.
  std::chrono::milliseconds streamStallTimeout{std::chrono::seconds(60)};
  // Connections open at once, event streams included; 0 takes ConnectionCap of the
  // open-files limit when the server starts.
  std::size_t maxConnections = 0;
  // The request bodies that may be read at once, their sizes added up (a chunked
  // body counts as its route's limit): past that a request with a body gets 503.
  std::uint64_t bodyBudget = 8u << 20;
  RemoteControl remoteControl = RemoteControl::Refused;
};

// The connections a process allowed `openFiles` descriptors keeps open at most: a
// quarter of them, and at least 128, stay free for the checks, the files, the hooks
// and the listener; never more than 4,096 (each may hold a 64 KiB request head).
std::size_t ConnectionCap(std::uint64_t openFiles);

}  // namespace orvane::api
