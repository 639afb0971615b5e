#include "app/filelog.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/file.hpp"
#include "util/log.hpp"

namespace orvane::app {

namespace {

constexpr std::string_view kPrefix = "orvane_";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kStampSize = 19;  // 2025-01-31_14-05-09
// Files begun in one second: far more than 10 MiB of lines a second ever make.
constexpr int kMaxFilesPerSecond = 100;

// Where a log file of this program sorts among the others: its time, then its number
// within that second (1 for the first); nothing for other names.
std::optional<std::pair<std::string_view, int>> sortKey(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  if (name.size() < kStampSize) return std::nullopt;
  const std::string_view stamp = name.substr(0, kStampSize);
  for (std::size_t i = 0; i < kStampSize; ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    const char sep = i == 4 || i == 7 || i == 13 || i == 16 ? '-' : i == 10 ? '_' : '\0';
    if (sep != '\0' ? stamp[i] != sep : !digit) return std::nullopt;
  }
  std::string_view rest = name.substr(kStampSize);
  if (rest.empty()) return std::pair{stamp, 1};
  if (rest.front() != '_' || rest.size() < 2 || rest[1] == '0') return std::nullopt;
  rest.remove_prefix(1);
  int n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || n < 2) return std::nullopt;
  return std::pair{stamp, n};
}

std::tm localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

// A line as the logger writes it, for the few that a log file writes itself.
std::string stampedLine(std::string_view message) {
  const std::tm local = localNow();
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return fmt::format("{}{}\n", stamp, message);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string logFileName(const std::tm& local) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "orvane_%04d-%02d-%02d_%02d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

LogFile::LogFile(int dirFd, std::string dir, std::uint64_t maxBytes, std::size_t keep)
    : dirFd_(dirFd), dir_(std::move(dir)), maxBytes_(maxBytes), keep_(std::max<std::size_t>(keep, 1)) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
  ::close(dirFd_);
}

std::string LogFile::Path() const { return util::JoinPath({dir_, name_}); }

tl::expected<std::unique_ptr<LogFile>, std::string> LogFile::Open(const std::string& dir, std::uint64_t maxBytes,
                                                                    std::size_t keep) {
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) {
    const int err = errno;
    struct stat st {};
    const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    const std::string why = link ? std::string("it is a symbolic link") : util::ErrnoText(err);
    return tl::unexpected(fmt::format("not using log directory {}: {}", dir, why));
  }
  std::unique_ptr<LogFile> log(new LogFile(dirFd, dir, maxBytes, keep));
  // Checked on the opened directory itself, so that what was checked is what is used.
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) {
    return tl::unexpected(fmt::format("not using log directory {}: {}", dir, util::ErrnoText(errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return tl::unexpected(fmt::format("not using log directory {}: it belongs to uid {}, not to this user (uid {})",
                                      dir, st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return tl::unexpected(fmt::format("not using log directory {}: other users can write to it (mode {:04o})", dir,
                                      st.st_mode & 07777));
  }

  // Two starts in one second append to one file.
  const std::string name = logFileName(localNow());
  Opened f = log->openFile(name, false);
  if (f.fd < 0) {
    return tl::unexpected(fmt::format("failed to open log file {}: {}", util::JoinPath({dir, name}), f.why));
  }
  log->fd_ = f.fd;
  log->name_ = name;
  struct stat fst {};
  log->size_ = ::fstat(f.fd, &fst) == 0 ? static_cast<std::uint64_t>(fst.st_size) : 0;
  if (log->size_ >= maxBytes) {
    if (const std::string why = log->roll(); !why.empty()) {
      return tl::unexpected(fmt::format("cannot begin a new log file in {}: {}", dir, why));
    }
  }
  log->prune();
  return log;
}

LogFile::Opened LogFile::openFile(const std::string& name, bool fresh) const {
  const std::string path = util::JoinPath({dir_, name});
  // Non-blocking, so that a FIFO in its place cannot hold the start; close-on-exec, so
  // that commands run through the shell do not inherit the file.
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                    (fresh ? O_EXCL : 0);
  const int fd = ::openat(dirFd_, name.c_str(), flags, 0600);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err != EEXIST && ::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return {-1, err, fmt::format("open {}: it is a symbolic link, which is not followed", path)};
      }
      if (!S_ISREG(st.st_mode)) {
        return {-1, err, fmt::format("open {}: not a regular file ({})", path, util::FileKind(st.st_mode))};
      }
    }
    return {-1, err, util::PathError("open", path, err).Message()};
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = util::PathError("stat", path, errno).Message();
  } else if (!S_ISREG(st.st_mode)) {
    why = fmt::format("open {}: not a regular file ({})", path, util::FileKind(st.st_mode));
  } else if (st.st_uid != ::geteuid()) {
    why = fmt::format("open {}: it belongs to uid {}, not to this user (uid {})", path, st.st_uid, ::geteuid());
  } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    why = util::PathError("fcntl", path, errno).Message();
  }
  if (!why.empty()) {
    ::close(fd);
    return {-1, 0, why};
  }
  return {fd, 0, {}};
}

std::string LogFile::roll() {
  const std::string previous = Path();
  const std::string first = logFileName(localNow());
  const std::string stem = first.substr(0, first.size() - kSuffix.size());
  // After the current one, even when an older file of this second has been removed.
  int n = 1;
  if (const auto key = sortKey(name_); key && first.compare(kPrefix.size(), kStampSize, key->first) == 0) {
    n = key->second + 1;
  }
  Opened f;
  std::string name;
  for (; n <= kMaxFilesPerSecond; ++n) {
    name = n == 1 ? first : fmt::format("{}_{}{}", stem, n, kSuffix);
    f = openFile(name, true);
    if (f.fd >= 0 || f.err != EEXIST) break;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = f.fd;
  if (fd_ < 0) return f.err == EEXIST ? std::string("every name for this second is taken") : f.why;
  name_ = name;
  size_ = 0;
  const std::string opening =
      stampedLine(fmt::format("[log] logging to file: {} (continued from {})", Path(), previous));
  if (writeAll(fd_, opening)) size_ = opening.size();
  prune();
  return {};
}

void LogFile::prune() const {
  // A description of its own: reading a directory moves the offset of the one read.
  const int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::pair<std::string, int>, std::string>> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const auto key = sortKey(name);
    if (!key || name == name_) continue;
    struct stat st {};
    if (::fstatat(dirFd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({{std::string(key->first), key->second}, std::string(name)});
  }
  ::closedir(d);
  // The current file is always kept and counts as one of them.
  if (files.size() < keep_) return;
  std::sort(files.begin(), files.end());
  for (std::size_t i = 0; i + keep_ - 1 < files.size(); ++i) ::unlinkat(dirFd_, files[i].second.c_str(), 0);
}

void LogFile::Write(std::string_view line) {
  if (fd_ < 0) return;
  if (size_ > 0 && size_ + line.size() > maxBytes_) {
    if (const std::string why = roll(); !why.empty()) {
      writeAll(STDERR_FILENO,
               stampedLine(fmt::format("[log] cannot begin a new log file in {}: {}; logging to standard output only",
                                       dir_, why)));
      return;
    }
  }
  // A failed write (a full disk) loses this line in the file alone.
  if (writeAll(fd_, line)) size_ += line.size();
}

LogFile* setupFileLogging() {
  std::string dir;
  if (::geteuid() == 0) {
    dir = "/var/log/orvane";
  } else if (auto home = util::HomeDir()) {
    dir = util::JoinPath({util::DataDirIn(*home), "logs"});
  } else {
    // A directory of this user's own: a shared one under /tmp could be another
    // user's, made first to read these lines or to plant links in it.
    dir = fmt::format("/tmp/orvane-{}", ::geteuid());
    util::Logf("[log] failed to get home directory, using {}: {}", dir, home.error().Message());
  }

  if (auto err = util::MakeDirs(dir, 0700)) {
    util::Logf("[log] failed to create log directory {}: {}", dir, err->Message());
    return nullptr;
  }
  auto file = LogFile::Open(dir);
  if (!file) {
    util::Log("[log] " + file.error());
    return nullptr;
  }
  LogFile* log = file->release();
  util::LogToStdoutAnd([log](std::string_view line) { log->Write(line); });
  util::Logf("[log] logging to file: {}", log->Path());
  return log;
}

void closeLogFile(LogFile* file) {
  if (file == nullptr) return;
  util::LogToStderr();
  delete file;
}

}  // namespace orvane::app
