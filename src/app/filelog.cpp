#include "app/filelog.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/file.hpp"
#include "util/log.hpp"

namespace orvane::app {

std::string logFileName(const std::tm& local) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "orvane_%04d-%02d-%02d_%02d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::FILE* setupFileLogging() {
  std::string dir;
  if (::geteuid() == 0) {
    dir = "/var/log/orvane";
  } else {
    std::string home;
    if (auto h = util::HomeDir()) {
      home = *h;
    } else {
      util::Logf("[log] failed to get home directory, using /tmp: {}", h.error().Message());
      home = "/tmp";
    }
    dir = util::JoinPath({util::DataDirIn(home), "logs"});
  }

  if (auto err = util::MakeDirs(dir, 0755)) {
    util::Logf("[log] failed to create log directory {}: {}", dir, err->Message());
    return nullptr;
  }

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string path = util::JoinPath({dir, logFileName(local)});

  // Close-on-exec: commands run through the shell must not inherit the log file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (file == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    util::Logf("[log] failed to open log file {}: {}", path, util::PathError("open", path, err).Message());
    return nullptr;
  }

  util::LogToStdoutAndFile(file);
  util::Logf("[log] logging to file: {}", path);
  return file;
}

void closeLogFile(std::FILE* file) {
  if (file == nullptr) return;
  util::LogToStderr();
  std::fclose(file);
}

}  // namespace orvane::app
