#include "checker/ping.hpp"

#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "checker/arrival.hpp"
#include "checker/icmp.hpp"
#include "checker/local_error.hpp"
#include "checker/ping_stats.hpp"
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

// A name lookup handed to a worker: the worker fills `result` and makes `ready`
// readable; whoever lets go last closes it, so a lookup that outlives its probe
// still has somewhere to say it is done.
struct PendingLookup {
  PendingLookup() : ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PendingLookup() {
    if (ready >= 0) ::close(ready);
  }
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;

  const int ready;
  // Guards done and result.
  std::mutex mu;
  bool done = false;
  Lookup result;
};

// The outcome of a lookup as the addresses to ping, or why there are none.
tl::expected<std::vector<Address>, util::Error> addressesOf(Lookup result) {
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
    : host_(std::move(host)), count_(count), interval_(interval), timeout_(timeout) {
  KeepArrivalStampsOn();
}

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

// One run of a PingChecker: the lookup of a name (on the checker's lookup task), then
// `count` echoes one after another, each waited for up to the timeout and followed by
// a pause of the interval.
class PingProbe final : public Probe {
 public:
  PingProbe(PingChecker& checker, PingResult& out) : checker_(checker), out_(out) {
    {
      std::shared_lock lock(checker_.mu_);
      count_ = checker_.count_;
    }
    out_ = PingResult{};
    rtts_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count_, 0)));
    numeric_ = lookupBlocking(checker_.host_, AI_NUMERICHOST);
  }

  void Start() override {
    if (numeric_.rc != EAI_NONAME) return resolved(std::move(numeric_));
    auto pending = std::make_shared<PendingLookup>();
    if (pending->ready < 0) {
      const int err = errno;
      return failResolve(ErrnoKindError(std::string("eventfd: ") + std::strerror(err), err));
    }
    const bool queued = checker_.lookups_.Submit([pending, host = checker_.host_] {
      Lookup r = lookupBlocking(host, 0);
      std::lock_guard lock(pending->mu);
      pending->result = std::move(r);
      pending->done = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(pending->ready, &one, sizeof one);
    });
    // No lookup task to be had: look it up here, without the early return.
    if (!queued) return resolved(lookupBlocking(checker_.host_, 0));
    pending_ = std::move(pending);
    state_ = State::Resolving;
  }

  void Watch(std::vector<pollfd>& fds) const override {
    if (state_ == State::Resolving) fds.push_back({pending_->ready, POLLIN, 0});
    if (state_ == State::Waiting) fds.push_back({sock_->Fd(), POLLIN, 0});
  }

  std::optional<Clock::time_point> Deadline() const override {
    if (state_ == State::Waiting) return echoDeadline_;
    if (state_ == State::Pausing) return pauseEnd_;
    return std::nullopt;
  }

  void OnReady(int fd, short) override {
    if (state_ == State::Resolving && fd == pending_->ready) {
      Lookup r;
      {
        std::lock_guard lock(pending_->mu);
        if (!pending_->done) return;
        r = std::move(pending_->result);
      }
      pending_.reset();
      return resolved(std::move(r));
    }
    if (state_ == State::Waiting && fd == sock_->Fd()) readReplies();
  }

  void OnTimer(Clock::time_point now) override {
    if (state_ == State::Waiting && now >= echoDeadline_) return pauseAfterEcho();  // lost
    if (state_ == State::Pausing && now >= pauseEnd_) sendNext();
  }

  bool Done() const override { return state_ == State::Finished; }

  // Ends the run as cancelled: counts so far, no statistics, flag untouched, no log.
  void Cancel(const util::Error& why) override {
    if (state_ == State::Finished) return;
    if (state_ == State::Resolving || (state_ == State::Idle && numeric_.rc == EAI_NONAME)) return failResolve(why);
    out_.Sent = sent_;
    out_.Received = received_;
    out_.Error = why;
    finish();
  }

 private:
  enum class State { Idle, Resolving, Waiting, Pausing, Finished };

  void finish() {
    state_ = State::Finished;
    sock_.reset();
    pending_.reset();
  }

  void failResolve(const util::Error& err) {
    // A lookup abandoned because the cycle was cancelled, or one that failed for want
    // of our own descriptors or memory, says nothing about the link.
    if (!err.Is(util::ErrorKind::Canceled) && !err.Is(util::ErrorKind::DeadlineExceeded) &&
        !err.Is(util::ErrorKind::LocalResource))
      checker_.setConnected(false);
    out_.Error = util::Error::Wrap("resolve " + checker_.host_ + ": " + err.Message(), err);
    finish();
  }

  void resolved(Lookup lookup) {
    auto addrs = addressesOf(std::move(lookup));
    if (!addrs) return failResolve(addrs.error());
    if (addrs->empty()) {
      out_.Error = util::Error("no IPs for " + checker_.host_);
      checker_.setConnected(false);
      return finish();
    }
    dst_ = addrs->front();
    v6_ = dst_.addr.ss_family == AF_INET6;
    int openErrno = 0;
    auto sock = icmp::Socket::Open(&openErrno, v6_ ? AF_INET6 : AF_INET);
    if (!sock) {
      explainRefusedSocket(openErrno);
      out_.Error = util::Error::Wrap("icmp listen: " + sock.error().Message(), sock.error());
      if (!sock.error().Is(util::ErrorKind::LocalResource)) checker_.setConnected(false);
      return finish();
    }
    sock_.emplace(std::move(*sock));
    id_ = static_cast<std::uint16_t>(::getpid() & 0xffff);
    sendNext();
  }

  // Ends the run on an error of our own (descriptors, memory): flag untouched, no log.
  void failLocally(const util::Error& err) {
    out_.Sent = sent_;
    out_.Received = received_;
    out_.Error = util::Error::Wrap("icmp: " + err.Message(), err);
    finish();
  }

  // Sends the next echo and waits for its reply, or ends the run after the last.
  void sendNext() {
    for (; seq_ < count_; ++seq_) {
      auto payload = timeToBytes(std::chrono::system_clock::now());
      auto msg = icmp::EncodeEcho(id_, static_cast<std::uint16_t>(seq_), payload,
                                  v6_ ? icmp::kEchoRequestV6 : icmp::kEchoRequest);
      echoStart_ = Clock::now();
      auto sentOk = sock_->SendTo(msg, reinterpret_cast<const sockaddr*>(&dst_.addr), dst_.len);
      if (!sentOk) {
        // Out of our own buffers or memory: the echo never left, so it proves no loss.
        if (sentOk.error().Is(util::ErrorKind::LocalResource)) return failLocally(sentOk.error());
        ++sent_;
        continue;
      }
      ++sent_;
      // One deadline per echo: replies that do not match do not extend it.
      echoDeadline_ = echoStart_ + checker_.timeout_;
      state_ = State::Waiting;
      return;
    }
    complete();
  }

  void readReplies() {
    for (;;) {
      std::array<std::uint8_t, 1500> buf;  // a fresh buffer for each read
      auto n = sock_->TryRead(buf, echoStart_);
      if (!n) {
        if (n.error().Is(util::ErrorKind::LocalResource)) return failLocally(n.error());
        return pauseAfterEcho();
      }
      if (!*n) return;  // nothing more for now
      const std::span got(buf.data(), (*n)->length);
      auto m = v6_ ? icmp::DecodeV6(got) : icmp::Decode(got);
      if (!m || m->type != (v6_ ? icmp::kEchoReplyV6 : icmp::kEchoReply) || m->seq != static_cast<std::uint16_t>(seq_)) {
        continue;
      }
      rtts_.push_back(std::chrono::duration_cast<Duration>((*n)->arrival - echoStart_));
      ++received_;
      return pauseAfterEcho();
    }
  }

  void pauseAfterEcho() {
    ++seq_;
    pauseEnd_ = Clock::now() + checker_.interval_;
    state_ = State::Pausing;
  }

  void complete() {
    out_.Sent = sent_;
    out_.Received = received_;
    out_.PacketLoss = LossPercent(sent_, received_);
    const RttSummary stats = SummarizeRtts(rtts_);
    out_.Latency = out_.AvgRTT = stats.Mean;
    out_.MinRTT = stats.Min;
    out_.MaxRTT = stats.Max;
    out_.Jitter = stats.Jitter;
    out_.RTTs = std::move(rtts_);
    finish();

    checker_.setConnected(received_ > 0);
    util::Logf("[ping] {}: latency={} jitter={} loss={}% sent={} recv={}", checker_.host_,
               util::FormatDuration(util::RoundDuration(out_.Latency, 1us)),
               util::FormatDuration(util::RoundDuration(out_.Jitter, 1us)), util::Fixed(out_.PacketLoss, 1), out_.Sent,
               out_.Received);
  }

  PingChecker& checker_;
  PingResult& out_;
  std::int64_t count_ = 0;
  Lookup numeric_;
  State state_ = State::Idle;
  std::shared_ptr<PendingLookup> pending_;
  Address dst_;
  bool v6_ = false;
  std::optional<icmp::Socket> sock_;
  std::uint16_t id_ = 0;
  std::int64_t seq_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t received_ = 0;
  std::vector<Duration> rtts_;
  Clock::time_point echoStart_;
  Clock::time_point echoDeadline_;
  Clock::time_point pauseEnd_;
};

std::unique_ptr<Probe> PingChecker::NewProbe(PingResult& out) { return std::make_unique<PingProbe>(*this, out); }

PingResult PingChecker::Run(const util::Context& ctx) { return RunAlone<PingResult>(ctx, *this); }

}  // namespace orvane::checker
