/*
 * Checks the command-line layer: the built-in values of defaultConfig, how ParseOptions turns an
 * argument list into Options or into an exit status with a message and a stream, the Usage and
 * VersionLine texts, and the two environment probes. ParseOptions does not exit by itself; a test
 * reads exitStatus to tell a normal run from a stop. Help and version give status 0 with their
 * text on standard output. Bad input gives status 2 with one error line followed by the whole
 * usage on standard error. Parsing accepts one or two dashes and halts at the first non-option, at
 * "-" and after "--".
 */
#include "app/options.hpp"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

namespace orvane::app {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// IntervalSet stays false until -interval is given, so a zero Interval here is told apart from an
// explicit "-interval 0"; per the Usage text, either way defers to the settings file's
// interval_seconds.
TEST(DefaultConfig, BuiltInValues) {
  const Options o = defaultConfig();
  EXPECT_EQ(o.PingTarget, "1.1.1.1");
  EXPECT_EQ(o.Interval, 0s);  // the settings give the period
  EXPECT_EQ(o.DNSDomain, "google.com");
  EXPECT_EQ(o.DNSServer, "8.8.8.8:53");
  EXPECT_EQ(o.ProbeURL, "https://connectivitycheck.gstatic.com/generate_204");
  EXPECT_EQ(o.Timeout, 3s);
  EXPECT_EQ(o.APIAddr, ":9876");
  EXPECT_FALSE(o.Headless);
  EXPECT_EQ(o.OnPoor, "");
  EXPECT_EQ(o.OnRecover, "");
  EXPECT_FALSE(o.IntervalSet);
}

// Accepted command lines and the fields they change; everything else stays default.
TEST(ParseOptions, Grammar) {
  // Each row holds only the fields a command line may change, and the loop also demands a clean
  // parse, so a row also proves that nothing else was refused.
  const struct {
    Args args;
    bool headless;
    util::Duration interval;
    bool intervalSet;
    std::string addr, onPoor;
  } cases[] = {
      {{}, false, 0s, false, ":9876", ""},
      {{"-no-gui"}, true, 0s, false, ":9876", ""},
      {{"--no-gui"}, true, 0s, false, ":9876", ""},
      {{"-no-gui=true"}, true, 0s, false, ":9876", ""},
      {{"-no-gui=1"}, true, 0s, false, ":9876", ""},
      {{"-no-gui=t"}, true, 0s, false, ":9876", ""},
      {{"-no-gui=TRUE"}, true, 0s, false, ":9876", ""},
      {{"-no-gui=True"}, true, 0s, false, ":9876", ""},
      {{"-no-gui=false"}, false, 0s, false, ":9876", ""},
      {{"-no-gui=0"}, false, 0s, false, ":9876", ""},
      {{"-no-gui=F"}, false, 0s, false, ":9876", ""},
      {{"-no-gui", "-no-gui=False"}, false, 0s, false, ":9876", ""},
      // A bool option never takes the next argument as its value.
      {{"-no-gui", "false"}, true, 0s, false, ":9876", ""},
      {{"-interval", "30s"}, false, 30s, true, ":9876", ""},
      {{"--interval=1m30s"}, false, 90s, true, ":9876", ""},
      {{"-interval", "0"}, false, 0s, true, ":9876", ""},
      {{"-interval=1.5h"}, false, 5400s, true, ":9876", ""},
      {{"-addr", "127.0.0.1:8080"}, false, 0s, false, "127.0.0.1:8080", ""},
      {{"-addr", "[::1]:65535"}, false, 0s, false, "[::1]:65535", ""},
      {{"-addr=localhost:1"}, false, 0s, false, "localhost:1", ""},
      {{"-addr", ":1", "-addr", ":2"}, false, 0s, false, ":2", ""},
      {{"-on-poor", "echo a=b", "-no-gui"}, true, 0s, false, ":9876", "echo a=b"},
      {{"-on-poor=echo a=b"}, false, 0s, false, ":9876", "echo a=b"},
      // Parsing stops at the first non-option, at "-" and after "--".
      {{"extra", "-no-gui"}, false, 0s, false, ":9876", ""},
      {{"-interval", "7s", "extra", "-no-gui"}, false, 7s, true, ":9876", ""},
      {{"-", "-no-gui"}, false, 0s, false, ":9876", ""},
      {{"--", "-no-gui"}, false, 0s, false, ":9876", ""},
      {{"-no-gui", "--", "-bogus"}, true, 0s, false, ":9876", ""},
      {{"extra", "-bogus"}, false, 0s, false, ":9876", ""},
  };
  // Worked durations from the table: "1m30s" adds its units to 90s, and "1.5h" scales to 5400s;
  // "-interval 0" gives 0s but still sets IntervalSet.
  for (const auto& c : cases) {
    std::string label;
    // The label wraps each argument in brackets, e.g. [-on-poor][echo a=b], so a failing row shows
    // where spaces fall inside values.
    for (const auto& a : c.args) label += "[" + a + "]";
    const ParsedOptions p = ParseOptions(c.args);
    // ASSERT returns from the whole test at the first refused row, since the field checks below
    // would mean nothing for a line that stopped parsing.
    ASSERT_FALSE(p.exitStatus.has_value()) << label << ": " << p.message;
    EXPECT_EQ(p.options.Headless, c.headless) << label;
    EXPECT_EQ(p.options.Interval, c.interval) << label;
    EXPECT_EQ(p.options.IntervalSet, c.intervalSet) << label;
    EXPECT_EQ(p.options.APIAddr, c.addr) << label;
    EXPECT_EQ(p.options.OnPoor, c.onPoor) << label;
  }
}

// Remote control follows the same bool rules as -no-gui: the bare flag or =true sets it, and a
// later =false or =0 clears it.
TEST(ParseOptions, RemoteControlIsOffUnlessAsked) {
  EXPECT_FALSE(defaultConfig().AllowRemoteControl);
  const std::pair<Args, bool> cases[] = {
      {{}, false},
      {{"-allow-remote-control"}, true},
      {{"--allow-remote-control=true"}, true},
      {{"-allow-remote-control", "-allow-remote-control=false"}, false},
      {{"-allow-remote-control=0", "-no-gui"}, false},
  };
  for (const auto& [args, want] : cases) {
    const ParsedOptions p = ParseOptions(args);
    ASSERT_FALSE(p.exitStatus.has_value()) << p.message;
    EXPECT_EQ(p.options.AllowRemoteControl, want) << (args.empty() ? "" : args[0]);
  }
  // A bool value outside the accepted spellings, such as "maybe", stops parsing with status 2 and
  // is not read as false.
  EXPECT_EQ(*ParseOptions({"-allow-remote-control=maybe"}).exitStatus, 2);
  // Bool options are listed with no kind word after the name, unlike "-addr string".
  EXPECT_NE(Usage().find("  -allow-remote-control\n"), std::string::npos) << Usage();
}

TEST(ParseOptions, TargetsAndRecoverCommand) {
  const ParsedOptions p = ParseOptions({"-ping-target", "127.0.0.1", "--dns-server=127.0.0.1:5353", "-dns-domain",
                                        "example.test", "-probe-url", "http://127.0.0.1:8080/generate_204",
                                        "-on-recover", "notify up", "-gateway", "127.0.0.2"});
  ASSERT_FALSE(p.exitStatus.has_value()) << p.message;
  EXPECT_EQ(p.options.Gateway, "127.0.0.2");
  // With no arguments Gateway is "auto"; "-gateway=" is refused in the errors table below.
  EXPECT_EQ(ParseOptions({}).options.Gateway, "auto");
  EXPECT_EQ(p.options.PingTarget, "127.0.0.1");
  EXPECT_EQ(p.options.DNSServer, "127.0.0.1:5353");
  EXPECT_EQ(p.options.DNSDomain, "example.test");
  EXPECT_EQ(p.options.ProbeURL, "http://127.0.0.1:8080/generate_204");
  EXPECT_EQ(p.options.OnRecover, "notify up");
  // Nothing in this argument list sets Timeout, so it keeps its 3s default while every other
  // target changes.
  EXPECT_EQ(p.options.Timeout, 3s);
}

// Help takes effect where it appears: in "-no-gui -h -bogus" parsing stops at -h, so -bogus is
// never reported. One or two dashes before h or help both count.
TEST(ParseOptions, HelpRequestsEndWithStatusZeroAndTheUsage) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-no-gui", "-h", "-bogus"}}) {
    const ParsedOptions p = ParseOptions(args);
    ASSERT_TRUE(p.exitStatus.has_value()) << args[0];
    EXPECT_EQ(*p.exitStatus, 0);
    EXPECT_EQ(p.message, Usage());
    EXPECT_EQ(p.toStream, ParsedOptions::Stream::Stdout);
  }
  // After the options have ended, -h is just an ignored argument.
  EXPECT_FALSE(ParseOptions({"x", "-h"}).exitStatus.has_value());
}

TEST(ParseOptions, VersionRequestPrintsTheVersionOnStandardOutput) {
  for (const Args& args : {Args{"-version"}, Args{"--version"}, Args{"-no-gui", "-version", "-bogus"}}) {
    const ParsedOptions p = ParseOptions(args);
    ASSERT_TRUE(p.exitStatus.has_value()) << args[0];
    EXPECT_EQ(*p.exitStatus, 0);
    EXPECT_EQ(p.message, VersionLine());
    EXPECT_EQ(p.toStream, ParsedOptions::Stream::Stdout);
  }
  // Only the "orvane 0." prefix and the final newline are fixed; the rest of the version text is
  // not pinned.
  EXPECT_TRUE(VersionLine().starts_with("orvane 0.")) << VersionLine();
  EXPECT_TRUE(VersionLine().ends_with("\n"));
  // Errors stay on standard error.
  EXPECT_EQ(ParseOptions({"-bogus"}).toStream, ParsedOptions::Stream::Stderr);
  // As with -h, "-version" after a non-option is an ordinary argument and stops nothing.
  EXPECT_FALSE(ParseOptions({"x", "-version"}).exitStatus.has_value());
}

// The table shows that a double dash is reported with one (--nogui gives -nogui), that three
// dashes or an empty name are bad syntax, and that a string or duration option at the end of the
// list needs an argument. A bare "5" lacks a unit, while "0" alone passes in the Grammar table.
TEST(ParseOptions, ErrorsNameTheOptionAndValueThenTheUsage) {
  const struct {
    Args args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nogui"}, "flag provided but not defined: -nogui"},
      {{"-no-gui", "-verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-interval", "5"}, "invalid value \"5\" for flag -interval: missing unit in duration \"5\""},
      {{"-interval=fast"}, "invalid value \"fast\" for flag -interval: invalid duration \"fast\""},
      {{"-interval", "5x"}, "invalid value \"5x\" for flag -interval: unknown unit \"x\" in duration \"5x\""},
      {{"-interval="}, "invalid value \"\" for flag -interval: invalid duration \"\""},
      {{"-no-gui=yes"}, "invalid boolean value \"yes\" for -no-gui: parse error"},
      {{"-no-gui="}, "invalid boolean value \"\" for -no-gui: parse error"},
      {{"-interval"}, "flag needs an argument: -interval"},
      {{"-no-gui", "--addr"}, "flag needs an argument: -addr"},
      {{"---addr"}, "bad flag syntax: ---addr"},
      {{"-=5s"}, "bad flag syntax: -=5s"},
      {{"-gateway="}, "invalid value \"\" for flag -gateway: auto, none or an address"},
  };
  for (const auto& c : cases) {
    const ParsedOptions p = ParseOptions(c.args);
    ASSERT_TRUE(p.exitStatus.has_value()) << c.line;
    EXPECT_EQ(*p.exitStatus, 2) << c.line;
    // The message is exactly the error line, one newline, then the unchanged usage.
    EXPECT_EQ(p.message, c.line + "\n" + Usage());
  }
}

// Values that read but cannot work are refused at once, naming the option, the value
// and what it expects; the nearest good values pass.
TEST(ParseOptions, ValuesAreCheckedAtParseTime) {
  // These explanations are shared across rows; for -addr an address that fails to split also gets
  // a "; listen tcp: ..." detail, while port 0 or an empty port gets the explanation alone.
  const std::string addr = "want host:port with a port from 1 to 65535 (\":9876\" for every interface)";
  const std::string dns = "want an IP address and a port, as 192.0.2.53:53 or [2001:db8::53]:53";
  const std::string url = "want an http:// or https:// URL with a host";
  // Accepted rows sit next to refused ones at the edges: port 65535 against 65536, port 1 against
  // 0, "-0s" against "-5s". The DNS server must be an IP literal with a port, so a host name, a
  // bare IPv6 without brackets or a missing port fails, while the URL scheme is matched without
  // regard to case.
  const struct {
    Args args;
    std::string line;  // empty: accepted
  } cases[] = {
      {{"-addr", "nonsense"}, "invalid value \"nonsense\" for flag -addr: " + addr +
                                  "; listen tcp: address nonsense: missing port in address"},
      {{"-addr", ":99999"}, "invalid value \":99999\" for flag -addr: " + addr +
                                "; listen tcp: address 99999: invalid port"},
      {{"-addr", ":0"}, "invalid value \":0\" for flag -addr: " + addr},
      {{"-addr="}, "invalid value \"\" for flag -addr: " + addr + "; listen tcp: address : missing port in address"},
      {{"-addr", "127.0.0.1:"}, "invalid value \"127.0.0.1:\" for flag -addr: " + addr},
      {{"-addr", ":65535"}, ""},
      {{"-addr", ":1"}, ""},
      {{"-dns-server", "8.8.8.8"}, "invalid value \"8.8.8.8\" for flag -dns-server: " + dns},
      {{"-dns-server", "1.2.3.4:abc"}, "invalid value \"1.2.3.4:abc\" for flag -dns-server: " + dns},
      {{"-dns-server", "1.2.3.4:0"}, "invalid value \"1.2.3.4:0\" for flag -dns-server: " + dns},
      {{"-dns-server", "1.2.3.4:65536"}, "invalid value \"1.2.3.4:65536\" for flag -dns-server: " + dns},
      {{"-dns-server", "dns.example:53"}, "invalid value \"dns.example:53\" for flag -dns-server: " + dns},
      {{"-dns-server", "::1:53"}, "invalid value \"::1:53\" for flag -dns-server: " + dns},
      {{"-dns-server", "[::1]"}, "invalid value \"[::1]\" for flag -dns-server: " + dns},
      {{"-dns-server", "[::1]:53"}, ""},
      {{"-dns-server", "127.0.0.1:65535"}, ""},
      {{"-probe-url", "ftp://x"}, "invalid value \"ftp://x\" for flag -probe-url: " + url},
      {{"-probe-url", "notaurl"}, "invalid value \"notaurl\" for flag -probe-url: " + url},
      {{"-probe-url", "http://"}, "invalid value \"http://\" for flag -probe-url: " + url},
      {{"-probe-url", "https:///path"}, "invalid value \"https:///path\" for flag -probe-url: " + url},
      {{"-probe-url", "http://user@:80/"}, "invalid value \"http://user@:80/\" for flag -probe-url: " + url},
      {{"-probe-url", "HTTPS://example.test"}, ""},
      {{"-probe-url", "http://[::1]:8080/generate_204"}, ""},
      {{"-probe-url", "http://127.0.0.1:1/generate_204?x=1"}, ""},
      {{"-interval", "-5s"}, "invalid value \"-5s\" for flag -interval: want a duration that is not negative"},
      {{"-interval", "-0s"}, ""},
      {{"-ping-target="}, "invalid value \"\" for flag -ping-target: want a host name or address, not an empty value"},
      {{"-ping-target", "localhost"}, ""},
  };
  for (const auto& c : cases) {
    const ParsedOptions p = ParseOptions(c.args);
    // An empty expected line means the arguments must parse; the label shows the first and last
    // argument.
    if (c.line.empty()) {
      EXPECT_FALSE(p.exitStatus.has_value()) << c.args[0] << " " << c.args.back() << ": " << p.message;
      continue;
    }
    ASSERT_TRUE(p.exitStatus.has_value()) << c.line;
    EXPECT_EQ(*p.exitStatus, 2) << c.line;
    EXPECT_EQ(p.message, c.line + "\n" + Usage());
  }
}

// Usage is searched for fragments, not compared whole: help text sits on its own line after four
// spaces and a tab, and a non-empty default is appended as (default "..."). For -dns-server,
// -dns-domain, -probe-url and -gateway only the header and the default are pinned, leaving their
// help wording free.
TEST(Usage, ListsEveryOptionWithKindHelpAndDefault) {
  const std::string u = Usage();
  const char* expected[] = {
      "  -addr string\n    \tAPI listen address (host:port) (default \":9876\")\n",
      "  -interval duration\n    \tcheck interval (e.g. 5s, 30s; at least 5s); without it, or with 0, the settings "
      "file's\n    \tinterval_seconds (30s by default)\n",
      "  -no-gui\n    \trun without system tray (headless/server mode)\n",
      "  -on-poor string\n    \tcommand to run when quality drops to Poor/Offline\n",
      "  -on-recover string\n    \tcommand to run when quality recovers from Poor\n",
      "  -ping-target string\n    \tICMP ping target (IPv4 address or host name) (default \"1.1.1.1\")\n",
      "  -dns-server string\n",
      "(default \"8.8.8.8:53\")",
      "  -dns-domain string\n",
      "(default \"google.com\")",
      "  -probe-url string\n",
      "(default \"https://connectivitycheck.gstatic.com/generate_204\")",
      "  -gateway string\n",
      "(default \"auto\")",
      "  -version\n    \tprint the version and exit\n",
  };
  for (const char* part : expected) EXPECT_NE(u.find(part), std::string::npos) << part << "\nin:\n" << u;
}

// setenv and unsetenv change the whole process environment, so each case sets or clears its
// variables itself. isChildMode is true only when _ORVANE_CHILD is exactly "1"; "11", " 1", "yes",
// empty and unset all read false.
TEST(Environment, ChildModeAndDisplayDetection) {
  const struct {
    const char* child;
    bool isChild;
  } childCases[] = {{"1", true}, {"yes", false}, {"11", false}, {"", false}, {" 1", false}, {nullptr, false}};
  for (const auto& c : childCases) {
    if (c.child) setenv("_ORVANE_CHILD", c.child, 1); else unsetenv("_ORVANE_CHILD");
    EXPECT_EQ(isChildMode(), c.isChild) << (c.child ? c.child : "(unset)");
  }
  unsetenv("_ORVANE_CHILD");

  // A GUI counts as available when DISPLAY or WAYLAND_DISPLAY is set and non-empty; a variable set
  // to an empty string counts as unset.
  const struct {
    const char* display;
    const char* wayland;
    bool gui;
  } displayCases[] = {
      {":0", nullptr, true},  {nullptr, "wayland-0", true}, {"", "wayland-0", true},
      {"", "", false},        {nullptr, nullptr, false},    {":0", "", true},
  };
  for (const auto& c : displayCases) {
    if (c.display) setenv("DISPLAY", c.display, 1); else unsetenv("DISPLAY");
    if (c.wayland) setenv("WAYLAND_DISPLAY", c.wayland, 1); else unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(isGUIAvailable(), c.gui) << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-");
  }
  // Both are cleared so that tests run later in the same process inherit no display from the last
  // case.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
}  // namespace orvane::app
