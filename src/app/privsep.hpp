#pragma once
// Privilege separation, for a start through sudo on a desktop: a root parent that
// runs nothing but the user's two quality-change commands, and a tray child that does
// everything else as the user who invoked sudo, forwarding those commands through a
// pipe.

#include <string>

#include "app/options.hpp"
#include "commands/command_history.hpp"

namespace orvane::app {

// The root parent. Starts the tray child as the sudo user and runs the commands it
// asks for (only this parent's own -on-poor and -on-recover texts) as root. Returns
// when the child closes the pipe or the pipe fails; ends the process itself on
// SIGINT or SIGTERM (status 0, after stopping the child) and on a start-up error
// (status 1, after its "[root] ..." line).
void runAsRootParent(const Options& opts);

// In a tray child, before anything else: takes the pipe to the root parent from
// _ORVANE_PIPE_W and keeps it out of every program the child starts. A descriptor
// that is missing, not a number or not a pipe is logged, and the child then has no
// pipe (its commands run in the child, as in any tray run).
void setupChildIPC();

// True when setupChildIPC found the pipe to the root parent.
bool hasRootPipe();

// The tray child's command function: sends one request for `command` to the root
// parent in a single write and records it in `history` (when not null) as executed
// as root. Nothing is sent without a pipe or for an empty command; a failed write is
// logged and not recorded. Callers serialise calls (the runner holds its lock).
void sendCmdToRoot(const std::string& label, const std::string& command, commands::CommandHistory* history);

}  // namespace orvane::app
