#pragma once
// What the tray asks of the desktop: a notification, the dashboard in the user's
// browser, and the start on login. Each is done with an outside program or a plain
// file and keeps no state; none reports failure, since the menu does not change
// because of one (a missing notifier, browser or home directory ends silently).
// Programs are found in the absolute directories of $PATH and start with this
// process's environment and no descriptor of ours beyond their standard streams.

#include <string>
#include <string_view>

namespace orvane::tray {

// Shows a low-urgency notification: runs notify-send with "-u", "low", `title` and
// `body`, its standard streams on /dev/null, and blocks until it exits. Safe to call
// from several tasks at once (each call runs its own notifier).
void sendNotification(std::string_view title, std::string_view body);

// Opens the dashboard for the listen address `addr` (as given on the command line):
// ":port" gets the host "localhost", and anything not starting with "http://" or
// "https://" gets "http://". The first of xdg-open, gio ("open"), firefox,
// google-chrome and chromium-browser found is started with the URL as its last
// argument and left running on its own; it is not waited for and never becomes a
// child of this process. Nothing happens when none is found.
void openBrowser(std::string_view addr);

// ~/.config/autostart/orvane.desktop ($XDG_CONFIG_HOME plays no part); "" when the
// home directory is unknown, and the operations below then act as if there were no
// entry.
std::string autostartPath();

// True when the autostart entry can be read and does not contain "Hidden=true".
bool isAutostartEnabled();

// Writes the autostart entry whole (a new file gets mode 0644), creating its
// directories with mode 0755. Called from the menu task only.
void enableAutostart();

// Removes the autostart entry, if there is one. Called from the menu task only.
void disableAutostart();

}  // namespace orvane::tray
