/*
 * Runs one serving thread that polls a datagram socket and an eventfd, hands each datagram read to
 * the subclass's OnDatagram, and sends the replies that SendAfter queued once they are due. Start
 * launches the thread and Stop writes the eventfd and joins it. The destructor calls Stop again
 * and then closes both descriptors. pending_ is touched only on the serving thread, so SendAfter
 * called from OnDatagram needs no lock.
 */
#include "support/datagram_peer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvane::testing {
namespace {

constexpr auto kSpin = std::chrono::microseconds(300);

}  // namespace

DatagramPeer::DatagramPeer(int fd) : fd_(fd), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DatagramPeer::~DatagramPeer() {
  // Returns at once when the derived destructor has already joined the thread.
  Stop();
  if (fd_ >= 0) ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::uint16_t DatagramPeer::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Returns 0 when the address cannot be read.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void DatagramPeer::Start() {
  thread_ = std::thread([this] { serve(); });
}

void DatagramPeer::Stop() {
  // Without a running thread nothing is signalled, so a second Stop is a no-op.
  if (!thread_.joinable()) return;
  std::uint64_t one = 1;
  // Any write makes the eventfd readable, and nothing reads it back, so serve sees fds[1].revents
  // on its next poll and returns.
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  thread_.join();
}

void DatagramPeer::SendAfter(std::chrono::nanoseconds delay, Bytes data, const sockaddr_in& to) {
  // A zero or negative delay sends at once and skips the queue.
  if (delay <= std::chrono::nanoseconds::zero()) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return;
  }
  pending_.push_back({Clock::now() + delay, std::move(data), to});
}

void DatagramPeer::flushDue() {
  auto now = Clock::now();
  // Keep the order in which the replies were scheduled among those due together.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
  // After the sort the due entries form a prefix: with dues at 5, 5 and 9 ms and now at 6 ms, the
  // first two are sent and erased and the 9 ms one stays.
  auto it = pending_.begin();
  for (; it != pending_.end() && it->due <= now; ++it)
    ::sendto(fd_, it->data.data(), it->data.size(), 0, reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
  pending_.erase(pending_.begin(), it);
}

void DatagramPeer::serve() {
  ::prctl(PR_SET_TIMERSLACK, 1UL);  // wake when the delay ends, not up to 50 µs later
  for (;;) {
    flushDue();
    timespec ts{1, 0};
    if (!pending_.empty()) {
      // Sleep until shortly before the reply is due, then spin: a sleeping thread
      // wakes late by a scheduler tick's worth on a busy machine.
      auto left = std::max(pending_.front().due - Clock::now() - kSpin, Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    int r = ::ppoll(fds, 2, &ts, nullptr);
    // EINTR just loops again; any other poll error ends the thread.
    if (r < 0 && errno != EINTR) return;
    // Stop is checked before reading, so a datagram that arrived together with it is not handled.
    if (fds[1].revents) return;
    // A timeout means the front is nearly due: spin until it is, and the next flushDue sends it.
    // flushDue has just sorted, so the front is the earliest.
    if (r == 0 && !pending_.empty())
      while (Clock::now() < pending_.front().due) {
      }
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT keeps a readiness that no longer holds from blocking the thread; a 65536-byte
      // buffer takes any datagram whole.
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) OnDatagram(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), from);
    }
  }
}

}  // namespace orvane::testing
