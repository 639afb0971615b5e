#pragma once
// What the tray asks of the desktop: a notification, the dashboard in the user's
// browser, and the start on login. Each is done with an outside program or a plain
// file and keeps no state; none reports failure, since the menu does not change
// because of one (a missing notifier, browser or home directory ends silently).
// Programs are found in the absolute directories of $PATH and start with this
// process's environment and no descriptor of ours beyond their standard streams.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orvane::tray {

// How long notify-send may take before it is ended: it waits for the notification
// daemon's answer, and a daemon that hangs would hold it for good.
inline constexpr std::chrono::milliseconds kNotifierLimit{10'000};

// Shows a low-urgency notification: runs notify-send with "-u", "low", `title` and
// `body`, its standard streams on /dev/null, and blocks until it exits, or until it has
// run for `limit` or `stop` is requested: it is then killed (and reaped) at once.
// Safe to call from several tasks at once (each call runs its own notifier).
void sendNotification(std::string_view title, std::string_view body, std::stop_token stop = {},
                      std::chrono::milliseconds limit = kNotifierLimit);

// Opens the dashboard for the listen address `addr` (as given on the command line):
// ":port" gets the host "localhost", and anything not starting with "http://" or
// "https://" gets "http://". The first of xdg-open, gio ("open"), firefox,
// google-chrome and chromium-browser found is started with the URL as its last
// argument and left running on its own; it is not waited for and never becomes a
// child of this process. Nothing happens when none is found.
void openBrowser(std::string_view addr);

// $XDG_CONFIG_HOME/autostart/orvane.desktop, where the desktop looks for it; with
// XDG_CONFIG_HOME unset, empty or relative, ~/.config/autostart/orvane.desktop. ""
// when neither is known, and the operations below then act as if there were no entry.
std::string autostartPath();

// The Exec value that runs the program at `path` (absolute), with no arguments: the
// path quoted as a desktop entry's Exec key takes it (inside double quotes, `"`, `` ` ``,
// `$` and `\` escaped with a backslash, each backslash then doubled again for the
// key's string value, and `%` doubled). None for a path that no entry can hold (one
// with a control character).
std::optional<std::string> autostartExec(std::string_view path);

// True when the autostart entry can be read and does not contain "Hidden=true".
bool isAutostartEnabled();

// Writes the autostart entry whole (a new file gets mode 0644), creating its
// directories with mode 0755; its Exec runs this very executable by its absolute path,
// so that logging in starts it wherever it lives. An error when the entry could not be
// written. Called from the menu task only.
std::optional<util::Error> enableAutostart();

// Removes the autostart entry, if there is one; an error when one is left. Called from
// the menu task only.
std::optional<util::Error> disableAutostart();

}  // namespace orvane::tray
