#pragma once
// The normal run of a headless or tray process: builds one of every component, wires
// them through their listener lists, measures until SIGINT or SIGTERM, then stops.
// SIGHUP re-reads the settings file.

#include <string_view>

#include "app/options.hpp"

namespace orvane::app {

// Logs the start-up lines: "Starting Orvane...", the version, the targets, "Check
// interval: <interval>", the API address and the commands that are set.
void logStartLines(const Options& opts, std::string_view interval);

// Logs the start-up lines (the check interval as the settings and -interval make it,
// and where it comes from), then runs. Returns the process's exit status when it is
// to end: 0 after a stop, 1 when the HTTP interface cannot listen.
int runNormal(const Options& opts);

}  // namespace orvane::app
