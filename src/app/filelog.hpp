#pragma once
// One log file per process start: /var/log/orvane for root, else
// $HOME/.local/share/orvane/logs (with /tmp standing in for an unknown home),
// named orvane_YYYY-MM-DD_HH-MM-SS.log after the local start time.

#include <cstdio>
#include <ctime>
#include <string>

namespace orvane::app {

// Opens this start's log file for appending (0644 when new, directories 0755) and
// moves the logger to standard output and the file. On failure logs why on standard
// error and returns nullptr; logging then stays on standard error. Call once, before
// anything else is logged.
std::FILE* setupFileLogging();

// Moves the logger back to standard error and closes `file` (nullptr: nothing to do).
void closeLogFile(std::FILE* file);

// "orvane_2025-01-31_14-05-09.log" for that local time.
std::string logFileName(const std::tm& local);

}  // namespace orvane::app
