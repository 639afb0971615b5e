#pragma once
// The quality-change command hooks: turns the stream of reports into drops (into Poor
// or Offline) and recoveries, and runs the user's -on-poor / -on-recover command for
// each, at most once per cooldown per label, recording the outcome in the command
// history it is given.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/command_history.hpp"
#include "quality/report.hpp"
#include "util/duration.hpp"

namespace orvane::commands {

// The most output a command record keeps: the start of it, then a line saying how
// many bytes were left out. The program's own streams still get all of it.
inline constexpr std::size_t kMaxRecordedOutput = 64 * 1024;

// Collects a command's output from both of its streams, keeping at most `limit`
// bytes of it; safe to write from several tasks.
class safeBuffer {
 public:
  explicit safeBuffer(std::size_t limit = kMaxRecordedOutput) : limit(limit) {}
  // Keeps what fits under the limit (cut before a UTF-8 character that would not fit
  // whole) and counts the rest; returns the count of `bytes` (all taken).
  std::size_t Write(std::string_view bytes);
  // The bytes kept; when some were left out, followed by the line
  // "[N bytes of output left out]" (on a line of its own).
  std::string String() const;

 private:
  const std::size_t limit;
  // Guards b, full and dropped.
  mutable std::mutex mu;
  std::string b;
  bool full = false;  // once something was left out, nothing later is kept
  std::uint64_t dropped = 0;
};

class CommandRunner {
 public:
  // Called with the runner's lock held, once per drop ("on-poor") or recovery
  // ("on-recover"); must not call back into the runner.
  using CmdFunc = std::function<void(const std::string& label, const std::string& command)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Records go to `history` when it is not null; it must outlive the runner.
  // `cooldown` and `now` are for tests; NewCommandRunner uses 60 s and the steady clock.
  CommandRunner(std::string onPoor, std::string onRecover, CommandHistory* history,
                util::Duration cooldown = std::chrono::seconds(60), Clock now = &std::chrono::steady_clock::now);
  // Stops waiting for the commands still running and joins their tasks. The commands
  // themselves are left running (not killed), and no record is made for them.
  ~CommandRunner();

  // Reads only the report's level: Poor and Offline are poor, everything else (Unknown
  // included) is not. Runs the command function on a change; the whole call holds the lock.
  void OnQualityChange(const quality::QualityReport& report);

  // Replaces the command function (a tray child forwards commands to its root parent).
  // Call before reports arrive.
  void SetCmdFunc(CmdFunc f);

  // Starts `command` for `label` through /bin/sh on a task of its own, unless it is
  // empty or the label is cooling down; returns at once. The caller holds the lock.
  // A task that cannot be started gives a failed record.
  void execLocal(const std::string& label, const std::string& command);

 private:
  // One command's task; `done` is set as its last step, so it can be joined at once.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const std::string onPoorCmd;
  const std::string onRecoverCmd;
  CommandHistory* const history;

  // Guards every member below; held for the whole of OnQualityChange.
  std::mutex mu;
  bool wasPoor = false;
  const util::Duration cooldown;
  const Clock now;
  // Unset: never started here, which counts as infinitely long ago.
  std::optional<std::chrono::steady_clock::time_point> lastPoorRun;
  std::optional<std::chrono::steady_clock::time_point> lastRecoverRun;
  CmdFunc cmdFunc;
  // The tasks of commands started here; finished ones are joined at the next start.
  std::list<Task> tasks;
};

std::unique_ptr<CommandRunner> NewCommandRunner(std::string onPoor, std::string onRecover, CommandHistory* history);

}  // namespace orvane::commands
