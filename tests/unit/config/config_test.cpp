/*
 * Tests the settings code. The TOML file is read two ways: through Manager, which repairs values
 * it cannot use and logs a line for each repair, and through Load, which takes the file as
 * written. The tests also cover writing with Save and Update, the TOML and JSON forms, weight
 * normalisation and where the file lives. The fixture points HOME and XDG_CONFIG_HOME at a
 * temporary directory and fixes the umask, so paths and saved modes are known. A replaced global
 * operator new and delete counts heap use on the thread that arms it, so one test can bound how
 * much memory JSON parsing holds at once.
 */
#include "config/config.hpp"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "util/file.hpp"

namespace fs = std::filesystem;
using namespace orvane::config;

// The heap in use, counted by this program's own operator new and delete for the
// thread that arms them (PeakHeapBytes).
thread_local bool tHeapCounted = false;
// Bytes held by counted blocks, as malloc_usable_size reports them, which can exceed the size
// asked for.
thread_local std::int64_t tHeapInUse = 0;
// The highest value tHeapInUse has reached since the last reset.
thread_local std::int64_t tHeapPeak = 0;

void* operator new(std::size_t size) {
  // A request for 0 bytes still gets a distinct block, since new must return a unique non-null
  // pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (tHeapCounted) {
    // The usable size is counted rather than size, so that delete, which only has the pointer,
    // subtracts the same amount.
    tHeapInUse += static_cast<std::int64_t>(::malloc_usable_size(p));
    tHeapPeak = std::max(tHeapPeak, tHeapInUse);
  }
  return p;
}

void operator delete(void* p) noexcept {
  // Blocks allocated before counting began and freed while it runs push tHeapInUse below zero, so
  // the peak measures growth from the start.
  if (p != nullptr && tHeapCounted) tHeapInUse -= static_cast<std::int64_t>(::malloc_usable_size(p));
  std::free(p);
}

// The sized form forwards to the plain one so both kinds of delete subtract.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// The most heap that `f` holds at once on this thread, in bytes, beyond what was in
// use when it began.
template <class F>
std::size_t PeakHeapBytes(F&& f) {
  // Both counters restart at 0. The flags are thread_local, so only allocations on this thread are
  // seen.
  tHeapInUse = tHeapPeak = 0;
  tHeapCounted = true;
  f();
  // Counting stops before returning so the caller's own allocations are left out.
  tHeapCounted = false;
  return static_cast<std::size_t>(tHeapPeak);
}

// Records compare through their file form, which names every field and shows NaN.
std::string show(const AppConfig& c) { return c.ToTOML(); }

AppConfig make(bool notif, std::int64_t interval, CheckToggles checks, WeightRatios w) {
  AppConfig c;
  c.Notifications = notif;
  c.IntervalSeconds = interval;
  c.Checks = checks;
  c.Weights = w;
  return c;
}

// Toggles in the order ping, dns, http, as the cases below read them.
constexpr CheckToggles kAllOn{true, true, true};
constexpr CheckToggles kAllOff{false, false, false};
// Weights in the order latency, jitter, packet loss, DNS, TTFB; these are the values the saved
// defaults show.
constexpr WeightRatios kDefaultW{30, 15, 30, 10, 15};
constexpr WeightRatios kZeroW{0, 0, 0, 0, 0};

// A private XDG_CONFIG_HOME and HOME for each test, restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  // ScopedEnv puts HOME and XDG_CONFIG_HOME back afterwards; both point at directories that do not
  // exist yet.
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    env.Set("HOME", dir + "/home");
    env.Set("XDG_CONFIG_HOME", dir + "/xdg");
    // A known umask of 022 makes the saved file 0644 and its directory 0755.
    oldUmask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask);
    fs::remove_all(dir);
  }
  // Where the settings path resolves under the fixture's XDG_CONFIG_HOME, as PathFromXdgOrHome
  // checks.
  std::string filePath() const { return dir + "/xdg/orvane/config.toml"; }
  void writeFile(const std::string& text) const {
    fs::create_directories(dir + "/xdg/orvane");
    std::ofstream(filePath()) << text;
  }
  std::string readFile() const { return orvane::util::ReadFile(filePath()).value(); }

  std::string dir;
  orvane::testing::ScopedEnv env;
  mode_t oldUmask = 0;
};

TEST_F(ConfigTest, FileReadByManagerWithRepairsAndByLoadWithout) {
  struct Case {
    std::string name, text;
    AppConfig manager, load;
  } cases[] = {
      {"lone notifications line", "notifications = true\n",
       make(true, 30, kAllOn, kDefaultW), make(true, 0, kAllOff, kZeroW)},
      {"interval 4 is too fast", "interval_seconds = 4\n[checks]\nping = true\n[weights]\nlatency = 1\n",
       make(false, 30, {true, false, false}, {1, 0, 0, 0, 0}), make(false, 4, {true, false, false}, {1, 0, 0, 0, 0})},
      {"interval 5 stays", "interval_seconds = 5\n",
       make(false, 5, kAllOn, kDefaultW), make(false, 5, kAllOff, kZeroW)},
      {"negative interval", "interval_seconds = -10\n",
       make(false, 30, kAllOn, kDefaultW), make(false, -10, kAllOff, kZeroW)},
      {"all checks off", "[checks]\nping = false\ndns = false\nhttp = false\n",
       make(false, 30, kAllOn, kDefaultW), make(false, 0, kAllOff, kZeroW)},
      {"all checks off, the rest kept", "interval_seconds = 7\n[checks]\nping = false\ndns = false\nhttp = false\n"
       "[weights]\nlatency = 2\nttfb = 0.5\n",
       make(false, 7, kAllOn, {2, 0, 0, 0, 0.5}), make(false, 7, kAllOff, {2, 0, 0, 0, 0.5})},
      {"all weights 0", "interval_seconds = 60\n[weights]\nlatency = 0.0\njitter = 0\npacket_loss = 0\ndns = -0.0\nttfb = 0\n",
       make(false, 60, kAllOn, kDefaultW), make(false, 60, kAllOff, {0, 0, 0, -0.0, 0})},
      {"weights 1,0,0,0,0 stay", "[weights]\nlatency = 1\njitter = 0\npacket_loss = 0\ndns = 0\nttfb = 0\n",
       make(false, 30, kAllOn, {1, 0, 0, 0, 0}), make(false, 0, kAllOff, {1, 0, 0, 0, 0})},
      {"any order, comments, spacing, inline and dotted tables, unknown keys",
       "# mine\n[weights]\nttfb=2 # end\n  latency   =   12.5\nextra = \"x\"\n\n[other]\nk = [1, 2]\n\n"
       "[checks]\nhttp = true\n",
       make(false, 30, {false, false, true}, {12.5, 0, 0, 0, 2}), make(false, 0, {false, false, true}, {12.5, 0, 0, 0, 2})},
      {"inline and dotted tables", "checks = { dns = true }\nweights.jitter = 3\nnotifications = false\ninterval_seconds = 45\n",
       make(false, 45, {false, true, false}, {0, 3, 0, 0, 0}), make(false, 45, {false, true, false}, {0, 3, 0, 0, 0})},
      // Weights whose shares are not numbers would make every score NaN: the manager
      // takes the default weights instead.
      {"nan weight", "[weights]\nlatency = nan\n",
       make(false, 30, kAllOn, kDefaultW), make(false, 0, kAllOff, {NAN, 0, 0, 0, 0})},
      {"infinite weights", "[weights]\nlatency = inf\njitter = -inf\nttfb = +inf\n",
       make(false, 30, kAllOn, kDefaultW), make(false, 0, kAllOff, {INFINITY, -INFINITY, 0, 0, INFINITY})},
      {"weights that overflow their sum", "[weights]\nlatency = 1e308\njitter = 1e308\n",
       make(false, 30, kAllOn, kDefaultW), make(false, 0, kAllOff, {1e308, 1e308, 0, 0, 0})},
      {"weights whose sum nearly cancels", "[weights]\nlatency = 1e308\njitter = -1e308\ndns = 1e-300\n",
       make(false, 30, kAllOn, kDefaultW), make(false, 0, kAllOff, {1e308, -1e308, 0, 1e-300, 0})},
      {"interval above one day is capped", "interval_seconds = 9223372036854775807\n",
       make(false, 86400, kAllOn, kDefaultW), make(false, INT64_MAX, kAllOff, kZeroW)},
      {"one day stays", "interval_seconds = 86400\n",
       make(false, 86400, kAllOn, kDefaultW), make(false, 86400, kAllOff, kZeroW)},
  };
  // Load takes the file as written, leaving missing settings false or 0. The manager repairs: an
  // interval below 5 becomes 30 and one above 86400 becomes 86400, all checks off become all on,
  // and weights that sum to 0 or give no finite shares become the defaults. Only the unusable part
  // is replaced, as "all checks off, the rest kept" shows.
  for (const auto& c : cases) {
    writeFile(c.text);
    EXPECT_EQ(show(Manager(filePath()).Get()), show(c.manager)) << c.name;
    EXPECT_EQ(show(Load()), show(c.load)) << c.name;
    EXPECT_EQ(readFile(), c.text) << c.name << ": reading never rewrites the file";
  }
}

TEST_F(ConfigTest, UnreadableFilesGiveExactlyTheDefaults) {
  const std::string good = "notifications = false\ninterval_seconds = 60\n\n[checks]\nping = false\n";
  struct Case {
    std::string name, text;
  } cases[] = {
      {"syntax error at the end", good + "dns = \n"},
      {"syntax error at the start", "notifications = = false\n" + good.substr(good.find('\n') + 1)},
      {"unclosed table header", good + "[weights\nlatency = 1\n"},
      {"duplicate key", good + "ping = true\n"},
      {"fractional interval", "interval_seconds = 30.5\nnotifications = false\n"},
      {"whole float interval", "interval_seconds = 30.0\nnotifications = false\n"},
      {"text interval", "interval_seconds = \"30\"\nnotifications = false\n"},
      {"text weight", "notifications = false\n[weights]\nlatency = \"30\"\n"},
      {"boolean weight", "notifications = false\n[weights]\nlatency = true\n"},
      {"number for a toggle", "notifications = false\n[checks]\nping = 1\n"},
      {"text for notifications", "notifications = \"false\"\n"},
      {"checks not a table", "notifications = false\nchecks = true\n"},
      {"weights an array of tables", "notifications = false\n[[weights]]\nlatency = 1\n"},
      {"not UTF-8", "notifications = false\n# \xff\xfe\n"},
  };
  for (const auto& c : cases) {
    writeFile(c.text);
    // A file that fails to parse or has a wrongly typed value gives the defaults as a whole, not a
    // partly repaired record; even 30.0 is refused for the integer interval.
    EXPECT_EQ(show(Manager(filePath()).Get()), show(DefaultConfig())) << c.name;
    EXPECT_EQ(show(Load()), show(DefaultConfig())) << c.name;
    EXPECT_FALSE(ParseTOML(c.text).has_value()) << c.name;
  }
  // A missing file gives the same defaults.
  fs::remove(filePath());
  EXPECT_EQ(show(Manager(filePath()).Get()), show(DefaultConfig())) << "missing file";
  EXPECT_EQ(show(Load()), show(DefaultConfig())) << "missing file";
}

using orvane::testing::LogCapture;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ConfigTomlTest, DeepNestingIsRefusedBeforeParsing) {
  // 50,001 parts, far past the 32-level limit. The 40-level cases show the limit holds at small
  // sizes too, and "dotted keys inside inline tables" passes it with nine inline tables of
  // four-part keys.
  const std::string deepKey = "x" + repeat(".x", 50'000);
  struct Case {
    std::string name, text;
  } cases[] = {
      {"dotted key of 50,001 parts", deepKey + " = 1\n"},
      {"table header of 50,001 parts", "[" + deepKey + "]\n"},
      {"array-of-tables header", "[[" + deepKey + "]]\n"},
      {"dotted key with spaces", "x" + repeat(" . x", 40) + " = 1\n"},
      {"inline tables", "a = " + repeat("{b = ", 40) + "1" + repeat("}", 40) + "\n"},
      {"arrays", "a = " + repeat("[", 40) + repeat("]", 40) + "\n"},
      {"dotted keys inside inline tables", "a = " + repeat("{b.c.d.e = ", 9) + "1" + repeat("}", 9) + "\n"},
      {"unclosed brackets", "a = " + repeat("[", 50'000) + "\n"},
  };
  for (const auto& c : cases) {
    auto got = ParseTOML(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Dots, brackets and braces all give the same message.
    EXPECT_EQ(got.error(), "toml: keys and values nested deeper than 32 levels") << c.name;
  }

  // Dots and brackets inside strings and comments are text, and values may hold dots.
  const std::string fine[] = {
      "\"" + deepKey + "\" = 1\n",
      "'" + deepKey + "' = 1\n",
      "k = \"" + repeat("[{.", 1000) + "\"\n",
      "k = '''\n" + repeat("a.b.[{", 1000) + "\n'''\n",
      "k = \"\"\"\n" + repeat("\\\"\"\" .[{", 1000) + "\"\"\"\n",
      "# " + repeat(".[{", 1000) + "\n",
      "k = [" + repeat("1.5, ", 1000) + "2.5]\n",
      "t = 1979-05-27T07:32:00.999999-07:00\n",
      "a.b.\"c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h\" = 1\n",
      "a = " + repeat("[", 30) + repeat("]", 30) + "\n",
  };
  for (const auto& text : fine) {
    // The last fine case nests 30 arrays under one key, which stays within the limit. The appended
    // interval shows the parser read on past the text under test.
    auto got = ParseTOML(text + "interval_seconds = 45\n");
    ASSERT_TRUE(got.has_value()) << text.substr(0, 80) << ": " << got.error();
    EXPECT_EQ(got->IntervalSeconds, 45) << text.substr(0, 80);
  }
}

TEST_F(ConfigTest, UnusableFilesFallBackToTheDefaultsWithALine) {
  LogCapture log;
  const std::string path = filePath();
  struct Case {
    std::string name, text, line;
  } cases[] = {
      {"200 KB dotted key", "x" + repeat(".x", 100'000) + " = 1\n",
       "[config] cannot use " + path + ": toml: keys and values nested deeper than 32 levels; using the defaults"},
      {"over 1 MiB", "notifications = false\n#" + std::string((1 << 20) - 23, 'x') + "\n",
       "[config] cannot use " + path + ": read " + path +
           ": file too large (1048577 bytes, limit 1048576); using the defaults"},
      {"syntax error", "notifications = = false\n", "[config] cannot use " + path + ": toml: "},
  };
  // The over-1 MiB case holds 22 bytes of the first line, 1 for '#', 1048553 x's and a newline:
  // 1048577 bytes, one past the 1048576 limit.
  for (const auto& c : cases) {
    writeFile(c.text);
    EXPECT_EQ(show(Manager(path).Get()), show(DefaultConfig())) << c.name;
    // Each unusable file gives exactly one log line.
    auto lines = log.Take();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // The TOML reader's own wording is its own; the rest is ours.
    EXPECT_EQ(lines[0].substr(0, c.line.size()), c.line) << c.name;
    if (c.name != "syntax error") {
      EXPECT_EQ(lines[0], c.line);
    }
    // Load gives the defaults as well and logs nothing, since the next Take must find only the
    // manager's single line.
    EXPECT_EQ(show(Load()), show(DefaultConfig())) << c.name;
  }

  // The largest file read: exactly 1 MiB.
  const std::string head = "notifications = false\ninterval_seconds = 60\n#";
  // The file is head, then 2^20 minus head minus 1 x's, then a newline: 1048576 bytes, the limit
  // itself, which is still read.
  writeFile(head + std::string((1 << 20) - head.size() - 1, 'x') + "\n");
  EXPECT_EQ(fs::file_size(path), std::uintmax_t{1} << 20);
  EXPECT_EQ(Manager(path).Get().IntervalSeconds, 60);

  fs::remove(path);
  Manager missing(path);
  EXPECT_TRUE(log.Take().empty()) << "a missing file is the usual first start";

  // Both repairs apply to one file, each with its own line, the interval first.
  writeFile("interval_seconds = 100000\n[weights]\nlatency = 1e308\njitter = 1e308\n");
  EXPECT_EQ(Manager(path).Get().IntervalSeconds, 86400);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "[config] interval_seconds 100000 is more than one day; using 86400",
                            "[config] the weights in " + path + " do not give finite shares; using the default weights",
                        }));

  // The sum is 1e305 - 1e305 + 1 = 1 and every share is finite, yet the manager still takes the
  // default weights. The JSON tests below show such shares overflow once weighed.
  writeFile("[weights]\nlatency = 1e305\njitter = -1e305\npacket_loss = 1\ndns = 0\nttfb = 0\n");
  const auto weights = [](const WeightRatios& w) {
    return std::vector<double>{w.Latency, w.Jitter, w.PacketLoss, w.DNS, w.TTFB};
  };
  EXPECT_EQ(weights(Manager(path).Get().Weights), weights(DefaultConfig().Weights));
  EXPECT_EQ(log.Take(), (std::vector<std::string>{
                            "[config] the weights in " + path + " do not give finite shares; using the default weights",
                        }));
}

TEST_F(ConfigTest, SettingsPathThatIsAFifoOrDirectoryIsRefusedWithoutBlocking) {
  LogCapture log;
  fs::create_directories(dir + "/xdg/orvane");
  // A plain open of a FIFO for reading waits for a writer, so the manager is built on another
  // thread with a 10-second bound.
  ASSERT_EQ(::mkfifo(filePath().c_str(), 0644), 0);
  auto pending = std::async(std::launch::async, [&] { return Manager(filePath()).Get(); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // If the read did block, opening the FIFO for writing lets the thread finish before the test
    // fails.
    int w = ::open(filePath().c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    FAIL() << "reading the settings blocked on a FIFO";
  }
  EXPECT_EQ(show(pending.get()), show(DefaultConfig()));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"[config] cannot use " + filePath() + ": open " + filePath() +
                                                 ": not a regular file (named pipe); using the defaults"});
  EXPECT_EQ(show(Load()), show(DefaultConfig()));

  fs::remove(filePath());
  // A directory at the path is refused the same way, and the line names its kind.
  fs::create_directory(filePath());
  EXPECT_EQ(show(Manager(filePath()).Get()), show(DefaultConfig()));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"[config] cannot use " + filePath() + ": open " + filePath() +
                                                 ": not a regular file (directory); using the defaults"});
}

TEST_F(ConfigTest, SavedDefaultsAreTheFourteenLineLayout) {
  // Save returns an empty optional on success and an error otherwise.
  ASSERT_FALSE(Save(DefaultConfig()).has_value());
  EXPECT_EQ(readFile(),
            "notifications = true\n"
            "interval_seconds = 30\n"
            "\n"
            "[checks]\n"
            "ping = true\n"
            "dns = true\n"
            "http = true\n"
            "\n"
            "[weights]\n"
            "latency = 30.0\n"
            "jitter = 15.0\n"
            "packet_loss = 30.0\n"
            "dns = 10.0\n"
            "ttfb = 15.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(filePath().c_str(), &st), 0);
  // Only permission bits are compared; with umask 022 these are 0644 for the file and 0755 for the
  // created directory.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir + "/xdg/orvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ConfigFormatTest, WeightsAreWrittenInFixedNotationAndReadBack) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {30, "30.0"},        {12.5, "12.5"},  {0.1, "0.1"},   {0, "0.0"},       {-2, "-2.0"},
      {-0.0, "-0.0"},      {1.0 / 3, "0.3333333333333333"}, {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},   {1e23, "100000000000000000000000.0"},
      {123456789.125, "123456789.125"},     {-0.00125, "-0.00125"},
      {NAN, "nan"},        {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  // Each value goes into the DNS weight, whose line sits just before ttfb. It must read back
  // equal, with the sign of zero kept. The digits are the fewest that read back exactly, as the
  // sixteen 3s for 1/3 show.
  for (const auto& c : cases) {
    AppConfig cfg = DefaultConfig();
    cfg.Weights.DNS = c.v;
    const std::string text = cfg.ToTOML();
    EXPECT_NE(text.find("\ndns = " + c.want + "\nttfb"), std::string::npos) << c.want << " in\n" << text;
    auto back = ParseTOML(text);
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error();
    // NaN never equals itself, so only its kind is checked.
    if (std::isnan(c.v)) {
      EXPECT_TRUE(std::isnan(back->Weights.DNS));
    } else {
      EXPECT_EQ(back->Weights.DNS, c.v) << c.want;
      EXPECT_EQ(std::signbit(back->Weights.DNS), std::signbit(c.v)) << c.want;
    }
  }
  // Magnitudes whose fixed form the reader could not take back get an exponent, so
  // that every saved file can be read again.
  struct Extreme {
    double v;
    std::string want;
  } extremes[] = {
      {1e123, "1" + std::string(123, '0') + ".0"},
      {1e124, "1.0e+124"},
      {-1e122, "-1" + std::string(122, '0') + ".0"},
      {-1e123, "-1.0e+123"},
      {1.5e200, "1.5e+200"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-124, "0." + std::string(123, '0') + "1"},
      {1e-125, "1.0e-125"},
      {-5e-324, "-5.0e-324"},
  };
  // The cases put the switch at 126 characters. 1e123 written fixed is a 1, 123 zeros and ".0",
  // and -1e122 is the same length with its sign; one more digit in either gives an exponent.
  // 1e-124 and 1e-125 split the same way.
  for (const auto& c : extremes) {
    AppConfig cfg;
    cfg.Weights.Latency = c.v;
    EXPECT_NE(cfg.ToTOML().find("\nlatency = " + c.want + "\n"), std::string::npos) << c.want << " in\n"
                                                                                    << cfg.ToTOML();
  }
  // Whatever the magnitude, a saved weight reads back exactly.
  for (int exp = -325; exp <= 308; ++exp) {
    for (double mantissa : {1.0, -1.0, 1.2345678901234567, -9.87654321}) {
      AppConfig cfg;
      cfg.Weights.Jitter = mantissa * std::pow(10.0, exp);
      auto back = ParseTOML(cfg.ToTOML());
      ASSERT_TRUE(back.has_value()) << cfg.ToTOML() << ": " << back.error();
      EXPECT_EQ(back->Weights.Jitter, cfg.Weights.Jitter) << cfg.ToTOML();
    }
  }
}

TEST(ConfigFormatTest, Normalisation) {
  struct Case {
    std::string name;
    WeightRatios w;
    CheckToggles checks;
    WeightRatios want;
  } cases[] = {
      {"defaults, all on", kDefaultW, kAllOn, {30, 15, 30, 10, 15}},
      {"ping off", kDefaultW, {false, true, true}, {0, 0, 0, 40, 60}},
      {"only DNS on with weight 0", {30, 15, 30, 0, 15}, {false, true, false}, {0, 0, 0, 0, 0}},
      {"1,0,0,0,0", {1, 0, 0, 0, 0}, kAllOn, {100, 0, 0, 0, 0}},
      {"all off", kDefaultW, kAllOff, {0, 0, 0, 0, 0}},
      {"negative weight stays", {-10, 0, 0, 0, 20}, kAllOn, {-100, 0, 0, 0, 200}},
  };
  // NormalizeWithChecks zeroes the weights of checks that are off and scales the rest to sum to
  // 100. With ping off, latency, jitter and packet loss drop out; DNS 10 and TTFB 15 sum to 25,
  // giving 40 and 60. A negative weight scales like any other: -10 and 20 sum to 10, giving -100
  // and 200.
  for (const auto& c : cases) {
    WeightRatios n = c.w.NormalizeWithChecks(c.checks);
    AppConfig got, want;
    got.Weights = n;
    want.Weights = c.want;
    EXPECT_EQ(show(got), show(want)) << c.name;
  }
  AppConfig got;
  // Where NormalizeWithChecks keeps a zero sum as all zeros, Normalize returns the default
  // weights.
  got.Weights = kZeroW.Normalize();
  AppConfig want;
  want.Weights = kDefaultW;
  EXPECT_EQ(show(got), show(want)) << "Normalize falls back to the defaults";
  // Four weights of 1 sum to 4, so each gets a quarter of 100.
  got.Weights = WeightRatios{1, 1, 1, 1, 0}.Normalize();
  want.Weights = WeightRatios{25, 25, 25, 25, 0};
  EXPECT_EQ(show(got), show(want));
}

TEST_F(ConfigTest, PathFromXdgOrHome) {
  // A set XDG_CONFIG_HOME takes precedence over HOME.
  EXPECT_EQ(configPath().value(), dir + "/xdg/orvane/config.toml");
  ::setenv("XDG_CONFIG_HOME", (dir + "//xdg/./sub/../").c_str(), 1);
  EXPECT_EQ(configPath().value(), dir + "/xdg/orvane/config.toml") << "lexically cleaned";
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(configPath().value(), "relative/cfg/orvane/config.toml") << "used unchanged";

  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(configPath().value(), dir + "/home/.config/orvane/config.toml") << "empty counts as unset";
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(configPath().value(), dir + "/home/.config/orvane/config.toml");

  ::unsetenv("HOME");
  // With neither variable set no path exists. NewManager and Save report the same error, while
  // Load quietly gives the defaults.
  ASSERT_FALSE(configPath().has_value());
  EXPECT_EQ(configPath().error().Message(), "$HOME is not defined");
  auto m = NewManager();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "$HOME is not defined");
  EXPECT_EQ(show(Load()), show(DefaultConfig()));
  auto err = Save(DefaultConfig());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "$HOME is not defined");
}

TEST_F(ConfigTest, ManagerWritesOnlyOnUpdate) {
  auto m = NewManager();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->Path(), filePath());
  EXPECT_EQ(show((*m)->Get()), show(DefaultConfig()));
  // Creating the manager writes nothing, not even the directory.
  EXPECT_FALSE(fs::exists(dir + "/xdg")) << "creating the manager writes nothing";

  (*m)->Override([](AppConfig& c) { c.IntervalSeconds = 7; });
  // Override changes only the record in memory.
  EXPECT_EQ((*m)->Get().IntervalSeconds, 7);
  EXPECT_FALSE(fs::exists(filePath())) << "an override is not saved";

  // Update saves the whole record, so the earlier override of the interval reaches the file too.
  ASSERT_FALSE((*m)->Update([](AppConfig& c) { c.Weights.TTFB = 12.5; }).has_value());
  AppConfig want = DefaultConfig();
  want.IntervalSeconds = 7;
  want.Weights.TTFB = 12.5;
  EXPECT_EQ(show((*m)->Get()), show(want));
  // The saved file is exactly the record's ToTOML text.
  EXPECT_EQ(readFile(), show(want));
}

TEST_F(ConfigTest, FailedSaveKeepsTheChangeInMemory) {
  // A plain file where the directory should be: no directory can be made under it.
  std::ofstream(dir + "/blocker") << "x";
  Manager m(dir + "/blocker/orvane/config.toml");
  auto err = m.Update([](AppConfig& c) {
    c.Notifications = false;
    c.IntervalSeconds = 120;
  });
  ASSERT_TRUE(err.has_value());
  // The error names the mkdir that failed on the plain file.
  EXPECT_EQ(err->Message(), "mkdir " + dir + "/blocker: not a directory");
  // The change stays in memory even though the save failed.
  EXPECT_FALSE(m.Get().Notifications);
  EXPECT_EQ(m.Get().IntervalSeconds, 120);
}

TEST(ConfigJsonTest, WrittenForm) {
  // Whole numbers are written without a fraction here, and 1e21 in exponent form, unlike the TOML
  // form.
  EXPECT_EQ(DefaultConfig().ToJSON(),
            "{\"Notifications\":true,\"IntervalSeconds\":30,\"Checks\":{\"Ping\":true,\"DNS\":true,\"HTTP\":true},"
            "\"Weights\":{\"Latency\":30,\"Jitter\":15,\"PacketLoss\":30,\"DNS\":10,\"TTFB\":15}}");
  AppConfig c = make(false, 5, {true, false, true}, {12.5, 0.1, -3, 1e21, 0});
  EXPECT_EQ(c.ToJSON(),
            "{\"Notifications\":false,\"IntervalSeconds\":5,\"Checks\":{\"Ping\":true,\"DNS\":false,\"HTTP\":true},"
            "\"Weights\":{\"Latency\":12.5,\"Jitter\":0.1,\"PacketLoss\":-3,\"DNS\":1e+21,\"TTFB\":0}}");
  // Parsing the written text gives back the same record.
  auto back = ParseJSON(c.ToJSON());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(show(*back), show(c));
}

TEST(ConfigJsonTest, Reading) {
  struct Case {
    std::string body;
    AppConfig want;
  } cases[] = {
      {"{}", make(false, 0, kAllOff, kZeroW)},
      {"null", make(false, 0, kAllOff, kZeroW)},
      {" {\"intervalseconds\":10,\"CHECKS\":{\"ping\":true,\"Http\":true},\"weights\":{\"ttfb\":7,\"packetloss\":2.5}}",
       make(false, 10, {true, false, true}, {0, 0, 2.5, 0, 7})},
      {"{\"Notifications\":null,\"IntervalSeconds\":null,\"Checks\":null,\"Weights\":{\"DNS\":null,\"Jitter\":1}}",
       make(false, 0, kAllOff, {0, 1, 0, 0, 0})},
      {"{\"Unknown\":[1,{\"x\":\"y\"}],\"Notifications\":true,\"Checks\":{\"Ping\":true,\"Other\":5}}",
       make(true, 0, {true, false, false}, kZeroW)},
      {"{\"IntervalSeconds\":60} trailing {garbage", make(false, 60, kAllOff, kZeroW)},
      {"{\"IntervalSeconds\":60}{\"IntervalSeconds\":70}", make(false, 60, kAllOff, kZeroW)},
      {"{\"IntervalSeconds\":-0,\"Weights\":{\"Latency\":-1e-7,\"Jitter\":9007199254740993}}",
       make(false, 0, kAllOff, {-1e-7, 9007199254740992.0, 0, 0, 0})},
      {"{\"notifications\":true,\"Notifications\":false}", make(false, 0, kAllOff, kZeroW)},
  };
  // Keys match without regard to case, null leaves a field at zero, unknown keys are skipped and
  // text after the first value is ignored. Fields missing from the body are false or 0, not the
  // defaults. 9007199254740993 is one past 2^53 and reads as the nearest double, 2^53. When a key
  // appears twice in different cases, the later one wins.
  for (const auto& c : cases) {
    auto got = ParseJSON(c.body);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
    EXPECT_EQ(show(*got), show(c.want)) << c.body;
  }

  const std::string bad[] = {
      "",
      "   ",
      "{",
      "{\"IntervalSeconds\":7.5}",
      "{\"IntervalSeconds\":7.0}",
      "{\"IntervalSeconds\":\"7\"}",
      "{\"IntervalSeconds\":9223372036854775808}",
      "{\"IntervalSeconds\":true}",
      "{\"Checks\":{\"Ping\":1}}",
      "{\"Checks\":{\"DNS\":\"true\"}}",
      "{\"Checks\":[]}",
      "{\"Weights\":{\"Latency\":\"30\"}}",
      "{\"Weights\":{\"Latency\":1e400}}",
      "{\"Weights\":5}",
      "{\"Notifications\":0}",
      "[]",
      "30",
      "\"text\"",
  };
  // Refused inputs include empty input, an unclosed object and any non-integer interval, even 7.0.
  // So are one past INT64_MAX, numbers beyond double range, wrong value types and any top level
  // other than an object or null.
  for (const auto& body : bad) EXPECT_FALSE(ParseJSON(body).has_value()) << body;
}

TEST(ConfigJsonTest, ValuesTheSettingsCannotUseAreRefused) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"IntervalSeconds":9223372036854775807})", "IntervalSeconds 9223372036854775807 is more than one day (86400)"},
      {R"({"IntervalSeconds":86401})", "IntervalSeconds 86401 is more than one day (86400)"},
      {R"({"Weights":{"Latency":1e308,"Jitter":1e308}})", "Weights do not give finite shares"},
      {R"({"Weights":{"Latency":1e308,"Jitter":-1e308,"DNS":1e-300}})", "Weights do not give finite shares"},
      // Finite shares that overflow once weighed, and cancel out into NaN.
      {R"({"Weights":{"Latency":1e305,"Jitter":-1e305,"PacketLoss":1,"DNS":0,"TTFB":0}})",
       "Weights do not give finite shares"},
      // Harmless with ping off, but not once the checks are switched on again.
      {R"({"Checks":{"DNS":true},"Weights":{"Latency":1e308,"Jitter":1e308,"DNS":10}})",
       "Weights do not give finite shares"},
      {R"({"IntervalSeconds":"7"})", "json: cannot read string into IntervalSeconds (integer)"},
      {R"({"Checks":{"Ping":1}})", "json: cannot read number into Checks.Ping (boolean)"},
      {R"({"Weights":{"TTFB":[]}})", "json: cannot read array into Weights.TTFB (number)"},
      {R"([])", "json: cannot read array into AppConfig (object)"},
  };
  // Values that parse but that the settings cannot use are refused with a message. Type errors
  // name the field's path and the type it needs.
  for (const auto& c : cases) {
    auto got = ParseJSON(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error(), c.error) << c.body;
  }
  // A negative interval passes because only the one-day cap is checked here. Weights summing to 0
  // pass because they give all shares 0. Shares are judged with every check on, as the DNS-only
  // case above shows.
  const std::string fine[] = {
      R"({"IntervalSeconds":86400,"Weights":{"Latency":1e300,"Jitter":1e300,"DNS":-5,"TTFB":1e-300}})",
      R"({"IntervalSeconds":-9223372036854775808})",  // below 5: the interval is left as it is
      R"({"Weights":{"Latency":-1,"Jitter":1}})",        // sums to 0: all shares 0
  };
  for (const auto& body : fine) EXPECT_TRUE(ParseJSON(body).has_value()) << body;
}

TEST(ConfigJsonTest, ManyUnknownKeysAreSkippedWithoutBeingKept) {
  std::string body = R"({"IntervalSeconds":60,)";
  for (int i = 0; i < 80'000; ++i) body += "\"k" + std::to_string(i) + "\":{\"x\":[1,{\"y\":null}]},";
  body += R"("Checks":{"Ping":true},"checks":{"DNS":true},"INTERVALSECONDS":90})";
  // The result is built inside the counted call, so its allocations count toward the peak; the
  // optional lets it be assigned there.
  std::optional<tl::expected<AppConfig, std::string>> parsed;
  const std::size_t peak = PeakHeapBytes([&] { parsed = ParseJSON(body); });
  auto& got = *parsed;
  ASSERT_TRUE(got.has_value()) << got.error();
  // What a skipped key leaves behind is gone by the next: the heap at its fullest holds
  // a small part of the 2 MB text, where a document of every key would take tens of MB.
  EXPECT_LT(peak, body.size() / 100) << body.size() << " bytes of text";
  // A key given twice takes its last value; a nested record given twice collects both.
  EXPECT_EQ(show(*got), show(make(false, 90, {true, true, false}, kZeroW)));
}

}  // namespace
