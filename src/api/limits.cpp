/*
 * Derives the connection cap from the open-files limit, keeping a reserve free.
 */
#include "api/limits.hpp"

#include <algorithm>

namespace orvane::api {

std::size_t ConnectionCap(std::uint64_t openFiles) {
  constexpr std::uint64_t kMinReserve = 128;
  constexpr std::uint64_t kMaxConnections = 4096;
  const std::uint64_t reserve = std::max(openFiles / 4, kMinReserve);
  // With 1024 files the reserve is 256 and the cap 768; with 200 the reserve is 128, 200 is not
  // above 256, so the cap is 100.
  const std::uint64_t cap = openFiles > 2 * reserve ? openFiles - reserve : openFiles / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, 1, kMaxConnections));
}

}  // namespace orvane::api
