#include "app/privsep.hpp"

#include "app/run.hpp"

namespace orvane::app {

// Until the tray exists there is no user-side process to split off: the whole run
// stays in this process, and the quality-change commands run as root here, as they
// do under sudo with -no-gui.
void runAsRootParent(const Options& opts) { runNormal(opts); }

}  // namespace orvane::app
