#include "checker/dns.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <tl/expected.hpp>

#include "checker/arrival.hpp"
#include "checker/local_error.hpp"
#include "util/waker.hpp"
#include "util/text.hpp"

namespace orvane::checker {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTimeout = 3s;  // fixed: one try, whatever the probe timeout is

// `domain` as a fully qualified query name: unchanged when it already ends in an
// unescaped dot, else with "." appended.
std::string queryName(const std::string& domain) {
  if (!domain.empty() && domain.back() == '.') {
    std::size_t slashes = 0;
    for (auto i = domain.size() - 1; i > 0 && domain[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 0) return domain;
  }
  return domain + ".";
}

// "a.b.c.d:port" or "[v6]:port" as a c-ares server entry.
std::optional<ares_addr_port_node> parseServer(const std::string& server) {
  ares_addr_port_node node{};
  std::string host;
  std::string_view port;
  if (!server.empty() && server.front() == '[') {
    auto close = server.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = server.substr(1, close - 1);
    port = std::string_view(server).substr(close + 2);
    node.family = AF_INET6;
    if (::inet_pton(AF_INET6, host.c_str(), &node.addr.addr6) != 1) return std::nullopt;
  } else {
    auto colon = server.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = server.substr(0, colon);
    port = std::string_view(server).substr(colon + 1);
    node.family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &node.addr.addr4) != 1) return std::nullopt;
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return std::nullopt;
  node.udp_port = node.tcp_port = p;
  return node;
}

// What one exchange saw: when the query left, when the last datagram arrived, and
// how it ended. Filled from c-ares callbacks on the calling thread.
struct Exchange {
  std::optional<Clock::time_point> sent;
  Clock::time_point lastRead;
  bool done = false;
  int status = ARES_SUCCESS;
  std::optional<Duration> rtt;
  int socketErrno = 0;  // why the last socket could not be made, 0 when none failed
};

// Socket hooks that stamp the moment the query is written and each datagram arrives,
// so the round trip leaves out socket set-up and our own bookkeeping.
ares_socket_t hookSocket(int af, int type, int protocol, void* user) {
  int fd = ::socket(af, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) static_cast<Exchange*>(user)->socketErrno = errno;
  if (fd >= 0 && type == SOCK_DGRAM) EnableArrivalStamps(fd);
  return fd;
}
int hookClose(ares_socket_t fd, void*) { return ::close(fd); }
int hookConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) { return ::connect(fd, addr, len); }
ares_ssize_t hookRecvfrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from, ares_socklen_t* fromLen,
                          void* user) {
  auto* ex = static_cast<Exchange*>(user);
  Clock::time_point arrival;
  ssize_t n = RecvWithArrival(fd, buf, len, flags, from, fromLen, ex->sent.value_or(Clock::time_point{}), &arrival);
  if (n > 0) ex->lastRead = arrival;
  return n;
}
ares_ssize_t hookSendv(ares_socket_t fd, const iovec* iov, int iovCount, void* user) {
  auto t = Clock::now();
  ssize_t n = ::writev(fd, iov, iovCount);
  auto* ex = static_cast<Exchange*>(user);
  if (n >= 0 && !ex->sent) ex->sent = t;
  return n;
}
const ares_socket_functions kHooks = {hookSocket, hookClose, hookConnect, hookRecvfrom, hookSendv};

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* /*abuf*/, int /*alen*/) {
  auto* ex = static_cast<Exchange*>(arg);
  ex->done = true;
  ex->status = status;
  // Any response code counts: the reply itself is not examined.
  if (status == ARES_SUCCESS && ex->sent) ex->rtt = std::chrono::duration_cast<Duration>(ex->lastRead - *ex->sent);
}

struct ChannelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

std::uint16_t randomId() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::uint16_t>(rng());
}

// A c-ares status as an error; running out of memory, or of descriptors while
// reading the resolver's files (errno `err` just after the call), is a local failure.
util::Error aresError(int status, int err = 0) {
  const bool local = status == ARES_ENOMEM || (status == ARES_EFILE && LocalResourceErrno(err));
  return util::Error(ares_strerror(status), local ? util::ErrorKind::LocalResource : util::ErrorKind::Other);
}

std::string causeText(int status) {
  switch (status) {
    case ARES_ETIMEOUT:
      return "timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_EBADNAME:
      return "bad name";
    default:
      return ares_strerror(status);
  }
}

// Waits on the channel's sockets (and the waker) until the exchange ends, the
// context is cancelled or its deadline passes. c-ares runs its own 3 s timeout.
void drive(ares_channel channel, Exchange& ex, const util::Context& ctx, const util::Waker& waker) {
  while (!ex.done) {
    if (ctx.Done()) {
      ares_cancel(channel);  // calls onAnswer with ARES_ECANCELLED
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({socks[i], events, 0});
    }
    const std::size_t nSocks = fds.size();
    if (waker.Fd() >= 0) fds.push_back({waker.Fd(), POLLIN, 0});

    timeval maxTv{1, 0};
    timeval tv{};
    timeval* tvp = ares_timeout(channel, &maxTv, &tv);
    auto wait = std::chrono::seconds(tvp->tv_sec) + std::chrono::microseconds(tvp->tv_usec);
    auto wait_ns = std::min<Duration>(std::chrono::duration_cast<Duration>(wait),
                                      std::chrono::duration_cast<Duration>(ctx.Remaining(wait)));
    timespec ts{static_cast<time_t>(wait_ns.count() / 1'000'000'000),
                static_cast<long>(wait_ns.count() % 1'000'000'000)};
    int r = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    bool processed = false;
    for (std::size_t i = 0; r > 0 && i < nSocks && !ex.done; ++i) {
      if (!fds[i].revents) continue;
      bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = fds[i].revents & POLLOUT;
      ares_process_fd(channel, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
      processed = true;
    }
    if (!processed && !ex.done) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts
  }
}

// A channel for `server` with the fixed options: no search list, one try, 3 s, no
// hosts file. Its socket hooks are set by each exchange, which they report to.
tl::expected<Channel, util::Error> newChannel(const ares_addr_port_node& server) {
  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_NOCHECKRESP | ARES_FLAG_IGNTC;
  opts.timeout = static_cast<int>(std::chrono::milliseconds(kTimeout).count());
  opts.tries = 1;
  opts.ndomains = 0;
  opts.domains = nullptr;
  char lookups[] = "b";
  opts.lookups = lookups;
  ares_channel raw = nullptr;
  int rc = ares_init_options(
      &raw, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) return tl::unexpected(aresError(rc, errno));
  Channel channel(raw);
  ares_addr_port_node node = server;
  node.next = nullptr;
  if (int s = ares_set_servers_ports(channel.get(), &node); s != ARES_SUCCESS) return tl::unexpected(aresError(s));
  return channel;
}

// Idle channels kept between exchanges (each one closes its socket when its query
// ends).
constexpr std::size_t kMaxIdleChannels = 2;

}  // namespace

// Setting a channel up (its options, the system's resolver files, its id key) cost
// more than the exchange itself; idle ones are kept for the next exchanges. Each
// channel serves one exchange at a time, so overlapping exchanges each get their own.
class DNSChannels {
 public:
  // An idle channel, or a new one for `server`.
  tl::expected<Channel, util::Error> Acquire(const ares_addr_port_node& server) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Channel c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    return newChannel(server);
  }

  // Keeps `c` for a later exchange; it holds no query and no socket by now.
  void Release(Channel c) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleChannels) idle_.push_back(std::move(c));
  }

 private:
  // Guards idle_.
  std::mutex mu_;
  std::vector<Channel> idle_;
};

DNSChecker::DNSChecker(std::string domain, std::string server)
    : domain_(std::move(domain)), server_(std::move(server)), channels_(std::make_unique<DNSChannels>()) {}

DNSChecker::~DNSChecker() = default;

std::unique_ptr<DNSChecker> NewDNSChecker(std::string domain, std::string server) {
  return std::make_unique<DNSChecker>(std::move(domain), std::move(server));
}

DNSResult DNSChecker::Run(const util::Context& ctx) const {
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  DNSResult result;
  result.Server = server_;
  result.Domain = domain_;
  const std::string name = queryName(domain_);
  const std::string prefix = "lookup " + name + " on " + server_ + ": ";

  auto fail = [&](util::Error cause, Duration elapsed) {
    result.ResolveTime = elapsed;
    result.Success = false;
    std::string text = prefix + cause.Message();
    result.Error = util::Error::Wrap(std::move(text), std::move(cause));
    return result;
  };

  auto serverNode = parseServer(server_);
  if (!serverNode) return fail(util::Error("invalid server address " + util::Quote(server_)), Duration{0});

  auto acquired = channels_->Acquire(*serverNode);
  if (!acquired) return fail(std::move(acquired.error()), Duration{0});
  Channel channel = std::move(*acquired);
  Exchange ex;
  ares_set_socket_functions(channel.get(), &kHooks, &ex);
  // Back to the idle ones on every way out: the query has ended and closed its socket.
  struct Keep {
    DNSChannels& channels;
    Channel& channel;
    ~Keep() { channels.Release(std::move(channel)); }
  } keep{*channels_, channel};

  unsigned char* query = nullptr;
  int queryLen = 0;
  int rc = ares_create_query(name.c_str(), ns_c_in, ns_t_a, randomId(), /*rd=*/1, &query, &queryLen, 0);
  if (rc == ARES_ENOMEM) return fail(aresError(rc), Duration{0});
  if (rc != ARES_SUCCESS) return fail(util::Error(causeText(rc)), Duration{0});

  util::Waker waker(ctx.Token());
  const auto start = Clock::now();
  ares_send(channel.get(), query, queryLen, onAnswer, &ex);
  ares_free_string(query);
  drive(channel.get(), ex, ctx, waker);
  const auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);

  if (ex.status == ARES_SUCCESS && ex.done) {
    result.ResolveTime = ex.rtt.value_or(elapsed);
    result.Success = true;
    return result;
  }
  if (ex.status == ARES_ECANCELLED || !ex.done) return fail(ctx.Err().value_or(util::Canceled()), elapsed);
  // No socket to send the query from: nothing was asked of the server.
  if (!ex.sent && LocalResourceErrno(ex.socketErrno)) {
    return fail(ErrnoKindError(std::string("socket: ") + std::strerror(ex.socketErrno), ex.socketErrno), elapsed);
  }
  if (ex.status == ARES_ENOMEM) return fail(aresError(ex.status), elapsed);
  return fail(util::Error(causeText(ex.status)), elapsed);
}

}  // namespace orvane::checker
