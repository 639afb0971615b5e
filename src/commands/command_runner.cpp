#include "commands/command_runner.hpp"

#include <cerrno>
#include <thread>
#include <unistd.h>

#include "commands/command_history.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvane::commands {

namespace {

// Copies a command's output onto our own stream; a failing stream loses only the copy.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool isPoor(quality::QualityLevel level) {
  return level == quality::QualityLevel::Poor || level == quality::QualityLevel::Offline;
}

// One command from start to record, on its own task; no time limit.
void runCommand(const std::string& label, const std::string& command) {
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
    (*proc)->ReadOutput([&buf](int stream, std::string_view data) {
      writeAll(stream == 1 ? STDOUT_FILENO : STDERR_FILENO, data);
      buf.Write(data);
    });
    err = (*proc)->Wait();
  } else {
    err = proc.error();
  }
  const util::Duration elapsed =
      util::RoundDuration(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1));

  commands::CommandRecord rec;
  rec.Label = label;
  rec.Command = command;
  rec.Output = buf.String();
  rec.Success = !err.has_value();
  rec.Duration = util::FormatDuration(elapsed);
  if (err) rec.Error = err->Message();
  rec.Started = started;
  rec.Finished = util::Time::Now();

  if (err) {
    util::Logf("[cmd] {} failed after {}: {}", util::Quote(label), rec.Duration, err->Message());
  } else {
    util::Logf("[cmd] {} succeeded in {}", util::Quote(label), rec.Duration);
  }
  if (commands::CommandHistory* history = commands::globalCmdHistory) history->Add(std::move(rec));
}

}  // namespace

std::size_t safeBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu);
  b.append(bytes);
  return bytes.size();
}

std::string safeBuffer::String() const {
  std::lock_guard lock(mu);
  return b;
}

CommandRunner::CommandRunner(std::string onPoor, std::string onRecover, util::Duration cooldown, Clock now)
    : onPoorCmd(std::move(onPoor)),
      onRecoverCmd(std::move(onRecover)),
      cooldown(cooldown),
      now(std::move(now)),
      cmdFunc([this](const std::string& label, const std::string& command) { execLocal(label, command); }) {}

void CommandRunner::OnQualityChange(const quality::QualityReport& report) {
  std::lock_guard lock(mu);
  const bool poor = isPoor(report.Level);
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
  if (last->has_value() && t - **last < cooldown) {
    util::Logf("[cmd] skipping {} (cooldown)", util::Quote(label));
    return;
  }
  *last = t;
  util::Logf("[cmd] running {}: {}", util::Quote(label), command);
  std::thread(runCommand, label, command).detach();
}

std::unique_ptr<CommandRunner> NewCommandRunner(std::string onPoor, std::string onRecover) {
  return std::make_unique<CommandRunner>(std::move(onPoor), std::move(onRecover));
}

}  // namespace orvane::commands
