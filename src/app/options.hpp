#pragma once
// The start-up options: the command line's values over the built-in targets.

#include <optional>
#include <string>
#include <vector>

#include "util/duration.hpp"

namespace orvane::app {

struct Options {
  std::string PingTarget;     // -ping-target
  util::Duration Interval{0}; // -interval; 0: the settings' period
  std::string DNSDomain;      // -dns-domain
  std::string DNSServer;      // -dns-server, "host:port"
  std::string ProbeURL;       // -probe-url
  std::string Gateway;        // -gateway: "auto", "none" or an address
  util::Duration Timeout{0};  // built in: 3 s
  std::string APIAddr;        // -addr
  bool Headless = false;      // -no-gui, or no display
  // -allow-remote-control: peers not on this machine's loopback may change the
  // settings, run checks and read the command log.
  bool AllowRemoteControl = false;
  std::string OnPoor;         // -on-poor
  std::string OnRecover;      // -on-recover
  // True when -interval was given on the command line (it then sets the check period).
  bool IntervalSet = false;
};

// The built-in values (public targets, no interval of its own, 3 s, ":9876").
Options defaultConfig();

// The outcome of reading the command line.
struct ParsedOptions {
  // defaultConfig() with the given options applied; Headless only from -no-gui.
  Options options;
  // Set when the process is to end at once: 0 after a help or version request, 2
  // after an undefined option or a value that cannot be read or is out of range (the
  // line names the option and what it expects). `message` then holds what to print
  // (the error line, if any, and the usage listing; or the version line), on
  // standard error unless `toStream` says otherwise (help and version: standard
  // output).
  std::optional<int> exitStatus;
  std::string message;
  enum class Stream { Stderr, Stdout };
  Stream toStream = Stream::Stderr;
};

// Reads `args` (the arguments after the program name): options with one or two
// dashes, a value as the next argument or after "="; stops at the first argument
// that is not an option, or after a lone "--". Values are checked here: -addr
// host:port with a port from 1 to 65535, -dns-server an IP address with a port,
// -probe-url http(s) with a host, -interval not negative, -ping-target not empty.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The usage listing: every option with its value kind, help text and non-empty default,
// then the -version request.
std::string Usage();

// "orvane <version> (<git description>)\n": the -version reply.
std::string VersionLine();

// `_ORVANE_CHILD` is exactly "1": this process is a tray child of a root parent.
bool isChildMode();
// `DISPLAY` or else `WAYLAND_DISPLAY` is set and non-empty.
bool isGUIAvailable();

}  // namespace orvane::app
