#pragma once
// The start-up options: the command line's values over the built-in targets.

#include <string>
#include <vector>

#include "util/duration.hpp"

namespace orvane::app {

struct Options {
  std::string PingTarget;     // -ping-target
  util::Duration Interval{0}; // -interval
  std::string DNSDomain;      // -dns-domain
  std::string DNSServer;      // -dns-server, "host:port"
  std::string ProbeURL;       // -probe-url
  util::Duration Timeout{0};  // built in: 3 s
  std::string APIAddr;        // -addr
  bool Headless = false;      // -no-gui, or no display
  std::string OnPoor;         // -on-poor
  std::string OnRecover;      // -on-recover
  // True when -interval was given on the command line (it then sets the check period).
  bool IntervalSet = false;
};

// The built-in values (public targets, 5 s, 3 s, ":9876").
Options defaultConfig();

}  // namespace orvane::app
