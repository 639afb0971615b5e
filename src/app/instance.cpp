#include "app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "util/file.hpp"

namespace orvane::app {

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The pid the holder wrote, 0 when the file holds none (it may not have written it yet).
long readPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  long pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

tl::expected<InstanceLock, LockFailure> LockInstance(const std::string& dir) {
  const std::string path = util::JoinPath({dir, "orvane.lock"});
  const auto failed = [&](std::string_view op, int err) {
    return tl::unexpected(LockFailure{false, 0, util::PathError(op, path, err).Message()});
  };
  if (util::MakeDirs(dir, 0755)) return tl::unexpected(LockFailure{});
  // O_NOFOLLOW: a link planted in place of the file must not make us lock and write
  // another file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failed("open", errno);
  InstanceLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) return failed("flock", err);
    const long pid = readPid(fd);
    return tl::unexpected(LockFailure{
        true, pid,
        fmt::format("another instance ({}) is running on {}; exiting",
                    pid > 0 ? fmt::format("pid {}", pid) : std::string("pid unknown"), dir)});
  }
  // A failed write loses only the pid in a second instance's line; the lock holds.
  const std::string text = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
  return lock;
}

}  // namespace orvane::app
