#include "tray/status_notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "util/log.hpp"

namespace orvane::tray {

namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

using Pixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using EntryProperties = sdbus::Struct<std::int32_t, Properties>;
using RemovedProperties = sdbus::Struct<std::int32_t, std::vector<std::string>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;

// A process may put up more than one item; each needs a name of its own.
std::atomic<int> itemsMade{0};

// In a dbusmenu label one underscore marks the next letter as the access key and is
// not shown; a doubled one shows as itself.
std::string menuLabel(const std::string& title) {
  std::string label;
  label.reserve(title.size());
  for (char c : title) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

bool wanted(const std::vector<std::string>& names, const char* name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// An eventfd that wakes a poll, closed with its owner.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // -1 when none could be made.
  int Fd() const { return fd_; }
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // Makes it unreadable again until the next Wake.
  void Clear() const {
    std::uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &wakes, sizeof wakes);
  }

 private:
  int fd_;
};

}  // namespace

// The D-Bus side of the tray, made and ended by Run. Its handlers run on the
// event-loop thread and take the owner's mu_ only to copy or change state.
struct StatusNotifier::Bus {
  // Throws sdbus::Error when the item cannot be put on the bus.
  Bus(StatusNotifier& tray, std::unique_ptr<sdbus::IConnection> conn);

  // Answers the bus until stop; on the loop thread. Throws nothing: losing the bus
  // is logged and quits the tray.
  void loop();
  // Makes loop return; from any other thread.
  void stop();
  // Sees a batch just sent out: what sd-bus could not write at once (a peer that is
  // slow to read) is left to the loop thread, woken for it, so that no part of a
  // batch waits for the next message that happens to arrive. Once per batch.
  void flush();
  // Asks the watcher (asynchronously) to take the item; the reply arrives on the loop thread.
  void registerItem();

  // The item's `itemSignals`, then, when there are `entries`, one
  // ItemsPropertiesUpdated carrying what changed in each: all built before the first
  // is sent, then sent back to back, so that a message that cannot be built keeps the
  // whole batch back rather than leaving a host with half a report.
  void announce(const std::vector<const char*>& itemSignals, const std::vector<EntryChange>& entries);
  void announceLayout(std::uint32_t revision);

  static Properties propertiesOf(const Entry& entry, const std::vector<std::string>& names);
  static Properties rootProperties(const std::vector<std::string>& names);
  std::tuple<std::uint32_t, Layout> layout(std::int32_t parentId, std::int32_t depth,
                                           const std::vector<std::string>& names) const;
  std::vector<EntryProperties> groupProperties(const std::vector<std::int32_t>& ids,
                                               const std::vector<std::string>& names) const;
  // Accepts a host event on `id`; false when there is no such entry.
  bool event(std::int32_t id, const std::string& eventId);
  std::vector<Pixmap> pixmaps() const;

  StatusNotifier& owner;
  const std::string name;
  const std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IObject> item;
  std::unique_ptr<sdbus::IObject> menu;
  std::unique_ptr<sdbus::IProxy> watcher;
  sdbus::Slot watcherStarts;
  // Wakes the loop, to stop or to write what is queued.
  const WakeFd wakeup;
  std::atomic<bool> stopping{false};
  // Loop thread only: a failed registration has been logged and none has succeeded since.
  bool failureLogged = false;
};

StatusNotifier::Bus::Bus(StatusNotifier& tray, std::unique_ptr<sdbus::IConnection> conn)
    : owner(tray),
      name("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemsMade)),
      connection(std::move(conn)) {
  if (wakeup.Fd() < 0) throw sdbus::createError(errno, "cannot make the event loop's wake-up descriptor");
  item = sdbus::createObject(*connection, kItemPath);
  item->setInterfaceFlags(kItemInterface).withPropertyUpdateBehavior(sdbus::Flags::EMITS_NO_SIGNAL);
  auto constant = [this](const char* property, auto value) {
    item->registerProperty(property).onInterface(kItemInterface).withGetter([value] { return value; });
  };
  constant("Id", std::string("orvane"));
  constant("Category", std::string("ApplicationStatus"));
  constant("Status", std::string("Active"));
  constant("WindowId", std::int32_t{0});
  constant("IconName", std::string());
  constant("IconThemePath", std::string());
  constant("OverlayIconName", std::string());
  constant("OverlayIconPixmap", std::vector<Pixmap>());
  constant("AttentionIconName", std::string());
  constant("AttentionIconPixmap", std::vector<Pixmap>());
  constant("AttentionMovieName", std::string());
  constant("ItemIsMenu", true);
  constant("Menu", sdbus::ObjectPath(kMenuPath));
  item->registerProperty("Title").onInterface(kItemInterface).withGetter([this] {
    std::lock_guard lock(owner.mu_);
    return owner.title_;
  });
  item->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] { return pixmaps(); });
  item->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
    std::lock_guard lock(owner.mu_);
    return ToolTip(std::string(), std::vector<Pixmap>(), std::string("Orvane"), owner.tooltip_);
  });
  // The menu opens on any click, as ItemIsMenu tells the host.
  for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
    item->registerMethod(method).onInterface(kItemInterface).implementedAs([](std::int32_t, std::int32_t) {});
  }
  item->registerMethod("Scroll").onInterface(kItemInterface).implementedAs([](std::int32_t, const std::string&) {});
  for (const char* signal : {"NewTitle", "NewIcon", "NewToolTip"}) {
    item->registerSignal(signal).onInterface(kItemInterface);
  }
  item->finishRegistration();

  menu = sdbus::createObject(*connection, kMenuPath);
  menu->setInterfaceFlags(kMenuInterface).withPropertyUpdateBehavior(sdbus::Flags::EMITS_NO_SIGNAL);
  menu->registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return std::uint32_t{3}; });
  menu->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] { return std::string("ltr"); });
  menu->registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
  menu->registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
    return std::vector<std::string>();
  });
  menu->registerMethod("GetLayout")
      .onInterface(kMenuInterface)
      .implementedAs([this](std::int32_t parentId, std::int32_t depth, const std::vector<std::string>& names) {
        return layout(parentId, depth, names);
      });
  menu->registerMethod("GetGroupProperties")
      .onInterface(kMenuInterface)
      .implementedAs([this](const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) {
        return groupProperties(ids, names);
      });
  menu->registerMethod("GetProperty")
      .onInterface(kMenuInterface)
      .implementedAs([this](std::int32_t id, const std::string& property) {
        auto found = groupProperties({id}, {property});
        if (found.empty()) throw sdbus::Error(kInvalidArgs, "no menu item " + std::to_string(id));
        auto& properties = std::get<1>(found.front());
        auto it = properties.find(property);
        if (it == properties.end()) {
          throw sdbus::Error(kInvalidArgs, "menu item " + std::to_string(id) + " has no property " + property);
        }
        return it->second;
      });
  menu->registerMethod("Event")
      .onInterface(kMenuInterface)
      .implementedAs([this](std::int32_t id, const std::string& eventId, const sdbus::Variant&, std::uint32_t) {
        if (!event(id, eventId)) throw sdbus::Error(kInvalidArgs, "no menu item " + std::to_string(id));
      });
  menu->registerMethod("EventGroup")
      .onInterface(kMenuInterface)
      .implementedAs([this](const std::vector<MenuEvent>& events) {
        std::vector<std::int32_t> unknown;
        for (const auto& e : events) {
          if (!event(std::get<0>(e), std::get<1>(e))) unknown.push_back(std::get<0>(e));
        }
        return unknown;
      });
  // The menu never changes on being opened, so no update is ever needed.
  menu->registerMethod("AboutToShow").onInterface(kMenuInterface).implementedAs([](std::int32_t) { return false; });
  menu->registerMethod("AboutToShowGroup")
      .onInterface(kMenuInterface)
      .implementedAs([this](const std::vector<std::int32_t>& ids) {
        std::vector<std::int32_t> unknown;
        std::lock_guard lock(owner.mu_);
        for (std::int32_t id : ids) {
          if (id < 0 || id > static_cast<std::int32_t>(owner.entries_.size())) unknown.push_back(id);
        }
        return std::make_tuple(std::vector<std::int32_t>(), unknown);
      });
  menu->registerSignal("ItemsPropertiesUpdated")
      .onInterface(kMenuInterface)
      .withParameters<std::vector<EntryProperties>, std::vector<RemovedProperties>>();
  menu->registerSignal("LayoutUpdated").onInterface(kMenuInterface).withParameters<std::uint32_t, std::int32_t>();
  menu->finishRegistration();

  // The name goes on the bus only once both objects answer, since the watcher and
  // hosts read the item as soon as it is registered.
  connection->requestName(name);
  watcher = sdbus::createProxy(*connection, kWatcherName, kWatcherPath);
  watcherStarts = connection->addMatch(
      std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
          kWatcherName + "'",
      [this](sdbus::Message& message) {
        std::string watched, oldOwner, newOwner;
        try {
          message >> watched >> oldOwner >> newOwner;
        } catch (const sdbus::Error&) {
          return;
        }
        if (watched == kWatcherName && !newOwner.empty()) registerItem();
      });
}

// The loop is ours rather than sd-bus's own so that a sender can wake it when a batch
// is left half written.
void StatusNotifier::Bus::loop() {
  try {
    while (!stopping.load()) {
      while (connection->processPendingRequest()) {
      }
      const sdbus::IConnection::PollData bus = connection->getEventLoopPollData();
      std::array<pollfd, 2> fds{{{bus.fd, bus.events, 0}, {wakeup.Fd(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), bus.getPollTimeout()) < 0 && errno != EINTR) {
        throw sdbus::createError(errno, "poll");
      }
      if ((fds[1].revents & POLLIN) != 0) wakeup.Clear();
    }
  } catch (const std::exception& e) {
    // The bus goes with the desktop session; a tray that nobody can see has nothing
    // left to do.
    util::Logf("[tray] lost the session bus: {}", e.what());
    owner.Quit();
  }
}

void StatusNotifier::Bus::stop() {
  stopping.store(true);
  wakeup.Wake();
}

void StatusNotifier::Bus::flush() {
  owner.flushes_.fetch_add(1);
  try {
    if ((connection->getEventLoopPollData().events & POLLOUT) != 0) wakeup.Wake();
  } catch (const sdbus::Error&) {
    // A broken connection: the loop thread finds it too, and logs it.
  }
}

void StatusNotifier::Bus::registerItem() {
  auto failed = [this](const std::string& why) {
    if (failureLogged) return;
    failureLogged = true;
    util::Logf("[tray] no status-notifier watcher took the tray item ({}); it shows once one starts", why);
  };
  try {
    watcher->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .withArguments(name)
        .uponReplyInvoke([this, failed](const sdbus::Error* error) {
          if (error != nullptr) {
            failed(error->getMessage().empty() ? error->getName() : error->getMessage());
            return;
          }
          failureLogged = false;
          owner.setRegistered();
        });
  } catch (const sdbus::Error& e) {
    failed(e.what());
  }
}

// A failed emit means the connection is broken; the loop thread logs that once.
void StatusNotifier::Bus::announce(const std::vector<const char*>& itemSignals,
                                   const std::vector<EntryChange>& entries) {
  try {
    std::vector<std::pair<sdbus::IObject*, sdbus::Signal>> batch;
    batch.reserve(itemSignals.size() + 1);
    for (const char* s : itemSignals) batch.emplace_back(item.get(), item->createSignal(kItemInterface, s));
    if (!entries.empty()) {
      std::vector<EntryProperties> updated;
      updated.reserve(entries.size());
      for (const EntryChange& c : entries) updated.emplace_back(c.entry.id, propertiesOf(c.entry, c.properties));
      sdbus::Signal signal = menu->createSignal(kMenuInterface, "ItemsPropertiesUpdated");
      signal << updated << std::vector<RemovedProperties>();
      batch.emplace_back(menu.get(), std::move(signal));
    }
    // sd-bus writes each message as it is sent when nothing is queued before it (one
    // write a message, never several in one); the batch is flushed once, at its end.
    for (const auto& [object, signal] : batch) object->emitSignal(signal);
  } catch (const sdbus::Error&) {
  }
  flush();
}

void StatusNotifier::Bus::announceLayout(std::uint32_t revision) {
  try {
    menu->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision, std::int32_t{0});
  } catch (const sdbus::Error&) {
  }
  flush();
}

Properties StatusNotifier::Bus::propertiesOf(const Entry& entry, const std::vector<std::string>& names) {
  Properties p;
  auto put = [&](const char* name, const auto& value) {
    if (wanted(names, name)) p.emplace(name, sdbus::Variant(value));
  };
  put("visible", true);
  put("enabled", entry.enabled);
  if (entry.kind == Kind::Separator) {
    put("type", std::string("separator"));
    return p;
  }
  put("label", menuLabel(entry.title));
  if (!entry.tooltip.empty()) put("accessible-desc", entry.tooltip);
  if (entry.kind == Kind::Checkbox) {
    put("toggle-type", std::string("checkmark"));
    put("toggle-state", std::int32_t{entry.checked ? 1 : 0});
  }
  return p;
}

Properties StatusNotifier::Bus::rootProperties(const std::vector<std::string>& names) {
  Properties root;
  if (wanted(names, "children-display")) root.emplace("children-display", sdbus::Variant(std::string("submenu")));
  return root;
}

std::tuple<std::uint32_t, Layout> StatusNotifier::Bus::layout(std::int32_t parentId, std::int32_t depth,
                                                              const std::vector<std::string>& names) const {
  std::vector<Entry> entries;
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(owner.mu_);
    if (parentId < 0 || parentId > static_cast<std::int32_t>(owner.entries_.size())) {
      throw sdbus::Error(kInvalidArgs, "no menu item " + std::to_string(parentId));
    }
    if (parentId == 0) {
      if (depth != 0) entries = owner.entries_;
    } else {
      entries.push_back(owner.entries_[parentId - 1]);
    }
    revision = owner.revision_;
  }
  if (parentId != 0) return {revision, Layout(parentId, propertiesOf(entries.front(), names), {})};
  std::vector<sdbus::Variant> children;
  children.reserve(entries.size());
  for (const Entry& e : entries) {
    children.emplace_back(Layout(e.id, propertiesOf(e, names), std::vector<sdbus::Variant>()));
  }
  return {revision, Layout(0, rootProperties(names), std::move(children))};
}

std::vector<EntryProperties> StatusNotifier::Bus::groupProperties(const std::vector<std::int32_t>& ids,
                                                                  const std::vector<std::string>& names) const {
  // The root (id 0) is an entry like the others: hosts ask for its properties too.
  bool root = ids.empty();
  std::vector<Entry> entries;
  {
    std::lock_guard lock(owner.mu_);
    if (ids.empty()) entries = owner.entries_;
    for (std::int32_t id : ids) {
      if (id == 0) root = true;
      if (id >= 1 && id <= static_cast<std::int32_t>(owner.entries_.size())) entries.push_back(owner.entries_[id - 1]);
    }
  }
  std::vector<EntryProperties> result;
  result.reserve(entries.size() + 1);
  if (root) result.emplace_back(0, rootProperties(names));
  for (const Entry& e : entries) result.emplace_back(e.id, propertiesOf(e, names));
  return result;
}

bool StatusNotifier::Bus::event(std::int32_t id, const std::string& eventId) {
  {
    std::lock_guard lock(owner.mu_);
    if (id < 0 || id > static_cast<std::int32_t>(owner.entries_.size())) return false;
  }
  if (eventId == "clicked" && id != 0) owner.click(id);
  return true;
}

std::vector<Pixmap> StatusNotifier::Bus::pixmaps() const {
  std::lock_guard lock(owner.mu_);
  if (owner.iconARGB_.empty()) return {};
  return {Pixmap(owner.iconWidth_, owner.iconHeight_, owner.iconARGB_)};
}

StatusNotifier::StatusNotifier() = default;

StatusNotifier::~StatusNotifier() = default;

void StatusNotifier::Run(const std::function<void()>& onReady, const std::function<void()>& onExit) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      util::Log("[tray] Run called a second time; ignored");
      return;
    }
    running_ = true;
  }

  std::unique_ptr<Bus> bus;
  try {
    auto connection = sdbus::createSessionBusConnection();
    try {
      bus = std::make_unique<Bus>(*this, std::move(connection));
    } catch (const sdbus::Error& e) {
      util::Logf("[tray] cannot put the tray item on the session bus: {}; running without a tray icon", e.what());
    }
  } catch (const sdbus::Error& e) {
    util::Logf("[tray] no session bus ({}); running without a tray icon", e.what());
  }
  std::thread loop;
  if (bus) {
    // Asked before the loop starts, so the loop thread is the only one that ever sees
    // the outcome of a registration.
    bus->registerItem();
    try {
      loop = std::thread([b = bus.get()] { b->loop(); });
    } catch (const std::system_error& e) {
      util::Logf("[tray] cannot start the D-Bus event loop thread: {}; running without a tray icon", e.what());
      bus.reset();
    }
  }
  if (bus) {
    std::lock_guard busLock(busMu_);
    bus_ = std::move(bus);
  }

  {
    bool readyCalled = false;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || (registered_ && !readyCalled); });
      if (quit_) break;
      readyCalled = true;
      lock.unlock();
      if (onReady) onReady();
      lock.lock();
    }
  }

  if (loop.joinable()) {
    bus_->stop();
    loop.join();
  }
  {
    std::lock_guard busLock(busMu_);
    bus = std::move(bus_);
  }
  bus.reset();
  if (onExit) onExit();
}

void StatusNotifier::Quit() {
  {
    std::lock_guard lock(mu_);
    if (quit_) return;
    quit_ = true;
  }
  cv_.notify_all();
}

void StatusNotifier::SetIcon(const Image& image) {
  Changes changes;
  changes.Icon = image;
  Apply(changes);
}

void StatusNotifier::SetTitle(std::string_view title) { setText(title_, title, "NewTitle"); }

void StatusNotifier::SetTooltip(std::string_view text) { setText(tooltip_, text, "NewToolTip"); }

void StatusNotifier::setText(std::string& field, std::string_view text, const char* itemSignal) {
  std::lock_guard busLock(busMu_);
  {
    std::lock_guard lock(mu_);
    if (field == text) return;
    field = text;
  }
  if (bus_) bus_->announce({itemSignal}, {});
}

void StatusNotifier::Apply(const Changes& changes) {
  std::optional<std::vector<std::uint8_t>> argb;
  if (const Image* image = changes.Icon ? &*changes.Icon : nullptr) {
    const std::size_t pixels = image->Width > 0 && image->Height > 0
                                   ? static_cast<std::size_t>(image->Width) * static_cast<std::size_t>(image->Height)
                                   : 0;
    if (pixels == 0 || image->RGBA.size() != pixels * 4) {
      util::Logf("[tray] icon ignored: {}x{} pixels with {} bytes", image->Width, image->Height, image->RGBA.size());
    } else {
      argb.emplace(image->RGBA.size());
      for (std::size_t i = 0; i < argb->size(); i += 4) {
        (*argb)[i] = image->RGBA[i + 3];
        (*argb)[i + 1] = image->RGBA[i];
        (*argb)[i + 2] = image->RGBA[i + 1];
        (*argb)[i + 3] = image->RGBA[i + 2];
      }
    }
  }
  std::lock_guard busLock(busMu_);
  std::vector<const char*> itemSignals;
  std::vector<EntryChange> changed;
  {
    std::lock_guard lock(mu_);
    if (argb && !(iconWidth_ == changes.Icon->Width && iconHeight_ == changes.Icon->Height && iconARGB_ == *argb)) {
      iconWidth_ = changes.Icon->Width;
      iconHeight_ = changes.Icon->Height;
      iconARGB_ = std::move(*argb);
      itemSignals.push_back("NewIcon");
    }
    if (changes.Tooltip && tooltip_ != *changes.Tooltip) {
      tooltip_ = *changes.Tooltip;
      itemSignals.push_back("NewToolTip");
    }
    for (const auto& [id, title] : changes.Titles) changeEntryLocked(id, [&](Entry& e) { e.title = title; }, changed);
  }
  if (bus_ && (!itemSignals.empty() || !changed.empty())) bus_->announce(itemSignals, changed);
}

MenuItem StatusNotifier::AddMenuItem(std::string_view title, std::string_view tooltip) {
  return MenuItem(this, addEntry(Kind::Item, title, tooltip, false));
}

MenuItem StatusNotifier::AddCheckboxItem(std::string_view title, std::string_view tooltip, bool checked) {
  return MenuItem(this, addEntry(Kind::Checkbox, title, tooltip, checked));
}

void StatusNotifier::AddSeparator() { addEntry(Kind::Separator, "", "", false); }

std::optional<int> StatusNotifier::WaitForClick(std::stop_token stop) {
  Waiter self;
  std::unique_lock lock(mu_);
  auto place = waiters_.insert(waiters_.end(), &self);
  cv_.wait(lock, stop, [&] { return self.click.has_value() || quit_; });
  // A click takes its waiter off the list; any other wake-up leaves it there.
  if (!self.click) waiters_.erase(place);
  return self.click;
}

int StatusNotifier::addEntry(Kind kind, std::string_view title, std::string_view tooltip, bool checked) {
  std::lock_guard busLock(busMu_);
  int id = 0;
  std::uint32_t revision = 0;
  {
    std::lock_guard lock(mu_);
    id = static_cast<int>(entries_.size()) + 1;
    entries_.push_back({id, kind, std::string(title), std::string(tooltip), true, checked});
    revision = ++revision_;
  }
  if (bus_) bus_->announceLayout(revision);
  return id;
}

void StatusNotifier::changeEntry(int id, const std::function<void(Entry&)>& change) {
  std::lock_guard busLock(busMu_);
  std::vector<EntryChange> changed;
  {
    std::lock_guard lock(mu_);
    changeEntryLocked(id, change, changed);
  }
  if (bus_ && !changed.empty()) bus_->announce({}, changed);
}

void StatusNotifier::changeEntryLocked(int id, const std::function<void(Entry&)>& change,
                                       std::vector<EntryChange>& changed) {
  if (id < 1 || id > static_cast<int>(entries_.size())) return;
  Entry& entry = entries_[id - 1];
  const Entry before = entry;
  change(entry);
  // A separator shows no label, and a plain entry no check mark.
  std::vector<std::string> properties;
  if (entry.kind != Kind::Separator && entry.title != before.title) properties.emplace_back("label");
  if (entry.enabled != before.enabled) properties.emplace_back("enabled");
  if (entry.kind == Kind::Checkbox && entry.checked != before.checked) properties.emplace_back("toggle-state");
  if (properties.empty()) return;
  auto same = std::find_if(changed.begin(), changed.end(), [id](const EntryChange& c) { return c.entry.id == id; });
  if (same == changed.end()) {
    changed.push_back({entry, std::move(properties)});
    return;
  }
  same->entry = entry;
  for (std::string& p : properties) {
    if (std::find(same->properties.begin(), same->properties.end(), p) == same->properties.end()) {
      same->properties.push_back(std::move(p));
    }
  }
}

bool StatusNotifier::checked(int id) const {
  std::lock_guard lock(mu_);
  return id >= 1 && id <= static_cast<int>(entries_.size()) && entries_[id - 1].checked;
}

void StatusNotifier::click(int id) {
  {
    std::lock_guard lock(mu_);
    const Entry& entry = entries_.at(id - 1);
    if (entry.kind == Kind::Separator || !entry.enabled || waiters_.empty()) return;
    waiters_.front()->click = id;
    waiters_.pop_front();
  }
  cv_.notify_all();
}

void StatusNotifier::setRegistered() {
  {
    std::lock_guard lock(mu_);
    registered_ = true;
  }
  cv_.notify_all();
}

void MenuItem::SetTitle(std::string_view title) {
  owner_->changeEntry(id_, [&](StatusNotifier::Entry& e) { e.title = title; });
}

void MenuItem::Enable() {
  owner_->changeEntry(id_, [](StatusNotifier::Entry& e) { e.enabled = true; });
}

void MenuItem::Disable() {
  owner_->changeEntry(id_, [](StatusNotifier::Entry& e) { e.enabled = false; });
}

void MenuItem::Check() {
  owner_->changeEntry(id_, [](StatusNotifier::Entry& e) { e.checked = true; });
}

void MenuItem::Uncheck() {
  owner_->changeEntry(id_, [](StatusNotifier::Entry& e) { e.checked = false; });
}

bool MenuItem::Checked() const { return owner_->checked(id_); }

}  // namespace orvane::tray
