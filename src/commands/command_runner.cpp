/*
 * Turns quality reports into on-poor and on-recover shell commands. OnQualityChange tracks the
 * edge between poor and not poor under the lock and calls the command function, which is execLocal
 * unless replaced. execLocal applies the per-label cooldown and starts runCommand on a jthread
 * kept in tasks. runCommand runs the command through /bin/sh and copies its output to the
 * program's own streams, while a safeBuffer keeps a capped copy. It then builds a record and
 * passes it to finish, which logs it and adds it to the history.
 */
#include "commands/command_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvane::commands {

namespace {

// Copies a command's output onto our own stream; a failing stream loses only the copy.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // After a partial write, the loop resumes where the write stopped. Any error other than EINTR
    // drops the rest without a report.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool isPoor(quality::QualityLevel level) {
  // Both levels count as poor, so a move from Poor to Offline is not a change and runs nothing.
  return level == quality::QualityLevel::Poor || level == quality::QualityLevel::Offline;
}

// Logs the outcome and hands the record to `history`, when there is one.
void finish(CommandRecord rec, const std::optional<util::Error>& err, CommandHistory* history) {
  if (err) {
    util::Logf("[cmd] {} failed after {}: {}", util::Quote(rec.Label), rec.Duration, err->Message());
  } else {
    util::Logf("[cmd] {} succeeded in {}", util::Quote(rec.Label), rec.Duration);
  }
  if (history != nullptr) history->Add(std::move(rec));
}

// One command from start to record, on its own task; no time limit. Once `stop` is
// requested (the run is ending) it stops waiting and leaves the command running.
void runCommand(const std::string& label, const std::string& command, CommandHistory* history,
                std::stop_token stop) {
  safeBuffer buf;
  util::ProcessSpec launch;
  launch.Path = "/bin/sh";
  launch.Args = {"/bin/sh", "-c", command};
  launch.Stdin = util::Stream::Null;
  launch.Stdout = util::Stream::Pipe;
  launch.Stderr = util::Stream::Pipe;

  const util::Time started = util::Time::Now();
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<util::Error> err;
  if (auto proc = util::Process::Start(launch)) {
    (*proc)->ReadOutput(
        [&buf](int stream, std::string_view data) {
          // Stream 1 goes to our stdout; any other stream goes to our stderr.
          writeAll(stream == 1 ? STDOUT_FILENO : STDERR_FILENO, data);
          buf.Write(data);
        },
        stop);
    err = (*proc)->Wait(stop);
    // Only a wait cut short by the stop request counts as shutdown: no record is made and the
    // process keeps running.
    if (stop.stop_requested() && err && err->Is(util::ErrorKind::Canceled)) {
      util::Logf("[cmd] {} still running at shutdown; left to itself", util::Quote(label));
      return;
    }
  } else {
    err = proc.error();
  }
  const util::Duration elapsed =
      util::RoundDuration(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));

  CommandRecord rec;
  rec.Label = label;
  rec.Command = command;
  rec.Output = buf.String();
  // Success means only that neither starting nor waiting gave an error.
  rec.Success = !err.has_value();
  rec.Duration = util::FormatDuration(elapsed);
  if (err) rec.Error = err->Message();
  rec.Started = started;
  rec.Finished = util::Time::Now();
  finish(std::move(rec), err, history);
}

}  // namespace

std::size_t safeBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  // Once full, every later chunk is dropped, even one small enough to fit. With a limit of 10, b
  // holding 8 and a 5-byte write, 2 bytes are kept.
  std::size_t keep = full ? 0 : std::min(bytes.size(), limit - b.size());
  if (keep < bytes.size()) {
    // Cut before the character that does not fit, not inside it.
    while (keep > 0 && (static_cast<unsigned char>(bytes[keep]) & 0xC0) == 0x80) --keep;
    full = true;
  }
  b.append(bytes.substr(0, keep));
  // Includes the bytes trimmed off the partial character.
  dropped += bytes.size() - keep;
  return bytes.size();
}

std::string safeBuffer::String() const {
  std::lock_guard lock(mu);
  if (dropped == 0) return b;
  std::string out = b;
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format("[{} bytes of output left out]\n", dropped);
  return out;
}

CommandRunner::CommandRunner(std::string onPoor, std::string onRecover, CommandHistory* history,
                             util::Duration cooldown, Clock now)
    : onPoorCmd(std::move(onPoor)),
      onRecoverCmd(std::move(onRecover)),
      history(history),
      cooldown(cooldown),
      now(std::move(now)),
      cmdFunc([this](const std::string& label, const std::string& command) { execLocal(label, command); }) {}

CommandRunner::~CommandRunner() {
  std::list<Task> running;
  {
    std::lock_guard lock(mu);
    // The swap is done under the lock and the clear outside it, so joining does not hold mu.
    // Destroying each jthread requests stop, then joins.
    running.swap(tasks);
  }
  // Each jthread asks its task to stop waiting, then joins it.
  running.clear();
}

void CommandRunner::OnQualityChange(const quality::QualityReport& report) {
  std::lock_guard lock(mu);
  const bool poor = isPoor(report.Level);
  // Only edges run a command. wasPoor flips even when the command is empty or cooling down, so the
  // next change is still treated as a recovery.
  if (poor && !wasPoor) {
    cmdFunc("on-poor", onPoorCmd);
    wasPoor = true;
  } else if (!poor && wasPoor) {
    cmdFunc("on-recover", onRecoverCmd);
    wasPoor = false;
  }
}

void CommandRunner::SetCmdFunc(CmdFunc f) {
  std::lock_guard lock(mu);
  cmdFunc = std::move(f);
}

void CommandRunner::execLocal(const std::string& label, const std::string& command) {
  // An empty command returns before the stamp is set, so it never starts a cooldown.
  if (command.empty()) return;
  std::optional<std::chrono::steady_clock::time_point>* last = nullptr;
  if (label == "on-poor") {
    last = &lastPoorRun;
  } else if (label == "on-recover") {
    last = &lastRecoverRun;
  } else {
    return;
  }
  const auto t = now();
  // With a 60 s cooldown and a last run at 100 s, a drop at 150 s is skipped and one at 160 s
  // runs. A skipped attempt leaves the stamp unchanged.
  if (last->has_value() && t - **last < cooldown) {
    util::Logf("[cmd] skipping {} (cooldown)", util::Quote(label));
    return;
  }
  *last = t;
  util::Logf("[cmd] running {}: {}", util::Quote(label), command);

  // done is the task's last step, so removing these entries joins threads that have already ended.
  tasks.remove_if([](const Task& task) { return task.done->load(); });  // joins them: they have ended
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The task captures copies of label and command, plus the history pointer, so it uses nothing
    // of the runner while it runs.
    tasks.push_back(Task{std::jthread([label, command, history = history, done](std::stop_token stop) {
                           runCommand(label, command, history, stop);
                           done->store(true);
                         }),
                         done});
  } catch (const std::system_error& e) {
    CommandRecord rec;
    rec.Label = label;
    rec.Command = command;
    rec.Duration = util::FormatDuration(util::Duration{0});
    rec.Started = rec.Finished = util::Time::Now();
    const util::Error err(fmt::format("cannot start a task for the command: {}", e.what()));
    rec.Error = err.Message();
    finish(std::move(rec), err, history);
  }
}

std::unique_ptr<CommandRunner> NewCommandRunner(std::string onPoor, std::string onRecover, CommandHistory* history) {
  return std::make_unique<CommandRunner>(std::move(onPoor), std::move(onRecover), history);
}

}  // namespace orvane::commands
