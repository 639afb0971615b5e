#pragma once
// A desktop's side of the tray, for tests on a private session bus (dbus-run-session):
// a status-notifier watcher and a tray host, each on a connection of its own, that
// register, read, click and listen as a desktop's tray would.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "tray/status_notifier.hpp"
#include "unit/quality/helpers.hpp"

namespace orvane::tray {

struct StatusNotifierInspector {
  // True once exactly `n` tasks wait in WaitForClick; false after `bound`.
  static bool WaitForWaiting(const StatusNotifier& tray, std::size_t n,
                             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return orvane::testing::Eventually(
        [&] {
          std::lock_guard lock(tray.mu_);
          return tray.waiters_.size() == n;
        },
        bound);
  }
  // How many batches the tray has flushed to the bus so far.
  static std::uint64_t Flushes(const StatusNotifier& tray) { return tray.flushes_.load(); }
};

}  // namespace orvane::tray

namespace orvane::testing {

using namespace std::chrono_literals;

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
// Set by the test command, which runs this binary under dbus-run-session.
constexpr char kPrivateBusVariable[] = "ORVANE_PRIVATE_SESSION_BUS";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using EntryProperties = sdbus::Struct<std::int32_t, Properties>;
using RemovedProperties = sdbus::Struct<std::int32_t, std::vector<std::string>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
// A menu entry's properties with each value written out: "true", "1", or the text.
using Flat = std::map<std::string, std::string>;

inline Flat flatten(const Properties& properties) {
  Flat flat;
  for (const auto& [name, value] : properties) {
    if (value.containsValueOfType<bool>()) {
      flat[name] = value.get<bool>() ? "true" : "false";
    } else if (value.containsValueOfType<std::int32_t>()) {
      flat[name] = std::to_string(value.get<std::int32_t>());
    } else if (value.containsValueOfType<std::string>()) {
      flat[name] = value.get<std::string>();
    } else {
      flat[name] = "<" + value.peekValueType() + ">";
    }
  }
  return flat;
}

// A menu entry's properties as a host reads them: a dividing line, a plain entry (with
// no accessible-desc when `desc` is empty), and a checkbox with its mark ("0" or "1").
inline Flat separatorEntry() { return {{"type", "separator"}, {"visible", "true"}, {"enabled", "true"}}; }
inline Flat itemEntry(std::string label, std::string desc, std::string enabled = "true") {
  Flat f = {{"label", std::move(label)}, {"enabled", std::move(enabled)}, {"visible", "true"}};
  if (!desc.empty()) f["accessible-desc"] = std::move(desc);
  return f;
}
inline Flat checkboxEntry(std::string label, std::string desc, std::string state) {
  Flat f = itemEntry(std::move(label), std::move(desc));
  f["toggle-type"] = "checkmark";
  f["toggle-state"] = std::move(state);
  return f;
}

// Entries (id, properties) as a host reads a menu.
using MenuEntries = std::vector<std::pair<std::int32_t, Flat>>;

// The first seven entries of the tray app's menu, with the two check marks as given.
inline MenuEntries appMenuHead(const std::string& startOnLogin, const std::string& notifications) {
  return {
      {1, itemEntry("Quality: --", "Current orvane")},
      {2, separatorEntry()},
      {3, itemEntry("Show Details", "Show detailed metrics")},
      {4, separatorEntry()},
      {5, itemEntry("Check Now", "Run an immediate check")},
      {6, checkboxEntry("Start on Login", "Auto-start on login", startOnLogin)},
      {7, checkboxEntry("Notifications", "Show desktop notifications", notifications)},
  };
}

// One RegisterStatusNotifierItem call as the watcher saw it.
struct Registration {
  std::string service;
  std::string sender;
};

// Owns the watcher's name on a connection of its own, from construction to
// destruction, and records every item that registers.
class TestWatcher {
 public:
  TestWatcher() : connection_(sdbus::createSessionBusConnection()) {
    object_ = sdbus::createObject(*connection_, "/StatusNotifierWatcher");
    object_->registerMethod("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .implementedAs([this](const std::string& service) {
          registrations.Add({service, object_->getCurrentlyProcessedMessage()->getSender()});
        });
    object_->finishRegistration();
    // The name comes last: an item reacts to it at once.
    connection_->requestName(kWatcherName);
    connection_->enterEventLoopAsync();
  }
  ~TestWatcher() { connection_->leaveEventLoop(); }

  Recorder<Registration> registrations;

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

// A signal from the item or its menu, with what the menu signals carry.
struct Signal {
  std::string member;
  std::uint32_t revision = 0;                  // LayoutUpdated
  std::map<std::int32_t, Flat> updatedEntries;  // ItemsPropertiesUpdated
};

// A tray host's view of one item: reads it, clicks its menu and records its signals.
class TestHost {
 public:
  explicit TestHost(const std::string& service) : connection_(sdbus::createSessionBusConnection()) {
    item_ = sdbus::createProxy(*connection_, service, "/StatusNotifierItem");
    menu_ = sdbus::createProxy(*connection_, service, "/MenuBar");
    bus_ = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    signals_ = connection_->addMatch("type='signal',sender='" + service + "'",
                                     [this](sdbus::Message& m) { record(m); });
    connection_->enterEventLoopAsync();
  }
  ~TestHost() { connection_->leaveEventLoop(); }

  template <class T>
  T Item(const std::string& property) {
    return item_->getProperty(property).onInterface(kItemInterface).get<T>();
  }
  template <class T>
  T Menu(const std::string& property) {
    return menu_->getProperty(property).onInterface(kMenuInterface).get<T>();
  }
  std::string NameOwner(const std::string& name) {
    std::string owner;
    bus_->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owner);
    return owner;
  }
  // The process id of the connection that owns `name` (the bus daemon's own for
  // org.freedesktop.DBus).
  std::uint32_t ProcessOf(const std::string& name) {
    std::uint32_t pid = 0;
    bus_->callMethod("GetConnectionUnixProcessID")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(pid);
    return pid;
  }
  std::tuple<std::uint32_t, Layout> GetLayout(std::int32_t parent, std::int32_t depth,
                                              const std::vector<std::string>& names = {}) {
    std::uint32_t revision = 0;
    Layout layout;
    menu_->callMethod("GetLayout")
        .onInterface(kMenuInterface)
        .withArguments(parent, depth, names)
        .storeResultsTo(revision, layout);
    return {revision, layout};
  }
  // The root's children: id and properties of each, in menu order.
  std::vector<std::pair<std::int32_t, Flat>> Entries(const std::vector<std::string>& names = {}) {
    std::vector<std::pair<std::int32_t, Flat>> entries;
    const Layout root = std::get<1>(GetLayout(0, -1, names));
    for (const sdbus::Variant& child : std::get<2>(root)) {
      auto entry = child.get<Layout>();
      entries.emplace_back(std::get<0>(entry), flatten(std::get<1>(entry)));
    }
    return entries;
  }
  std::map<std::int32_t, Flat> GroupProperties(const std::vector<std::int32_t>& ids,
                                               const std::vector<std::string>& names) {
    std::vector<EntryProperties> found;
    menu_->callMethod("GetGroupProperties").onInterface(kMenuInterface).withArguments(ids, names).storeResultsTo(found);
    std::map<std::int32_t, Flat> result;
    for (const auto& f : found) result[std::get<0>(f)] = flatten(std::get<1>(f));
    return result;
  }
  sdbus::Variant GetProperty(std::int32_t id, const std::string& name) {
    sdbus::Variant value;
    menu_->callMethod("GetProperty").onInterface(kMenuInterface).withArguments(id, name).storeResultsTo(value);
    return value;
  }
  // Returns once the item has handled the event.
  void Event(std::int32_t id, const std::string& eventId = "clicked") {
    menu_->callMethod("Event")
        .onInterface(kMenuInterface)
        .withArguments(id, eventId, sdbus::Variant(std::string()), std::uint32_t{0});
  }
  std::vector<std::int32_t> EventGroup(const std::vector<MenuEvent>& events) {
    std::vector<std::int32_t> idErrors;
    menu_->callMethod("EventGroup").onInterface(kMenuInterface).withArguments(events).storeResultsTo(idErrors);
    return idErrors;
  }
  sdbus::IProxy& MenuProxy() { return *menu_; }

  // How many signals have arrived so far.
  std::size_t Mark() {
    std::lock_guard lock(mu_);
    return signals_seen_.size();
  }
  // The first `member` signal after the first `since` signals; nullopt after 10 s.
  std::optional<Signal> WaitForSignal(const std::string& member, std::size_t since) {
    std::unique_lock lock(mu_);
    std::optional<Signal> found;
    cv_.wait_for(lock, 10s, [&] {
      for (std::size_t i = since; i < signals_seen_.size(); ++i) {
        if (signals_seen_[i].member == member) {
          found = signals_seen_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Signal> Signals() {
    std::lock_guard lock(mu_);
    return signals_seen_;
  }

 private:
  void record(sdbus::Message& message) {
    Signal s;
    s.member = message.getMemberName();
    try {
      if (s.member == "LayoutUpdated") {
        std::int32_t parent = 0;
        message >> s.revision >> parent;
      } else if (s.member == "ItemsPropertiesUpdated") {
        std::vector<EntryProperties> updated;
        std::vector<RemovedProperties> removed;
        message >> updated >> removed;
        for (const auto& u : updated) s.updatedEntries[std::get<0>(u)] = flatten(std::get<1>(u));
      }
    } catch (const sdbus::Error& e) {
      s.member += " (unreadable: " + std::string(e.what()) + ")";
    }
    std::lock_guard lock(mu_);
    signals_seen_.push_back(std::move(s));
    cv_.notify_all();
  }

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> item_;
  std::unique_ptr<sdbus::IProxy> menu_;
  std::unique_ptr<sdbus::IProxy> bus_;
  sdbus::Slot signals_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Signal> signals_seen_;
};

}  // namespace orvane::testing
