/*
 * Puts the process into a network namespace of its own, with loopback up and unprivileged ICMP
 * sockets allowed, and keeps the outcome in two file-level values that InPrivateNetns and
 * NetnsSkipReason read back. ORVANE_IN_NETNS is checked first and exported on success, so a
 * process that inherits it skips the unshare.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace orvane::testing {
namespace {

bool g_inNetns = false;
std::string g_reason = "not tried";

bool writeFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure, so the whole value must land in one call.
  bool ok = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return ok;
}

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first and then OR-ed in, so flags already set on lo are kept.
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

}  // namespace

bool EnterPrivateNetns() {
  if (const char* in = std::getenv("ORVANE_IN_NETNS"); in && std::string(in) == "1") {
    g_inNetns = true;  // netns-run already made one for us
    return true;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    g_reason = std::string("cannot create a private network namespace: ") + std::strerror(errno);
    return false;
  }
  if (!loopbackUp()) {
    g_reason = "cannot bring up loopback in the private namespace";
    return false;
  }
  if (!writeFile("/proc/sys/net/ipv4/ping_group_range", "0 2147483647")) {
    g_reason = "cannot allow unprivileged ICMP in the private namespace";
    return false;
  }
  g_inNetns = true;
  ::setenv("ORVANE_IN_NETNS", "1", 1);
  return true;
}

bool InPrivateNetns() { return g_inNetns; }
const std::string& NetnsSkipReason() { return g_reason; }

}  // namespace orvane::testing
