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
    : domain_(std::move(domain)), server_(std::move(server)), channels_(std::make_unique<DNSChannels>()) {
  KeepArrivalStampsOn();
}

DNSChecker::~DNSChecker() = default;

std::unique_ptr<DNSChecker> NewDNSChecker(std::string domain, std::string server) {
  return std::make_unique<DNSChecker>(std::move(domain), std::move(server));
}

// One exchange: the query goes out when the probe starts, and c-ares reads the
// answer and runs its own 3 s timeout as the loop hands it its sockets' events and
// the time.
class DNSProbe final : public Probe {
 public:
  DNSProbe(const DNSChecker& checker, DNSResult& out) : channels_(*checker.channels_), out_(out) {
    static std::once_flag libraryInit;
    std::call_once(libraryInit, [] { ares_library_init(ARES_LIB_INIT_ALL); });

    out_ = DNSResult{};
    out_.Server = checker.server_;
    out_.Domain = checker.domain_;
    const std::string name = queryName(checker.domain_);
    prefix_ = "lookup " + name + " on " + checker.server_ + ": ";

    auto serverNode = parseServer(checker.server_);
    if (!serverNode) {
      fail(util::Error("invalid server address " + util::Quote(checker.server_)), Duration{0});
      return;
    }
    auto acquired = channels_.Acquire(*serverNode);
    if (!acquired) {
      fail(std::move(acquired.error()), Duration{0});
      return;
    }
    channel_ = std::move(*acquired);
    ares_set_socket_functions(channel_.get(), &kHooks, &ex_);

    int rc = ares_create_query(name.c_str(), ns_c_in, ns_t_a, randomId(), /*rd=*/1, &query_, &queryLen_, 0);
    if (rc == ARES_ENOMEM) {
      fail(aresError(rc), Duration{0});
    } else if (rc != ARES_SUCCESS) {
      fail(util::Error(causeText(rc)), Duration{0});
    }
  }

  ~DNSProbe() override {
    if (query_ != nullptr) ares_free_string(query_);
    if (channel_) {
      ares_cancel(channel_.get());
      release();
    }
  }

  void Start() override {
    start_ = Clock::now();
    ares_send(channel_.get(), query_, queryLen_, onAnswer, &ex_);
    ares_free_string(query_);
    query_ = nullptr;
    if (ex_.done) conclude();
  }

  void Watch(std::vector<pollfd>& fds) const override {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_.get(), socks, ARES_GETSOCK_MAXNUM);
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({socks[i], events, 0});
    }
  }

  std::optional<Clock::time_point> Deadline() const override {
    timeval tv{};
    const timeval* left = ares_timeout(channel_.get(), nullptr, &tv);
    if (left == nullptr) return std::nullopt;
    // None left means due now; else a millisecond more, so that the wait never ends
    // before c-ares counts the time as passed.
    const auto wait = std::chrono::seconds(left->tv_sec) + std::chrono::microseconds(left->tv_usec);
    if (wait <= std::chrono::microseconds::zero()) return Clock::time_point{};
    return Clock::now() + wait + std::chrono::milliseconds(1);
  }

  void OnReady(int fd, short revents) override {
    const bool rd = revents & (POLLIN | POLLERR | POLLHUP);
    const bool wr = revents & POLLOUT;
    ares_process_fd(channel_.get(), rd ? fd : ARES_SOCKET_BAD, wr ? fd : ARES_SOCKET_BAD);
    if (ex_.done) conclude();
  }

  void OnTimer(Clock::time_point) override {
    ares_process_fd(channel_.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (ex_.done) conclude();
  }

  bool Done() const override { return finished_; }

  void Cancel(const util::Error& why) override {
    if (finished_) return;
    if (!start_) return fail(why, Duration{0});
    ares_cancel(channel_.get());  // calls onAnswer with ARES_ECANCELLED
    fail(why, std::chrono::duration_cast<Duration>(Clock::now() - *start_));
  }

 private:
  void fail(util::Error cause, Duration elapsed) {
    out_.ResolveTime = elapsed;
    out_.Success = false;
    std::string text = prefix_ + cause.Message();
    out_.Error = util::Error::Wrap(std::move(text), std::move(cause));
    finish();
  }

  void finish() {
    finished_ = true;
    if (channel_) release();
  }

  // Back to the idle ones: the query has ended and closed its socket.
  void release() {
    channels_.Release(std::move(channel_));
  }

  void conclude() {
    const auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start_.value_or(Clock::now()));
    if (ex_.status == ARES_SUCCESS) {
      out_.ResolveTime = ex_.rtt.value_or(elapsed);
      out_.Success = true;
      return finish();
    }
    // No socket to send the query from: nothing was asked of the server.
    if (!ex_.sent && LocalResourceErrno(ex_.socketErrno)) {
      return fail(ErrnoKindError(std::string("socket: ") + std::strerror(ex_.socketErrno), ex_.socketErrno), elapsed);
    }
    if (ex_.status == ARES_ENOMEM) return fail(aresError(ex_.status), elapsed);
    fail(util::Error(causeText(ex_.status)), elapsed);
  }

  DNSChannels& channels_;
  DNSResult& out_;
  std::string prefix_;
  Channel channel_;
  Exchange ex_;
  unsigned char* query_ = nullptr;
  int queryLen_ = 0;
  std::optional<Clock::time_point> start_;
  bool finished_ = false;
};

std::unique_ptr<Probe> DNSChecker::NewProbe(DNSResult& out) const { return std::make_unique<DNSProbe>(*this, out); }

DNSResult DNSChecker::Run(const util::Context& ctx) const { return RunAlone<DNSResult>(ctx, *this); }

}  // namespace orvane::checker
