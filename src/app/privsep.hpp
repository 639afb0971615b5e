#pragma once
// Root-parent mode: started through sudo on a desktop.

#include "app/options.hpp"

namespace orvane::app {

// Returns when the process is to end normally.
void runAsRootParent(const Options& opts);

}  // namespace orvane::app
