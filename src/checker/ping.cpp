#include "checker/ping.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "checker/icmp.hpp"
#include "checker/local_error.hpp"
#include "checker/ping_stats.hpp"
#include "util/waker.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvane::checker {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `t` as signed nanoseconds since the Unix epoch, most significant byte first.
std::array<std::uint8_t, 8> timeToBytes(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto u = static_cast<std::uint64_t>(ns);
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
  return b;
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

struct Lookup {
  int rc = 0;
  int sysErrno = 0;
  std::vector<Address> addrs;
};

Lookup lookupBlocking(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address
  hints.ai_flags = flags;          // no AI_ADDRCONFIG: loopback-only hosts still resolve
  addrinfo* res = nullptr;
  Lookup out;
  out.rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  out.sysErrno = errno;
  if (out.rc == 0) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      Address a;
      std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.addrs.push_back(a);
    }
    ::freeaddrinfo(res);
  }
  return out;
}

// Resolves `host` through the system resolver. A literal is answered at once; a name
// is looked up on `lookups`, so that cancellation is not held up by a slow resolver
// (the lookup finishes there on its own and its answer is dropped).
tl::expected<std::vector<Address>, util::Error> resolve(const std::string& host, const util::Context& ctx,
                                                        util::WorkerPool& lookups) {
  Lookup result = lookupBlocking(host, AI_NUMERICHOST);
  if (result.rc == EAI_NONAME) {
    struct Shared {
      std::mutex mu;
      std::condition_variable_any cv;
      bool done = false;
      Lookup result;
    };
    auto shared = std::make_shared<Shared>();
    const bool queued = lookups.Submit([shared, host] {
      Lookup r = lookupBlocking(host, 0);
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
      shared->done = true;
      shared->cv.notify_all();
    });
    if (!queued) {
      // No lookup task to be had: look it up here, without the early return.
      shared->result = lookupBlocking(host, 0);
      shared->done = true;
    }
    std::unique_lock lock(shared->mu);
    auto isDone = [&] { return shared->done; };
    bool done = ctx.Deadline() ? shared->cv.wait_until(lock, ctx.Token(), *ctx.Deadline(), isDone)
                               : shared->cv.wait(lock, ctx.Token(), isDone);
    if (!done) return tl::unexpected(ctx.Err().value_or(util::Canceled()));
    result = std::move(shared->result);
  }
  if (result.rc == EAI_SYSTEM) return tl::unexpected(ErrnoKindError(std::strerror(result.sysErrno), result.sysErrno));
  if (result.rc == EAI_MEMORY) return tl::unexpected(util::Error(::gai_strerror(result.rc), util::ErrorKind::LocalResource));
  if (result.rc != 0) return tl::unexpected(util::Error(::gai_strerror(result.rc)));
  return std::move(result.addrs);
}

// Says once per process why unprivileged ICMP sockets are refused, and how to allow them.
void explainRefusedSocket(int err) {
  static std::atomic<bool> said{false};
  if ((err == EACCES || err == EPERM) && !said.exchange(true)) {
    util::Logf(
        "[ping] unprivileged ICMP sockets are not allowed for group {}; allow them with: "
        "sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"",
        static_cast<long>(::getegid()));
  }
}

// Sleeps for `d`; true when cut short by cancellation or the context's deadline.
bool pause(Duration d, const util::Context& ctx, const util::Waker& waker) {
  auto end = Clock::now() + d;
  if (auto dl = ctx.Deadline(); dl && *dl < end) end = *dl;
  for (;;) {
    if (ctx.Token().stop_requested()) return true;
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{waker.Fd(), POLLIN, 0};
    ::ppoll(&p, 1, &ts, nullptr);  // with fd -1 this is a plain sleep
  }
  return ctx.Done();
}

}  // namespace

RttSummary SummarizeRtts(std::span<const Duration> rtts) {
  RttSummary s;
  if (rtts.empty()) return s;
  Duration sum{0};
  for (auto r : rtts) sum += r;
  s.Mean = sum / static_cast<std::int64_t>(rtts.size());
  auto [mn, mx] = std::minmax_element(rtts.begin(), rtts.end());
  s.Min = *mn;
  s.Max = *mx;
  double j = 0.0;
  for (std::size_t i = 1; i < rtts.size(); ++i) {
    double d = static_cast<double>((rtts[i] - rtts[i - 1]).count());
    j += (std::abs(d) - j) * 0.0625;
  }
  s.Jitter = Duration(static_cast<std::int64_t>(j));
  return s;
}

double LossPercent(std::int64_t sent, std::int64_t received) {
  if (sent <= 0) return 0;
  return (static_cast<double>(sent - received) / static_cast<double>(sent)) * 100;
}

PingChecker::PingChecker(std::string host, std::int64_t count, Duration interval, Duration timeout)
    : host_(std::move(host)), count_(count), interval_(interval), timeout_(timeout) {}

std::unique_ptr<PingChecker> NewPingChecker(std::string host, std::int64_t count, Duration interval, Duration timeout) {
  return std::make_unique<PingChecker>(std::move(host), count, interval, timeout);
}

bool PingChecker::IsConnected() const {
  std::shared_lock lock(mu_);
  return connected_;
}

void PingChecker::SetCount(std::int64_t count) {
  std::unique_lock lock(mu_);
  count_ = count;
}

void PingChecker::setConnected(bool value) {
  std::unique_lock lock(mu_);
  connected_ = value;
}

PingResult PingChecker::Run(const util::Context& ctx) {
  std::int64_t count;
  {
    std::shared_lock lock(mu_);
    count = count_;
  }
  PingResult result;
  std::vector<Duration> rtts;
  rtts.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::int64_t received = 0;

  auto addrs = resolve(host_, ctx, lookups_);
  if (!addrs) {
    // A lookup abandoned because the cycle was cancelled, or one that failed for want
    // of our own descriptors or memory, says nothing about the link.
    if (!addrs.error().Is(util::ErrorKind::Canceled) && !addrs.error().Is(util::ErrorKind::DeadlineExceeded) &&
        !addrs.error().Is(util::ErrorKind::LocalResource))
      setConnected(false);
    result.Error = util::Error::Wrap("resolve " + host_ + ": " + addrs.error().Message(), addrs.error());
    return result;
  }
  if (addrs->empty()) {
    result.Error = util::Error("no IPs for " + host_);
    setConnected(false);
    return result;
  }

  const Address& dst = addrs->front();
  const bool v6 = dst.addr.ss_family == AF_INET6;
  int openErrno = 0;
  auto sock = icmp::Socket::Open(&openErrno, v6 ? AF_INET6 : AF_INET);
  if (!sock) {
    explainRefusedSocket(openErrno);
    result.Error = util::Error::Wrap("icmp listen: " + sock.error().Message(), sock.error());
    if (!sock.error().Is(util::ErrorKind::LocalResource)) setConnected(false);
    return result;
  }

  const auto id = static_cast<std::uint16_t>(::getpid() & 0xffff);
  util::Waker waker(ctx.Token());

  // Ends the run as cancelled: counts so far, no statistics, flag untouched, no log.
  auto cancelled = [&](std::int64_t sent) {
    result.Sent = sent;
    result.Received = received;
    result.Error = ctx.Err().value_or(util::Canceled());
    return result;
  };

  // Ends the run on an error of our own (descriptors, memory): flag untouched, no log.
  auto localFailure = [&](std::int64_t sentSoFar, const util::Error& err) {
    result.Sent = sentSoFar;
    result.Received = received;
    result.Error = util::Error::Wrap("icmp: " + err.Message(), err);
    return result;
  };
  std::int64_t sent = 0;
  for (std::int64_t seq = 0; seq < count; ++seq) {
    if (ctx.Done()) return cancelled(seq);

    auto payload = timeToBytes(std::chrono::system_clock::now());
    auto msg = icmp::EncodeEcho(id, static_cast<std::uint16_t>(seq), payload,
                                v6 ? icmp::kEchoRequestV6 : icmp::kEchoRequest);

    auto start = Clock::now();
    if (auto sentOk = sock->SendTo(msg, reinterpret_cast<const sockaddr*>(&dst.addr), dst.len); !sentOk) {
      // Out of our own buffers or memory: the echo never left, so it proves no loss.
      if (sentOk.error().Is(util::ErrorKind::LocalResource)) return localFailure(seq, sentOk.error());
      ++sent;
      continue;
    }
    ++sent;

    // One deadline per echo: replies that do not match do not extend it. The context's
    // deadline and cancellation also end the wait (and then the run).
    auto deadline = start + timeout_;
    bool cutShort = false;
    if (auto dl = ctx.Deadline(); dl && *dl < deadline) {
      deadline = *dl;
      cutShort = true;
    }
    for (;;) {
      std::array<std::uint8_t, 1500> buf;  // a fresh buffer for each read
      auto n = sock->Read(buf, deadline, waker.Fd(), start);
      if (!n) {
        if (n.error().Kind() == util::ErrorKind::Canceled || (cutShort && ctx.Done())) return cancelled(sent);
        if (n.error().Is(util::ErrorKind::LocalResource)) return localFailure(sent, n.error());
        break;
      }
      const std::span got(buf.data(), n->length);
      auto m = v6 ? icmp::DecodeV6(got) : icmp::Decode(got);
      if (!m || m->type != (v6 ? icmp::kEchoReplyV6 : icmp::kEchoReply) || m->seq != static_cast<std::uint16_t>(seq)) {
        continue;
      }
      rtts.push_back(std::chrono::duration_cast<Duration>(n->arrival - start));
      ++received;
      break;
    }

    if (pause(interval_, ctx, waker)) return cancelled(sent);
  }

  result.Sent = sent;
  result.Received = received;
  result.PacketLoss = LossPercent(sent, received);
  const RttSummary stats = SummarizeRtts(rtts);
  result.Latency = result.AvgRTT = stats.Mean;
  result.MinRTT = stats.Min;
  result.MaxRTT = stats.Max;
  result.Jitter = stats.Jitter;
  result.RTTs = std::move(rtts);

  setConnected(received > 0);
  util::Logf("[ping] {}: latency={} jitter={} loss={}% sent={} recv={}", host_,
             util::FormatDuration(util::RoundDuration(result.Latency, 1us)),
             util::FormatDuration(util::RoundDuration(result.Jitter, 1us)), util::Fixed(result.PacketLoss, 1),
             result.Sent, result.Received);
  return result;
}

}  // namespace orvane::checker
