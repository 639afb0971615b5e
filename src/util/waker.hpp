#pragma once
// Wakes a checker's poll when its cycle is cancelled: an eventfd that a stop
// callback makes readable. Checkers add Fd() to the descriptors they wait on, so a
// cancelled run returns at once instead of at its next timeout.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stop_token>

namespace orvane::util {

class Waker {
 public:
  // No descriptor is made for a token that can never be stopped.
  explicit Waker(const std::stop_token& token)
      : fd_(token.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
    if (fd_ >= 0) callback_.emplace(token, Wake{fd_});
  }
  ~Waker() {
    callback_.reset();  // waits for a running callback, so the fd is still open for it
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Readable once the token is stopped; -1 when there is nothing to wait for.
  int Fd() const { return fd_; }

 private:
  struct Wake {
    int fd;
    void operator()() const noexcept {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  };
  int fd_;
  std::optional<std::stop_callback<Wake>> callback_;
};

}  // namespace orvane::util
