/*
 * Builds the start-up options from a table of flags. Each flag pairs a name and value kind with a
 * setter, which checks a value and stores it in an Options, and with a function giving the default
 * to show. ParseOptions applies setters, found by name through findFlag, to a copy of
 * defaultConfig(), and Usage prints the same table with the defaults it shows. Any error, help or
 * version request ends the walk at once, with an exit status and the text to print.
 */
#include "app/options.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "api/address.hpp"
#include "orvane/version.hpp"
#include "util/text.hpp"

namespace orvane::app {

using namespace std::chrono_literals;

// Interval stays 0 here, which means the settings give the period; Usage shows these values as the
// flags' defaults.
Options defaultConfig() {
  Options o;
  o.PingTarget = "1.1.1.1";
  o.Interval = 0s;
  o.DNSDomain = "google.com";
  o.DNSServer = "8.8.8.8:53";
  o.ProbeURL = "https://connectivitycheck.gstatic.com/generate_204";
  o.Timeout = 3s;
  o.APIAddr = ":9876";
  o.Gateway = "auto";
  return o;
}

namespace {

// The kind picks the word Usage prints after the name and whether a value may come from the next
// argument, which Bool never takes.
enum class Kind { Bool, Text, Duration };

struct Flag {
  std::string_view name;
  Kind kind;
  std::string_view help;
  // Stores a value read from the command line; an error text when it cannot be read.
  std::function<std::optional<std::string>(Options&, std::string_view)> set;
  // The default as shown in the usage listing; empty when there is none to show.
  std::function<std::string(const Options&)> shownDefault;
};

// Only these six spellings count each way; "yes", "on" or an empty value give nullopt, which
// boolFlag reports as "parse error".
std::optional<bool> parseBool(std::string_view v) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Why `v` cannot be taken; none when it can.
using Check = std::optional<std::string> (*)(std::string_view v);

std::optional<std::string> anyText(std::string_view) { return std::nullopt; }

std::optional<std::string> nonEmpty(std::string_view v) {
  if (v.empty()) return "want a host name or address, not an empty value";
  return std::nullopt;
}

// A decimal port from 1 to 65535, nothing else.
bool validPort(std::string_view port) {
  // Length and digit checks come first so stoi never sees a sign, blanks or a number too big for
  // int; "0" and "65536" pass them and fail the range.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

std::optional<std::string> listenAddress(std::string_view v) {
  constexpr std::string_view want = "want host:port with a port from 1 to 65535 (\":9876\" for every interface)";
  auto parsed = api::ParseListenAddress(v);
  if (!parsed) return std::string(want) + "; " + parsed.error().Message();
  // A parsed address with port 0 is refused as well, with only the wanted form as the reason.
  if (parsed->port == 0) return std::string(want);
  return std::nullopt;
}

std::optional<std::string> dnsServer(std::string_view v) {
  constexpr std::string_view want = "want an IP address and a port, as 192.0.2.53:53 or [2001:db8::53]:53";
  std::string host;
  std::string_view port;
  // Bracketed form: the host lies between "[" and the first "]:", the port after it, so "[::1]:53"
  // gives host "::1" and port "53".
  if (v.starts_with('[')) {
    const auto close = v.find("]:");
    if (close == std::string_view::npos) return std::string(want);
    host = std::string(v.substr(1, close - 1));
    port = v.substr(close + 2);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::string(want);
  } else {
    const auto colon = v.rfind(':');
    if (colon == std::string_view::npos) return std::string(want);
    host = std::string(v.substr(0, colon));
    port = v.substr(colon + 1);
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::string(want);
  }
  if (!validPort(port)) return std::string(want);
  return std::nullopt;
}

std::optional<std::string> probeURL(std::string_view v) {
  constexpr std::string_view want = "want an http:// or https:// URL with a host";
  const auto sep = v.find("://");
  if (sep == std::string_view::npos) return std::string(want);
  const std::string_view scheme = v.substr(0, sep);
  if (!util::EqualFold(scheme, "http") && !util::EqualFold(scheme, "https")) return std::string(want);
  std::string_view authority = v.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::string(want);
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) return std::string(want);
  return std::nullopt;
}

// The check runs before the store, so a refused value leaves the field as it was; the shown
// default is the field's value, so an empty one such as OnPoor shows none.
Flag textFlag(std::string_view name, std::string_view help, std::string Options::*field, Check check = anyText) {
  return Flag{name, Kind::Text, help,
              [field, check](Options& o, std::string_view v) -> std::optional<std::string> {
                if (auto err = check(v)) return err;
                o.*field = std::string(v);
                return std::nullopt;
              },
              [field](const Options& o) { return o.*field; }};
}

// The shown default is always empty, so no boolean flag lists a default.
Flag boolFlag(std::string_view name, std::string_view help, bool Options::*field) {
  return Flag{name, Kind::Bool, help,
              [field](Options& o, std::string_view v) -> std::optional<std::string> {
                auto b = parseBool(v);
                if (!b) return "parse error";
                o.*field = *b;
                return std::nullopt;
              },
              [](const Options&) { return std::string(); }};
}

// Sorted by name, as the usage listing shows them.
const std::vector<Flag>& flags() {
  // Built once on first use; findFlag hands out pointers into it, which stay valid for the whole
  // run.
  static const std::vector<Flag> all = {
      textFlag("addr", "API listen address (host:port)", &Options::APIAddr, listenAddress),
      boolFlag("allow-remote-control",
               "let other machines change the settings, run checks and read the command log "
               "(by default only this machine may)",
               &Options::AllowRemoteControl),
      textFlag("dns-domain", "domain name to look up when timing DNS", &Options::DNSDomain),
      textFlag("dns-server", "DNS server to time (IP address:port, [IPv6]:port)", &Options::DNSServer, dnsServer),
      Flag{"gateway", Kind::Text, "default gateway to ping as well: auto (from the routing table), none, or an address",
           [](Options& o, std::string_view v) -> std::optional<std::string> {
             if (v.empty()) return "auto, none or an address";
             o.Gateway = std::string(v);
             return std::nullopt;
           },
           [](const Options& o) { return o.Gateway; }},
      Flag{"interval", Kind::Duration,
           "check interval (e.g. 5s, 30s; at least 5s); without it, or with 0, the settings file's\n"
           "    \tinterval_seconds (30s by default)",
           [](Options& o, std::string_view v) -> std::optional<std::string> {
             // Only a negative duration is refused here; 0 is taken and still sets IntervalSet.
             auto d = util::ParseDuration(v);
             if (!d) return d.error();
             if (*d < util::Duration::zero()) return "want a duration that is not negative";
             o.Interval = *d;
             o.IntervalSet = true;
             return std::nullopt;
           },
           // No default of its own: the settings give the period.
           [](const Options&) { return std::string(); }},
      boolFlag("no-gui", "run without system tray (headless/server mode)", &Options::Headless),
      textFlag("on-poor", "command to run when quality drops to Poor/Offline", &Options::OnPoor),
      textFlag("on-recover", "command to run when quality recovers from Poor", &Options::OnRecover),
      textFlag("ping-target", "ICMP ping target (IPv4 address or host name)", &Options::PingTarget, nonEmpty),
      textFlag("probe-url", "URL whose response headers are timed (http:// or https://)", &Options::ProbeURL,
               probeURL),
  };
  return all;
}

// A linear search by exact name; the dashes and any "=value" are already stripped.
const Flag* findFlag(std::string_view name) {
  for (const Flag& f : flags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace

std::string Usage() {
  const Options defaults = defaultConfig();
  std::string out = "Usage of orvane:\n";
  for (const Flag& f : flags()) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::Text) out += " string";
    if (f.kind == Kind::Duration) out += " duration";
    out += "\n    \t";
    out += f.help;
    const std::string def = f.shownDefault(defaults);
    if (!def.empty()) out += " (default " + (f.kind == Kind::Text ? util::Quote(def) : def) + ")";
    out += "\n";
  }
  // -version has no table entry: ParseOptions answers it, and -h and -help, only after findFlag
  // finds no such flag.
  out += "  -version\n    \tprint the version and exit\n";
  return out;
}

std::string VersionLine() { return "orvane " + std::string(build::kFullVersion) + "\n"; }

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  result.options = defaultConfig();
  // Returns a copy of the result with status 2 and the error line followed by the whole usage
  // listing.
  auto fail = [&](const std::string& line) {
    result.exitStatus = 2;
    result.message = line + "\n" + Usage();
    return result;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Parsing stops here, and no later argument is read: "-" alone or any word without a leading
    // dash ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ("-" included)
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    // Refuses names such as "---x", "-=v" or a bare "-".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));

    std::optional<std::string_view> value;
    // Split at the first '=', so "-on-poor=a=b" gives "a=b", and "-on-poor=" gives an empty value
    // rather than taking the next argument.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        result.exitStatus = 0;
        result.message = Usage();
        result.toStream = ParsedOptions::Stream::Stdout;
        return result;
      }
      if (name == "version") {
        result.exitStatus = 0;
        result.message = VersionLine();
        result.toStream = ParsedOptions::Stream::Stdout;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (flag->kind == Kind::Bool) {
      // A boolean takes a value only after '='. "-no-gui false" sets true, then stops at "false"
      // as the first non-option. The error path always has a value, since "true" parses.
      if (auto err = flag->set(result.options, value.value_or("true"))) {
        return fail("invalid boolean value " + util::Quote(*value) + " for -" + std::string(name) + ": " + *err);
      }
      continue;
    }
    // Without '=', the next argument is the value whatever it looks like, even one starting with a
    // dash.
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (auto err = flag->set(result.options, *value)) {
      return fail("invalid value " + util::Quote(*value) + " for flag -" + std::string(name) + ": " + *err);
    }
  }
  return result;
}

namespace {
// An unset variable and an empty one count alike.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
}  // namespace

// Only the exact text "1" counts; "true" or "01" do not.
bool isChildMode() {
  const char* v = std::getenv("_ORVANE_CHILD");
  return v != nullptr && std::string_view(v) == "1";
}

bool isGUIAvailable() { return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY"); }

}  // namespace orvane::app
