#pragma once
// Carried in the set of checkers for completeness; never run.

#include <memory>
#include <string>

#include "checker/records.hpp"

namespace orvane::checker {

struct TCPChecker {
  std::string host;
  std::string port;
  Duration timeout{0};
};

inline std::unique_ptr<TCPChecker> NewTCPChecker(std::string host, std::string port, Duration timeout) {
  return std::make_unique<TCPChecker>(TCPChecker{std::move(host), std::move(port), timeout});
}

}  // namespace orvane::checker
