// The command-line parser: the input is the argument list, split at NUL bytes. Any
// list ends in exactly one of three ways: options to run with, help or the version
// (status 0, the usage listing or the version line), or an error (status 2, one line
// and the usage listing). Options that were accepted, written back as "-name=value"
// arguments, are read back the same.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "check.hpp"

namespace app = orvane::app;

namespace {

constexpr std::size_t kMaxArgs = 256;

bool same(const app::Options& a, const app::Options& b) {
  return a.PingTarget == b.PingTarget && a.Interval == b.Interval && a.DNSDomain == b.DNSDomain &&
         a.DNSServer == b.DNSServer && a.ProbeURL == b.ProbeURL && a.Timeout == b.Timeout && a.APIAddr == b.APIAddr &&
         a.Headless == b.Headless && a.OnPoor == b.OnPoor && a.OnRecover == b.OnRecover &&
         a.IntervalSet == b.IntervalSet;
}

std::vector<std::string> writeBack(const app::Options& o) {
  std::vector<std::string> args = {
      "-addr=" + o.APIAddr,         "-dns-domain=" + o.DNSDomain, "--dns-server=" + o.DNSServer,
      "-on-poor=" + o.OnPoor,       "-on-recover=" + o.OnRecover, "-ping-target=" + o.PingTarget,
      "--probe-url=" + o.ProbeURL,  std::string("-no-gui=") + (o.Headless ? "true" : "false"),
  };
  if (o.IntervalSet) {
    // As two arguments, the other way a value may come.
    args.push_back("-interval");
    args.push_back(orvane::util::FormatDuration(o.Interval));
  }
  args.push_back("--");
  args.push_back("-addr=ignored after the end of the options");
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < kMaxArgs) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  const app::ParsedOptions parsed = app::ParseOptions(args);
  static const std::string usage = app::Usage();
  if (parsed.exitStatus) {
    FUZZ_CHECK(*parsed.exitStatus == 0 || *parsed.exitStatus == 2);
    if (*parsed.exitStatus == 0) {
      // Help: the usage listing; -version: its line; both on standard output.
      const bool help = parsed.message == usage && parsed.toStream == app::ParsedOptions::Stream::Stdout;
      const bool version = parsed.message == app::VersionLine() && parsed.toStream == app::ParsedOptions::Stream::Stdout;
      FUZZ_CHECK_MSG(help || version, parsed.message);
    } else {
      FUZZ_CHECK(parsed.message.size() > usage.size() + 1);
      FUZZ_CHECK(parsed.message.ends_with("\n" + usage));
    }
    return 0;
  }
  FUZZ_CHECK(parsed.message.empty());

  const app::ParsedOptions again = app::ParseOptions(writeBack(parsed.options));
  FUZZ_CHECK(!again.exitStatus);
  FUZZ_CHECK(same(again.options, parsed.options));
  return 0;
}
