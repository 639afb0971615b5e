#pragma once
// The normal run of a headless or tray process: builds one of every component, wires
// them through their listener lists, measures until SIGINT or SIGTERM, then stops.

#include "app/options.hpp"

namespace orvane::app {

// Returns when the process is to end.
void runNormal(const Options& opts);

}  // namespace orvane::app
