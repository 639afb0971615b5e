#pragma once
// The tray icon and its menu as the desktop sees them: a status-notifier item
// (org.kde.StatusNotifierItem at /StatusNotifierItem) and its menu
// (com.canonical.dbusmenu at /MenuBar) on the user's session bus, registered with
// the status-notifier watcher, which hands them to the tray host.
//
// Threads: Run blocks its caller for the whole life of the tray and starts one D-Bus
// event-loop thread, owned and joined by Run, on which the host's calls (property
// reads, GetLayout, clicks) are answered. Every other operation is safe from any
// thread at any time, before, during or after Run, and several at once; changes made
// while the item is on the bus are announced to the host at once, in the order they
// were made (Apply announces several as one batch). Setting a value it already has
// changes nothing and announces nothing:
// hosts re-read what a signal names, and a report often leaves the icon or the score
// line as it was. A menu entry's change names only the properties that changed, and
// the menu's layout is announced as changed only when an entry is added. Titles,
// tooltips and labels are plain text, shown as given.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tray/icons.hpp"

namespace orvane::tray {

class StatusNotifier;

// One entry of the menu; a copyable handle that must not outlive its StatusNotifier.
// Each change shows in the host's menu at once.
class MenuItem {
 public:
  // The id that WaitForClick returns for a click on this entry (1, 2, ... in the order
  // the entries were added, separators included).
  int Id() const { return id_; }

  void SetTitle(std::string_view title);
  // A disabled entry is greyed out, and its clicks are ignored.
  void Enable();
  void Disable();
  // The check mark of a checkbox entry; only these calls change it, never a click.
  // On a plain entry they only change what Checked reports.
  void Check();
  void Uncheck();
  bool Checked() const;

 private:
  friend class StatusNotifier;
  MenuItem(StatusNotifier* owner, int id) : owner_(owner), id_(id) {}

  StatusNotifier* owner_;
  int id_;
};

class StatusNotifier {
 public:
  // Nothing touches the bus before Run.
  StatusNotifier();
  // Must not be called while Run, WaitForClick or any other operation is running.
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Puts the item and its menu on the session bus, registers the item with the
  // watcher (again whenever a watcher starts or restarts), and blocks until Quit.
  // `onReady` runs on this thread once, after the first successful registration, and
  // may call any operation here, block, or call Quit; without a session bus or a
  // watcher it never runs. `onExit` runs on this thread after the bus is left, just
  // before Run returns. A missing bus or watcher is logged in one "[tray]" line and
  // is not an error: Run then simply waits for Quit. Losing the bus once on it is
  // logged in one "[tray]" line and ends Run, as if Quit had been called: the desktop
  // session that showed the item is over. Call at most once.
  void Run(const std::function<void()>& onReady, const std::function<void()>& onExit);

  // Makes Run return (at once when called before Run) and wakes every WaitForClick.
  // Safe from any thread, onReady included; later calls do nothing.
  void Quit();

  // The icon: a straight-alpha RGBA image, any size. An image whose bytes do not
  // match its size is logged and ignored; the previous icon stays.
  void SetIcon(const Image& image);
  // The text shown beside the icon by hosts that show one. Empty to begin with.
  void SetTitle(std::string_view title);
  // The tooltip's body, under the title "Orvane". Empty to begin with.
  void SetTooltip(std::string_view text);

  // Changes made together, as the changes of one report are.
  struct Changes {
    std::optional<Image> Icon;                      // as SetIcon
    std::optional<std::string> Tooltip;             // as SetTooltip
    std::vector<std::pair<int, std::string>> Titles;  // (entry id, title), as MenuItem::SetTitle
  };
  // Applies `changes` at once and announces them as one batch, built whole before the
  // first of it is sent, then sent back to back and flushed once: the item's NewIcon
  // and NewToolTip, then one ItemsPropertiesUpdated that carries what changed in
  // every changed entry.
  // What is unchanged is not announced, as with the single setters.
  void Apply(const Changes& changes);

  // Append an entry at the end of the menu; `tooltip` is offered to the host as the
  // entry's description (hosts may show it or read it out). Entries start enabled.
  MenuItem AddMenuItem(std::string_view title, std::string_view tooltip);
  // As AddMenuItem, with a check mark, set at first as `checked` says.
  MenuItem AddCheckboxItem(std::string_view title, std::string_view tooltip, bool checked);
  // Append a dividing line; it has an id of its own but is never clicked.
  void AddSeparator();

  // Blocks until the user clicks an enabled entry and returns its id; nullopt once
  // `stop` is requested or Quit has been called. A click is handed to one task that
  // is waiting at that moment (the one that has waited longest) and is dropped when
  // none is: a click is never kept for a later call.
  std::optional<int> WaitForClick(std::stop_token stop);

 private:
  friend class MenuItem;
  friend struct StatusNotifierInspector;  // tests: how many tasks wait for a click, flushes
  struct Bus;

  enum class Kind { Item, Checkbox, Separator };
  struct Entry {
    int id = 0;
    Kind kind = Kind::Item;
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool checked = false;
  };
  // A task blocked in WaitForClick; `click` is set by the click handed to it.
  struct Waiter {
    std::optional<int> click;
  };

  int addEntry(Kind kind, std::string_view title, std::string_view tooltip, bool checked);
  void changeEntry(int id, const std::function<void(Entry&)>& change);
  bool checked(int id) const;
  // Hands a click on `id` to the longest-waiting task, if the entry may be clicked.
  // Called on the event-loop thread.
  void click(int id);
  void setRegistered();
  // Sets the item's `field` (title_ or tooltip_) and announces `itemSignal`, unless it
  // already holds `text`.
  void setText(std::string& field, std::string_view text, const char* itemSignal);
  // An entry as it now is, and the dbusmenu properties of it that changed.
  struct EntryChange {
    Entry entry;
    std::vector<std::string> properties;
  };
  // Applies `change` to entry `id` and adds what a host sees change to `changed` (one
  // element per entry); with mu_ held.
  void changeEntryLocked(int id, const std::function<void(Entry&)>& change, std::vector<EntryChange>& changed);

  // Held while a change is applied and announced, so hosts hear the changes in the
  // order they were made; also guards bus_ (set and cleared by Run). Never taken on
  // the event-loop thread, which keeps it free of sd-bus's own lock order.
  std::mutex busMu_;
  std::unique_ptr<Bus> bus_;
  // Batches flushed to the bus so far (each change announced is one batch, or part of
  // one); for tests, which cannot tell batches apart from the messages alone.
  std::atomic<std::uint64_t> flushes_{0};

  // Guards every member below. Never held while calling into D-Bus or a callback.
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry> entries_;  // entries_[i].id == i + 1
  std::uint32_t revision_ = 1;  // of the menu layout, raised by every added entry
  int iconWidth_ = 0;
  int iconHeight_ = 0;
  std::vector<std::uint8_t> iconARGB_;  // A,R,G,B bytes per pixel, as hosts take them
  std::string title_;
  std::string tooltip_;
  std::list<Waiter*> waiters_;  // oldest first
  bool running_ = false;        // Run has been called
  bool registered_ = false;     // the watcher accepted the item at least once
  bool quit_ = false;
};

}  // namespace orvane::tray
