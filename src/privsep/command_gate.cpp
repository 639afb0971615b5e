/*
 * Admit and Done share per-label state under one mutex: a request let through sets busy and
 * lastRun, Done clears busy, and refusals pile up until one is reported.
 */
#include "privsep/command_gate.hpp"

namespace orvane::privsep {

CommandGate::CommandGate(util::Duration cooldown) : cooldown(cooldown) {}

CommandGate::Verdict CommandGate::Admit(std::string_view label, TimePoint now) {
  std::lock_guard lock(mu);
  auto it = labels.find(label);
  if (it == labels.end()) it = labels.emplace(std::string(label), Label{}).first;
  Label& l = it->second;
  Verdict v;
  if (l.busy) {
    v.reason = "still running or waiting";
  } else if (l.lastRun && now - *l.lastRun < cooldown) {
    v.reason = "cooling down";
  } else {
    l.lastRun = now;
    l.busy = true;
    v.run = true;
    return v;
  }
  ++l.refused;
  // A report carries every refusal since the previous report, then restarts the count, so a burst
  // between reports is logged once with its total.
  if (!l.lastReport || now - *l.lastReport >= cooldown) {
    v.refused = l.refused;
    l.refused = 0;
    l.lastReport = now;
  }
  return v;
}

void CommandGate::Done(std::string_view label) {
  std::lock_guard lock(mu);
  if (auto it = labels.find(label); it != labels.end()) it->second.busy = false;
}

}  // namespace orvane::privsep
