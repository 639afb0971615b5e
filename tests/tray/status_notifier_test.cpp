// The tray item and its menu as a desktop sees them, on the private session bus that
// dbus-run-session gives this binary: a watcher and a host played here on connections
// of their own register, read, click and listen as a desktop's tray would.

#include "tray/status_notifier.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "support/skip.hpp"
#include "tray/sni_peers.hpp"
#include "unit/quality/helpers.hpp"
#include "util/process.hpp"

namespace {

using namespace orvane::testing;
using orvane::tray::Image;
using orvane::tray::MenuItem;
using orvane::tray::StatusNotifier;
using orvane::tray::StatusNotifierInspector;

// Runs `tray` on a thread of its own and records its callbacks; quits and joins at the end.
class TrayRun {
 public:
  explicit TrayRun(StatusNotifier& tray, std::function<void()> onReady = {})
      : tray_(tray), onReady_(std::move(onReady)), thread_([this] {
          tray_.Run(
              [this] {
                ready.Add(1);
                if (onReady_) onReady_();
              },
              [this] { exited.Add(1); });
          returned.Add(1);
        }) {}
  ~TrayRun() {
    tray_.Quit();
    thread_.join();
  }

  Recorder<int> ready;
  Recorder<int> exited;
  Recorder<int> returned;

 private:
  StatusNotifier& tray_;
  std::function<void()> onReady_;
  std::thread thread_;
};

// Hands every click to `clicks`, one WaitForClick after another, until stopped.
class ClickReader {
 public:
  explicit ClickReader(StatusNotifier& tray)
      : thread_([this, &tray](std::stop_token stop) {
          while (auto id = tray.WaitForClick(stop)) clicks.Add(*id);
        }) {}

  Recorder<int> clicks;

 private:
  std::jthread thread_;
};

Image solidImage(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Image image{width, height, {}};
  for (int i = 0; i < width * height; ++i) image.RGBA.insert(image.RGBA.end(), {r, g, b, a});
  return image;
}

// Every test that needs the bus: a private bus, a watcher, and the tray under test.
class StatusNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kPrivateBusVariable) == nullptr) {
      ORVANE_SKIP() << "needs the private session bus of its test command (" << kPrivateBusVariable
                    << " unset): run through ctest";
    }
  }

  // Starts the watcher and the tray, and returns once the watcher has the item.
  void StartRegistered(std::function<void()> onReady = {}) {
    watcher.emplace();
    run.emplace(tray, std::move(onReady));
    ASSERT_TRUE(watcher->registrations.WaitFor(1));
    ASSERT_TRUE(run->ready.WaitFor(1));
    host.emplace(watcher->registrations.Items().front().service);
  }

  // The menu the tray app builds, with a disabled entry and a label with an underscore.
  struct Menu {
    MenuItem quality, details, checkNow, autostart, notifications, disabled, underscored;
  };
  Menu buildMenu() {
    MenuItem quality = tray.AddMenuItem("Quality: --", "Current orvane");
    tray.AddSeparator();
    MenuItem details = tray.AddMenuItem("Show Details", "Show detailed metrics");
    tray.AddSeparator();
    MenuItem checkNow = tray.AddMenuItem("Check Now", "Run an immediate check");
    MenuItem autostart = tray.AddCheckboxItem("Start on Login", "Auto-start on login", true);
    MenuItem notifications = tray.AddCheckboxItem("Notifications", "Show desktop notifications", false);
    MenuItem disabled = tray.AddMenuItem("Checking...", "");
    disabled.Disable();
    MenuItem underscored = tray.AddMenuItem("snake_case <b>&amp;</b>", "a_b");
    return {quality, details, checkNow, autostart, notifications, disabled, underscored};
  }

  // What `change` sends: the signals that arrive between it and a new label for
  // `marker`, given after it (signals arrive in the order they were sent); nullopt
  // when that label is not announced within 10 s.
  std::optional<std::vector<Signal>> SignalsOf(const std::function<void()>& change, MenuItem& marker) {
    const std::size_t mark = host->Mark();
    change();
    const std::string label = "marker " + std::to_string(mark);
    marker.SetTitle(label);
    std::vector<Signal> seen;
    const bool marked = Eventually([&] {
      seen = host->Signals();
      if (seen.size() <= mark) return false;
      const auto& last = seen.back().updatedEntries;
      return last.count(marker.Id()) == 1 && last.at(marker.Id()).count("label") == 1 &&
             last.at(marker.Id()).at("label") == label;
    });
    if (!marked) return std::nullopt;
    return std::vector<Signal>(seen.begin() + static_cast<std::ptrdiff_t>(mark), seen.end() - 1);
  }

  // Declared first, so that the tray's thread and the peers end before it goes.
  StatusNotifier tray;
  std::optional<TestWatcher> watcher;
  std::optional<TrayRun> run;
  std::optional<TestHost> host;

  void TearDown() override {
    host.reset();
    run.reset();
    watcher.reset();
  }
};

TEST_F(StatusNotifierTest, RegistersItsOwnNameWithTheWatcherThenCallsReady) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  const Registration r = watcher->registrations.Items().front();
  EXPECT_EQ(r.service.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u) << r.service;
  // The name is this process's, and so is the connection that registered it.
  EXPECT_EQ(host->NameOwner(r.service), r.sender);
  EXPECT_EQ(run->ready.Items().size(), 1u);
  EXPECT_TRUE(run->exited.Items().empty());
}

TEST_F(StatusNotifierTest, ItemPropertiesAsTheHostReadsThem) {
  tray.SetTitle("a <i>title</i> & more");
  tray.SetTooltip("Orvane: Good (72/100)\nLatency: 12 ms <b>&amp;</b>");
  ASSERT_NO_FATAL_FAILURE(StartRegistered());

  const std::map<std::string, std::string> texts = {
      {"Id", "orvane"},
      {"Category", "ApplicationStatus"},
      {"Status", "Active"},
      {"Title", "a <i>title</i> & more"},
      {"IconName", ""},
      {"OverlayIconName", ""},
      {"AttentionIconName", ""},
  };
  for (const auto& [property, want] : texts) {
    EXPECT_EQ(host->Item<std::string>(property), want) << property;
  }
  EXPECT_EQ(host->Item<sdbus::ObjectPath>("Menu"), "/MenuBar");
  EXPECT_TRUE(host->Item<bool>("ItemIsMenu"));
  EXPECT_EQ(host->Item<std::int32_t>("WindowId"), 0);
  EXPECT_TRUE(host->Item<std::vector<Pixmap>>("AttentionIconPixmap").empty());
  EXPECT_TRUE(host->Item<std::vector<Pixmap>>("OverlayIconPixmap").empty());
  EXPECT_TRUE(host->Item<std::vector<Pixmap>>("IconPixmap").empty()) << "no icon was set";

  const ToolTip tip = host->Item<ToolTip>("ToolTip");
  EXPECT_EQ(std::get<0>(tip), "");
  EXPECT_TRUE(std::get<1>(tip).empty());
  EXPECT_EQ(std::get<2>(tip), "Orvane");
  EXPECT_EQ(std::get<3>(tip), "Orvane: Good (72/100)\nLatency: 12 ms <b>&amp;</b>");

  EXPECT_EQ(host->Menu<std::uint32_t>("Version"), 3u);
  EXPECT_EQ(host->Menu<std::string>("TextDirection"), "ltr");
  EXPECT_EQ(host->Menu<std::string>("Status"), "normal");
  EXPECT_TRUE(host->Menu<std::vector<std::string>>("IconThemePath").empty());
}

TEST_F(StatusNotifierTest, IconPixmapIsStraightArgbInNetworkOrder) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Image image = solidImage(orvane::tray::kIconSize, orvane::tray::kIconSize, 0, 0, 0, 0);
  const auto setPixel = [&](int x, int y, std::vector<std::uint8_t> rgba) {
    std::copy(rgba.begin(), rgba.end(), image.RGBA.begin() + (y * image.Width + x) * 4);
  };
  setPixel(0, 0, {255, 0, 0, 255});
  setPixel(47, 1, {200, 100, 50, 128});  // half transparent: the colour stays as it is
  setPixel(3, 47, {1, 2, 3, 4});
  tray.SetIcon(image);

  const auto pixmaps = host->Item<std::vector<Pixmap>>("IconPixmap");
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(std::get<0>(pixmaps.front()), 48);
  EXPECT_EQ(std::get<1>(pixmaps.front()), 48);
  const std::vector<std::uint8_t>& bytes = std::get<2>(pixmaps.front());
  ASSERT_EQ(bytes.size(), 48u * 48u * 4u);
  const auto pixel = [&](int x, int y) {
    auto at = bytes.begin() + (y * 48 + x) * 4;
    return std::vector<std::uint8_t>(at, at + 4);
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<std::uint8_t>{255, 255, 0, 0}));
  EXPECT_EQ(pixel(47, 1), (std::vector<std::uint8_t>{128, 200, 100, 50}));
  EXPECT_EQ(pixel(3, 47), (std::vector<std::uint8_t>{4, 1, 2, 3}));
  EXPECT_EQ(pixel(1, 0), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  // An image whose bytes do not fit its size leaves the icon as it was.
  LogCapture log("[tray]");
  tray.SetIcon(Image{48, 48, {1, 2, 3, 4}});
  tray.SetIcon(Image{0, 0, {}});
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(host->Item<std::vector<Pixmap>>("IconPixmap"), pixmaps);
}

TEST_F(StatusNotifierTest, MenuLayoutShowsEveryEntryInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  EXPECT_EQ(menu.quality.Id(), 1);
  EXPECT_EQ(menu.underscored.Id(), 9);

  const auto [revision, root] = host->GetLayout(0, -1);
  EXPECT_EQ(std::get<0>(root), 0);
  EXPECT_EQ(flatten(std::get<1>(root)), (Flat{{"children-display", "submenu"}}));

  MenuEntries want = appMenuHead("1", "0");
  want.emplace_back(8, itemEntry("Checking...", "", "false"));
  // A lone underscore would mark an access key; doubled it shows as itself.
  want.emplace_back(9, itemEntry("snake__case <b>&amp;</b>", "a_b"));
  EXPECT_EQ(host->Entries(), want);

  // The same revision until the layout changes: a new label is not a new layout.
  EXPECT_EQ(std::get<0>(host->GetLayout(0, -1)), revision);
  menu.quality.SetTitle("Quality: Good (72/100)");
  EXPECT_EQ(std::get<0>(host->GetLayout(0, -1)), revision);
  tray.AddSeparator();
  EXPECT_GT(std::get<0>(host->GetLayout(0, -1)), revision);
}

TEST_F(StatusNotifierTest, MenuQueriesForPartsOfTheMenu) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();

  // Only the properties asked for.
  for (const auto& [id, flat] : host->Entries({"label"})) {
    if (id == 2 || id == 4) {
      EXPECT_TRUE(flat.empty()) << id;
    } else {
      EXPECT_EQ(flat.size(), 1u) << id;
      EXPECT_EQ(flat.count("label"), 1u) << id;
    }
  }
  // No children below the root at depth 0; one entry on its own.
  EXPECT_TRUE(std::get<2>(std::get<1>(host->GetLayout(0, 0))).empty());
  const Layout one = std::get<1>(host->GetLayout(menu.autostart.Id(), -1));
  EXPECT_EQ(std::get<0>(one), menu.autostart.Id());
  EXPECT_EQ(flatten(std::get<1>(one)).at("toggle-state"), "1");
  EXPECT_TRUE(std::get<2>(one).empty());

  EXPECT_EQ(host->GroupProperties({1, 6, 99}, {"label", "toggle-state"}),
            (std::map<std::int32_t, Flat>{{1, {{"label", "Quality: --"}}},
                                          {6, {{"label", "Start on Login"}, {"toggle-state", "1"}}}}));
  EXPECT_EQ(host->GroupProperties({}, {"enabled"}).size(), 10u) << "no ids: every entry, the root included";
  // The root (0) is served like any entry: hosts ask for it after a layout update.
  EXPECT_EQ(host->GroupProperties({0, 1}, {"children-display", "label"}),
            (std::map<std::int32_t, Flat>{{0, {{"children-display", "submenu"}}}, {1, {{"label", "Quality: --"}}}}));
  EXPECT_EQ(host->GroupProperties({0}, {}), (std::map<std::int32_t, Flat>{{0, {{"children-display", "submenu"}}}}));
  EXPECT_EQ(host->GetProperty(0, "children-display").get<std::string>(), "submenu");
  EXPECT_THROW(host->GetProperty(0, "label"), sdbus::Error) << "the root has no label";
  EXPECT_EQ(host->GetProperty(menu.notifications.Id(), "toggle-state").get<std::int32_t>(), 0);
  EXPECT_EQ(host->GetProperty(menu.checkNow.Id(), "accessible-desc").get<std::string>(), "Run an immediate check");

  // Ids that name nothing are errors, not empty answers.
  EXPECT_THROW(host->GetLayout(99, -1), sdbus::Error);
  EXPECT_THROW(host->GetProperty(99, "label"), sdbus::Error);
  EXPECT_THROW(host->GetProperty(2, "label"), sdbus::Error) << "a separator has no label";
  EXPECT_THROW(host->Event(99), sdbus::Error);

  bool needUpdate = true;
  host->MenuProxy().callMethod("AboutToShow").onInterface(kMenuInterface).withArguments(0).storeResultsTo(needUpdate);
  EXPECT_FALSE(needUpdate);
  std::vector<std::int32_t> updatesNeeded, idErrors;
  host->MenuProxy()
      .callMethod("AboutToShowGroup")
      .onInterface(kMenuInterface)
      .withArguments(std::vector<std::int32_t>{0, 3, 99})
      .storeResultsTo(updatesNeeded, idErrors);
  EXPECT_TRUE(updatesNeeded.empty());
  EXPECT_EQ(idErrors, (std::vector<std::int32_t>{99}));
}

TEST_F(StatusNotifierTest, ClickGoesToTheTaskThatHasWaitedLongest) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  Recorder<std::optional<int>> first, second;
  std::jthread a([&](std::stop_token stop) { first.Add(tray.WaitForClick(stop)); });
  ASSERT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1));
  std::jthread b([&](std::stop_token stop) { second.Add(tray.WaitForClick(stop)); });
  ASSERT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 2));

  host->Event(menu.details.Id());
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.Items().front(), menu.details.Id());
  EXPECT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1)) << "one click, one task";
  EXPECT_TRUE(second.Items().empty());

  host->Event(menu.checkNow.Id());
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(second.Items().front(), menu.checkNow.Id());
}

// Each of these reaches no task: the task that waits takes the next real click.
TEST_F(StatusNotifierTest, EventsThatReachNoTask) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  struct Case {
    const char* name;
    std::function<void()> event;
    bool sentWhileWaiting;
  };
  const std::vector<Case> cases = {
      {"a click while nobody waits", [&] { host->Event(menu.details.Id()); }, false},
      {"a click on a disabled entry", [&] { host->Event(menu.disabled.Id()); }, true},
      {"a click on a separator", [&] { host->Event(2); }, true},
      {"a click on the root", [&] { host->Event(0); }, true},
      {"an event other than a click", [&] { host->Event(menu.details.Id(), "hovered"); }, true},
      {"a click through EventGroup on an unknown entry",
       [&] { EXPECT_EQ(host->EventGroup({{99, "clicked", sdbus::Variant(0), 0u}}), (std::vector<std::int32_t>{99})); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sentWhileWaiting) c.event();
    Recorder<std::optional<int>> got;
    std::jthread waiter([&](std::stop_token stop) { got.Add(tray.WaitForClick(stop)); });
    ASSERT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1));
    if (c.sentWhileWaiting) {
      c.event();
      EXPECT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1, 0ms)) << "the task was woken";
    }
    host->Event(menu.checkNow.Id());
    ASSERT_TRUE(got.WaitFor(1));
    EXPECT_EQ(got.Items().front(), menu.checkNow.Id());
  }
}

TEST_F(StatusNotifierTest, ClickThroughEventGroupReachesTheWaitingTask) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  ClickReader reader(tray);
  ASSERT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1));
  const std::vector<MenuEvent> events = {{99, "clicked", sdbus::Variant(0), 0u},
                                         {menu.details.Id(), "clicked", sdbus::Variant(0), 0u}};
  EXPECT_EQ(host->EventGroup(events), (std::vector<std::int32_t>{99}));
  ASSERT_TRUE(reader.clicks.WaitFor(1));
  EXPECT_EQ(reader.clicks.Items(), (std::vector<int>{menu.details.Id()}));
}

TEST_F(StatusNotifierTest, ClickLeavesTheCheckMarkAsItWas) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  ClickReader reader(tray);
  const std::vector<std::pair<MenuItem, std::int32_t>> cases = {{menu.autostart, 1}, {menu.notifications, 0}};
  std::size_t clicks = 0;
  for (const auto& [entry, state] : cases) {
    SCOPED_TRACE(entry.Id());
    const bool checked = entry.Checked();
    ASSERT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1));
    host->Event(entry.Id());
    ASSERT_TRUE(reader.clicks.WaitFor(++clicks));
    EXPECT_EQ(reader.clicks.Items().back(), entry.Id());
    EXPECT_EQ(entry.Checked(), checked);
    EXPECT_EQ(host->GetProperty(entry.Id(), "toggle-state").get<std::int32_t>(), state);
  }
}

TEST_F(StatusNotifierTest, WaitForClickEndsOnStopAndOnQuit) {
  std::stop_source stop;
  Recorder<std::optional<int>> got;
  std::thread waiter([&] { got.Add(tray.WaitForClick(stop.get_token())); });
  ASSERT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1));
  stop.request_stop();
  ASSERT_TRUE(got.WaitFor(1));
  waiter.join();
  EXPECT_EQ(got.Items().front(), std::nullopt);
  EXPECT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 0, 0ms));

  std::thread quitWaiter([&] { got.Add(tray.WaitForClick({})); });
  ASSERT_TRUE(StatusNotifierInspector::WaitForWaiting(tray, 1));
  tray.Quit();
  ASSERT_TRUE(got.WaitFor(2));
  quitWaiter.join();
  EXPECT_EQ(got.Items().back(), std::nullopt);
  EXPECT_EQ(tray.WaitForClick({}), std::nullopt) << "after Quit nobody waits";
}

// The changes of one report leave as one batch of the fewest messages a host needs:
// the item's signals for what changed, then one ItemsPropertiesUpdated carrying only
// the changed properties of every changed entry, with nothing of another change in
// between, flushed to the bus once (the bus shows messages, not how they were handed
// over, hence the tray's own count). A new label is no new layout: no LayoutUpdated,
// which would make a host fetch the whole menu again.
TEST_F(StatusNotifierTest, ApplyAnnouncesItsChangesAsOneBatch) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  struct Case {
    const char* name;
    StatusNotifier::Changes changes;
    std::vector<std::string> signals;
    std::map<std::int32_t, Flat> carried;  // what the ItemsPropertiesUpdated carries
  };
  const Image red = solidImage(48, 48, 255, 0, 0, 255);
  const std::vector<Case> cases = {
      {"icon, tooltip and two entries",
       {red, "Internet: Poor (30/100)", {{menu.quality.Id(), "Quality: Poor (30/100)"}, {menu.checkNow.Id(), "Now"}}},
       {"NewIcon", "NewToolTip", "ItemsPropertiesUpdated"},
       {{menu.quality.Id(), {{"label", "Quality: Poor (30/100)"}}}, {menu.checkNow.Id(), {{"label", "Now"}}}}},
      {"the same icon, another tooltip, the same entry title",
       {red, "Internet: Poor (31/100)", {{menu.quality.Id(), "Quality: Poor (30/100)"}}},
       {"NewToolTip"},
       {}},
      {"only an entry, changed twice", {std::nullopt, std::nullopt,
        {{menu.quality.Id(), "Quality: Fair (50/100)"}, {menu.quality.Id(), "Quality: Good (72/100)"}}},
       {"ItemsPropertiesUpdated"},
       {{menu.quality.Id(), {{"label", "Quality: Good (72/100)"}}}}},
      {"nothing new, and a title for a separator, which shows none",
       {red, "Internet: Poor (31/100)", {{menu.quality.Id(), "Quality: Good (72/100)"}, {2, "a line"}}},
       {},
       {}},
  };
  // Signals arrive in the order they were sent: once this one is in, so is every
  // announcement of the menu's making.
  const std::size_t built = host->Mark();
  tray.SetTitle("built");
  ASSERT_TRUE(host->WaitForSignal("NewTitle", built).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = host->Mark();
    const std::uint64_t flushed = StatusNotifierInspector::Flushes(tray);
    tray.Apply(c.changes);
    EXPECT_EQ(StatusNotifierInspector::Flushes(tray) - flushed, c.signals.empty() ? 0U : 1U);
    tray.SetTitle(c.name);  // a change after the burst, to see where the burst ends
    ASSERT_TRUE(host->WaitForSignal("NewTitle", mark).has_value());
    std::vector<std::string> members;
    std::map<std::int32_t, Flat> carried;
    const auto seen = host->Signals();
    for (std::size_t i = mark; i + 1 < seen.size(); ++i) {
      members.push_back(seen[i].member);
      carried.insert(seen[i].updatedEntries.begin(), seen[i].updatedEntries.end());
    }
    EXPECT_EQ(members, c.signals);
    EXPECT_EQ(carried, c.carried);
  }
  EXPECT_EQ(std::get<3>(host->Item<ToolTip>("ToolTip")), "Internet: Poor (31/100)");
  EXPECT_EQ(host->GetProperty(menu.quality.Id(), "label").get<std::string>(), "Quality: Good (72/100)");
  EXPECT_EQ(host->GetProperty(menu.checkNow.Id(), "label").get<std::string>(), "Now");
}

// Batches that the socket cannot take at once (the bus daemon is stopped meanwhile, so
// that it cannot drain the socket as it fills) are left half written and queued by
// their sends; the rest still reaches the host, in order, once the daemon reads again,
// although nothing comes from the bus to wake the tray.
TEST_F(StatusNotifierTest, BatchesLeftHalfWrittenStillLeaveWhole) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  const std::size_t built = host->Mark();
  tray.SetTitle("built");
  ASSERT_TRUE(host->WaitForSignal("NewTitle", built).has_value());
  const pid_t daemon = static_cast<pid_t>(host->ProcessOf("org.freedesktop.DBus"));
  ASSERT_GT(daemon, 1);

  // Past the 16 MiB that the socket of a root sd-bus connection holds.
  constexpr int kBatches = 20;
  const auto label = [](int i) { return std::string(1 << 20, static_cast<char>('a' + i)); };
  const std::size_t mark = host->Mark();
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  {
    const struct Continue {
      pid_t pid;
      ~Continue() { ::kill(pid, SIGCONT); }
    } resume{daemon};
    for (int i = 0; i < kBatches; ++i) {
      tray.Apply({std::nullopt, "tooltip " + std::to_string(i), {{menu.quality.Id(), label(i)}}});
    }
    tray.SetTitle("after");
  }
  // The daemon reads a few kilobytes at a time: the megabytes take seconds.
  std::vector<Signal> seen;
  ASSERT_TRUE(Eventually(
      [&] {
        seen = host->Signals();
        return seen.size() > mark && seen.back().member == "NewTitle";
      },
      60s))
      << "the rest stayed in the tray's queue";
  ASSERT_EQ(seen.size(), mark + 2 * kBatches + 1);
  for (int i = 0; i < kBatches; ++i) {
    SCOPED_TRACE(i);
    const Signal& tooltip = seen[mark + 2 * i];
    const Signal& entries = seen[mark + 2 * i + 1];
    EXPECT_EQ(tooltip.member, "NewToolTip");
    ASSERT_EQ(entries.member, "ItemsPropertiesUpdated");
    ASSERT_EQ(entries.updatedEntries.count(menu.quality.Id()), 1U);
    EXPECT_EQ(entries.updatedEntries.at(menu.quality.Id()).at("label"), label(i));
  }
}

// Each change is announced by exactly the message a host needs for it: the item's
// signal, ItemsPropertiesUpdated with only the changed property, or, when an entry is
// added, LayoutUpdated with a new revision.
TEST_F(StatusNotifierTest, EveryChangeIsAnnounced) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  MenuItem marker = tray.AddMenuItem("marker", "");
  // Once this is in, so is every announcement of the menu's making.
  ASSERT_TRUE(SignalsOf([] {}, marker).has_value());
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* signal;
    // For ItemsPropertiesUpdated: the one entry and all that it carries.
    std::int32_t entry = 0;
    Flat carried = {};
  };
  const std::vector<Case> cases = {
      {"icon", [&] { tray.SetIcon(solidImage(48, 48, 1, 2, 3, 255)); }, "NewIcon"},
      {"title", [&] { tray.SetTitle("Orvane"); }, "NewTitle"},
      {"tooltip", [&] { tray.SetTooltip("Orvane: Starting..."); }, "NewToolTip"},
      {"new entry", [&] { tray.AddMenuItem("More", ""); }, "LayoutUpdated"},
      {"new separator", [&] { tray.AddSeparator(); }, "LayoutUpdated"},
      {"entry title", [&] { menu.quality.SetTitle("Quality: Good (72/100)"); }, "ItemsPropertiesUpdated",
       menu.quality.Id(), {{"label", "Quality: Good (72/100)"}}},
      {"disable", [&] { menu.checkNow.Disable(); }, "ItemsPropertiesUpdated", menu.checkNow.Id(),
       {{"enabled", "false"}}},
      {"enable", [&] { menu.checkNow.Enable(); }, "ItemsPropertiesUpdated", menu.checkNow.Id(),
       {{"enabled", "true"}}},
      {"check", [&] { menu.notifications.Check(); }, "ItemsPropertiesUpdated", menu.notifications.Id(),
       {{"toggle-state", "1"}}},
      {"uncheck", [&] { menu.notifications.Uncheck(); }, "ItemsPropertiesUpdated", menu.notifications.Id(),
       {{"toggle-state", "0"}}},
  };
  std::uint32_t lastRevision = std::get<0>(host->GetLayout(0, -1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = SignalsOf(c.change, marker);
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->size(), 1u);
    const Signal& got = sent->front();
    EXPECT_EQ(got.member, c.signal);
    std::map<std::int32_t, Flat> carried;
    if (c.entry != 0) carried[c.entry] = c.carried;
    EXPECT_EQ(got.updatedEntries, carried);
    if (got.member == "LayoutUpdated") {
      EXPECT_GT(got.revision, lastRevision);
      lastRevision = got.revision;
      EXPECT_EQ(std::get<0>(host->GetLayout(0, -1)), got.revision) << "the announced revision is the one served";
    }
  }
  EXPECT_EQ(host->Item<std::string>("Title"), "Orvane");
  EXPECT_EQ(std::get<3>(host->Item<ToolTip>("ToolTip")), "Orvane: Starting...");
  EXPECT_EQ(host->GroupProperties({menu.checkNow.Id()}, {}).at(menu.checkNow.Id()),
            itemEntry("Check Now", "Run an immediate check"));

  // Setting what is already there is no change, and a plain entry shows no check
  // mark: nothing is announced for any of these.
  const auto sent = SignalsOf(
      [&] {
        tray.SetIcon(solidImage(48, 48, 1, 2, 3, 255));
        tray.SetTitle("Orvane");
        tray.SetTooltip("Orvane: Starting...");
        menu.quality.SetTitle("Quality: Good (72/100)");
        menu.notifications.Uncheck();
        menu.details.Check();
      },
      marker);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->empty()) << sent->front().member;
  EXPECT_TRUE(menu.details.Checked());
}

TEST_F(StatusNotifierTest, RegistersAgainWhenTheWatcherComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  const std::string service = watcher->registrations.Items().front().service;
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    watcher.reset();
    watcher.emplace();
    ASSERT_TRUE(watcher->registrations.WaitFor(1));
    EXPECT_EQ(watcher->registrations.Items().front().service, service);
  }
  tray.Quit();
  ASSERT_TRUE(run->returned.WaitFor(1));
  EXPECT_EQ(run->ready.Items().size(), 1u) << "ready only for the first registration";
}

TEST_F(StatusNotifierTest, WithoutWatcherLogsOnceAndRegistersWhenOneStarts) {
  LogCapture log("[tray]");
  run.emplace(tray);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_NE(log.Lines().front().find("watcher"), std::string::npos) << log.Lines().front();
  EXPECT_TRUE(run->ready.Items().empty());

  watcher.emplace();
  ASSERT_TRUE(watcher->registrations.WaitFor(1));
  ASSERT_TRUE(run->ready.WaitFor(1));
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(StatusNotifierTest, QuitEndsRunOnceFromAnyTask) {
  struct Case {
    const char* name;
    bool withWatcher;
  };
  for (const Case c : {Case{"no watcher", false}, Case{"registered", true}}) {
    SCOPED_TRACE(c.name);
    StatusNotifier fresh;
    std::optional<TestWatcher> freshWatcher;
    if (c.withWatcher) freshWatcher.emplace();
    TrayRun run(fresh);
    if (c.withWatcher) {
      ASSERT_TRUE(run.ready.WaitFor(1));
    }
    // The menu task and the signal task both quit.
    std::thread menuTask([&] { fresh.Quit(); });
    std::thread signalTask([&] { fresh.Quit(); });
    menuTask.join();
    signalTask.join();
    ASSERT_TRUE(run.returned.WaitFor(1));
    EXPECT_EQ(run.exited.Items().size(), 1u);
    EXPECT_EQ(run.ready.Items().size(), c.withWatcher ? 1u : 0u);
  }
}

TEST_F(StatusNotifierTest, QuitBeforeRunMakesRunReturnAtOnce) {
  tray.Quit();
  run.emplace(tray);
  ASSERT_TRUE(run->returned.WaitFor(1));
  EXPECT_EQ(run->exited.Items().size(), 1u);
  EXPECT_TRUE(run->ready.Items().empty());
}

TEST_F(StatusNotifierTest, ReadyMayBuildTheMenuAndQuit) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered([this] {
    tray.AddMenuItem("Quit", "Quit Orvane");
    tray.Quit();
  }));
  ASSERT_TRUE(run->returned.WaitFor(1));
  EXPECT_EQ(run->exited.Items().size(), 1u);
}

// Changes from several tasks while the host reads and clicks: nothing deadlocks, and
// the last announcement of each entry is its final state.
TEST_F(StatusNotifierTest, ChangesFromSeveralTasksReachTheHostInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  Menu menu = buildMenu();
  ClickReader reader(tray);
  constexpr int kRounds = 150;
  Recorder<int> done;
  {
    std::vector<std::jthread> tasks;
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        tray.SetIcon(solidImage(48, 48, static_cast<std::uint8_t>(i), 0, 0, 255));
        tray.SetTooltip("tooltip " + std::to_string(i));
        menu.quality.SetTitle("Quality: " + std::to_string(i));
      }
      done.Add(1);
    });
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        menu.checkNow.SetTitle(i % 2 ? "Checking..." : "Check Now");
        i % 2 ? menu.checkNow.Disable() : menu.checkNow.Enable();
        i % 2 ? menu.notifications.Check() : menu.notifications.Uncheck();
        if (i % 50 == 0) tray.AddSeparator();
      }
      done.Add(1);
    });
    tasks.emplace_back([&] {
      for (int i = 0; i < kRounds / 5; ++i) {
        host->Entries();
        host->Item<ToolTip>("ToolTip");
        host->Item<std::vector<Pixmap>>("IconPixmap");
        host->Event(menu.details.Id());
      }
      done.Add(1);
    });
    ASSERT_TRUE(done.WaitFor(3, 120s));
  }

  // Signals leave in the order they are sent: once this one is in, all are.
  const std::size_t mark = host->Mark();
  tray.SetTitle("marker");
  ASSERT_TRUE(host->WaitForSignal("NewTitle", mark));

  // A change names only the properties that changed: the last value announced for
  // each is the one served now.
  std::map<std::int32_t, Flat> lastAnnounced;
  std::uint32_t lastRevision = 0;
  for (const Signal& s : host->Signals()) {
    for (const auto& [id, flat] : s.updatedEntries) {
      for (const auto& [name, value] : flat) lastAnnounced[id][name] = value;
    }
    if (s.member == "LayoutUpdated") {
      ASSERT_GT(s.revision, lastRevision) << "announced out of order";
      lastRevision = s.revision;
    }
  }
  const auto now = host->GroupProperties({menu.quality.Id(), menu.checkNow.Id(), menu.notifications.Id()}, {});
  const std::map<std::int32_t, std::vector<std::string>> changed = {
      {menu.quality.Id(), {"label"}}, {menu.checkNow.Id(), {"enabled", "label"}}, {menu.notifications.Id(), {"toggle-state"}}};
  for (const auto& [id, names] : changed) {
    Flat served;
    for (const std::string& name : names) served[name] = now.at(id).at(name);
    EXPECT_EQ(lastAnnounced[id], served) << "entry " << id;
  }
  EXPECT_EQ(now.at(menu.quality.Id()).at("label"), "Quality: " + std::to_string(kRounds - 1));
  EXPECT_EQ(std::get<0>(host->GetLayout(0, -1)), lastRevision);
}

// Runs in a copy of this binary that has no session bus at all, started by
// StatusNotifierNoBus; disabled, so that a run of the whole binary leaves it out.
TEST(StatusNotifierNoBusChild, DISABLED_RunWaitsForQuitAndLogsOnce) {
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  LogCapture log("[tray]");
  StatusNotifier tray;
  std::optional<TrayRun> run(std::in_place, tray);
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_NE(log.Lines().front().find("no session bus"), std::string::npos) << log.Lines().front();
  // The app's operations still work, with nobody to show them to.
  tray.SetIcon(solidImage(48, 48, 1, 2, 3, 4));
  tray.SetTooltip("Orvane: Starting...");
  MenuItem item = tray.AddCheckboxItem("Notifications", "", true);
  item.Uncheck();
  EXPECT_FALSE(item.Checked());
  EXPECT_TRUE(run->returned.Items().empty());
  std::thread([&] { tray.Quit(); }).join();
  ASSERT_TRUE(run->returned.WaitFor(1));
  EXPECT_EQ(run->exited.Items().size(), 1u);
  EXPECT_TRUE(run->ready.Items().empty());
  EXPECT_EQ(log.Lines().size(), 1u);
  run.reset();
}

TEST(StatusNotifierNoBus, RunWaitsForQuitAndLogsOnce) {
  orvane::util::ProcessSpec launch;
  launch.Path = "/proc/self/exe";
  launch.Args = {"status_notifier_test", "--gtest_filter=StatusNotifierNoBusChild.*",
                 "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Without both, sd-bus finds no session bus to connect to.
    if (entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || entry.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  launch.Env = env;
  launch.Stdout = orvane::util::Stream::Pipe;
  launch.Stderr = orvane::util::Stream::Pipe;
  auto child = orvane::util::Process::Start(launch);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  std::string output;
  (*child)->ReadOutput([&](int, std::string_view data) { output += data; });
  const auto failure = (*child)->Wait();
  EXPECT_FALSE(failure.has_value()) << failure->Message() << "\n" << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
