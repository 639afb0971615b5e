/*
 * Turns the kernel's wall-clock receive stamps into steady-clock arrival times. Sockets ask for
 * stamps, and one socket that lives as long as the process keeps them switched on. Each read takes
 * the stamp from the control message and subtracts its age from a steady reading taken at once.
 */
#include "checker/arrival.hpp"

#include <netinet/in.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace orvane::checker {

void EnableArrivalStamps(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

void KeepArrivalStampsOn() {
  // Never closed: the process's own for its whole life, and never read or bound.
  [[maybe_unused]] static const int kept = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd >= 0) EnableArrivalStamps(fd);
    return fd;
  }();
}

ssize_t RecvWithArrival(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromLen,
                        std::chrono::steady_clock::time_point notBefore,
                        std::chrono::steady_clock::time_point* arrival) {
  iovec iov{buf, len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = fromLen ? *fromLen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, flags);
  // On failure neither `*fromLen` nor `*arrival` is written, so callers must check `n` before
  // reading them.
  if (n < 0) return n;
  // Both clocks are read together, right after the datagram was taken.
  const auto steadyNow = std::chrono::steady_clock::now();
  timespec wallNow{};
  ::clock_gettime(CLOCK_REALTIME, &wallNow);
  if (fromLen) *fromLen = msg.msg_namelen;
  *arrival = steadyNow;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    // The nanosecond difference may be negative and the sum is still right: now 10.000200000 s and
    // stamp 9.999900000 s give 1 s + (-999700000 ns) = 300 µs.
    auto age =
        std::chrono::seconds(wallNow.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(wallNow.tv_nsec - stamp.tv_nsec);
    // Example: an age of 4 ms with the request sent 3 ms before the reading clamps to 3 ms, so the
    // arrival is `notBefore`. A negative age, after a wall clock stepped back, clamps to 0, so the
    // arrival is the moment of reading.
    auto maxAge = std::max<std::chrono::nanoseconds>(steadyNow - notBefore, std::chrono::nanoseconds::zero());
    *arrival = steadyNow - std::clamp<std::chrono::nanoseconds>(age, std::chrono::nanoseconds::zero(), maxAge);
  }
  return n;
}

}  // namespace orvane::checker
