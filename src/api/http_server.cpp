#include "api/http_server.hpp"

#include <cerrno>
#include <ctime>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "api/address.hpp"
#include "api/session.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvane::api {

namespace {

// Error text in the lower-case form of system error messages ("address already in use").
std::string errorText(const boost::system::error_code& ec) { return util::LowerFirstLetter(ec.message()); }

// Accept failures that pass: out of descriptors or memory for the moment.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

HttpServer::HttpServer(std::string addr, Components components, std::shared_ptr<StreamHub> hub)
    : addr_(std::move(addr)), components_(components), hub_(std::move(hub)) {}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    net::post(ioc_, [this] { ioc_.stop(); });
    thread_.join();
  }
  // The loop has stopped, so its sessions may be touched from here. Closing them
  // takes their queues out of the hub, which outlives this server.
  closeAll();
  teardown_.request_stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return tasks_ == 0; });
}

void HttpServer::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  thread_ = std::thread([this] { serve(); });
}

unsigned short HttpServer::Port() const {
  std::unique_lock lock(mu_);
  if (!started_) return 0;
  cv_.wait(lock, [&] { return listenDone_; });
  return port_;
}

void HttpServer::serve() {
  util::Logf("[api] Listening on http://{}", addr_);
  auto err = listen();
  if (err) util::Logf("[api] Server error: {}", err->Message());
  {
    std::lock_guard lock(mu_);
    listenDone_ = true;
    boost::system::error_code ec;
    if (!err) port_ = acceptor_.local_endpoint(ec).port();
  }
  cv_.notify_all();
  if (!err) {
    doAccept();
    ioc_.run();
  }
  {
    std::lock_guard lock(mu_);
    loopEnded_ = true;
  }
  cv_.notify_all();
}

std::optional<util::Error> HttpServer::listen() {
  auto parsed = ParseListenAddress(addr_);
  if (!parsed) return parsed.error();
  boost::system::error_code ec;

  std::vector<tcp::endpoint> candidates;
  if (parsed->host.empty()) {
    // Every interface: one IPv6 socket that also takes IPv4, or IPv4 alone where the
    // host has no IPv6.
    candidates = {tcp::endpoint(tcp::v6(), parsed->port), tcp::endpoint(tcp::v4(), parsed->port)};
  } else if (auto ip = net::ip::make_address(parsed->host, ec); !ec) {
    candidates = {tcp::endpoint(ip, parsed->port)};
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
    if (ec || results.empty()) {
      return util::Error(fmt::format("listen tcp: lookup {}: {}", parsed->host,
                                     ec ? errorText(ec) : std::string("no such host")));
    }
    // Like other resolvers' callers, prefer the IPv4 address of a name that has both.
    tcp::endpoint chosen = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        chosen = r.endpoint();
        break;
      }
    }
    candidates = {chosen};
  }

  const auto fail = [&](std::string_view op) {
    return util::Error(fmt::format("listen tcp {}: {}: {}", addr_, op, errorText(ec)));
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    acceptor_.open(ep.protocol(), ec);
    if (ec) {
      const bool noFamily = ec == net::error::address_family_not_supported;
      if (noFamily && i + 1 < candidates.size()) continue;
      return fail("socket");
    }
    if (parsed->host.empty() && ep.address().is_v6()) acceptor_.set_option(net::ip::v6_only(false), ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor_.bind(ep, ec); ec) {
      acceptor_.close();
      return fail("bind");
    }
    if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) {
      acceptor_.close();
      return fail("listen");
    }
    return std::nullopt;
  }
  return fail("socket");
}

void HttpServer::doAccept() {
  acceptor_.async_accept(ioc_, [this](const boost::system::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec) {
    if (shuttingDown_ || !acceptor_.is_open()) return;
    if (temporaryAcceptError(ec)) {
      acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptDelay_ * 2, std::chrono::milliseconds(1000));
      util::Logf("[api] Accept error: accept: {}; retrying in {}", errorText(ec),
                 util::FormatDuration(acceptDelay_));
      acceptRetry_.expires_after(acceptDelay_);
      acceptRetry_.async_wait([this](const boost::system::error_code& wec) {
        if (!wec && !shuttingDown_) doAccept();
      });
      return;
    }
    util::Logf("[api] Server error: accept tcp {}: {}", addr_, errorText(ec));
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  acceptDelay_ = std::chrono::milliseconds(0);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<Session>(std::move(socket), *this)->Start();
  doAccept();
}

template <class Pred>
bool HttpServer::waitLocked(std::unique_lock<std::mutex>& lock, const util::Context& ctx, Pred pred) const {
  while (!pred()) {
    if (ctx.Err()) return false;
    const auto until = ctx.Deadline().value_or(util::Context::Clock::now() + std::chrono::hours(1));
    cv_.wait_until(lock, ctx.Token(), until, pred);
  }
  return true;
}

std::optional<util::Error> HttpServer::Shutdown(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!started_) return std::nullopt;
  if (!waitLocked(lock, ctx, [&] { return listenDone_; })) return ctx.Err();
  if (!shutdownPosted_ && !loopEnded_) {
    shutdownPosted_ = true;
    net::post(ioc_, [this] { beginShutdown(); });
  }
  if (!waitLocked(lock, ctx, [&] { return loopEnded_ || (acceptorClosed_ && sessions_.empty()); })) {
    return ctx.Err();
  }
  return std::nullopt;
}

void HttpServer::stopAccepting() {
  shuttingDown_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
}

void HttpServer::beginShutdown() {
  stopAccepting();
  std::lock_guard lock(mu_);
  acceptorClosed_ = true;
  for (Session* s : sessions_) s->CloseIfIdle();
  cv_.notify_all();
}

void HttpServer::closeAll() {
  stopAccepting();
  std::lock_guard lock(mu_);
  for (Session* s : sessions_) s->Close();
}

void HttpServer::addSession(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.insert(s);
}

void HttpServer::removeSession(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  if (sessions_.empty()) cv_.notify_all();
}

void HttpServer::runTask(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    {
      auto run = std::move(fn);
      run(teardown_.get_token());
    }
    std::lock_guard lock(mu_);
    --tasks_;
    cv_.notify_all();
  }).detach();
}

const std::string& HttpServer::date() {
  const std::time_t now = std::time(nullptr);
  if (now != dateSecond_) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    date_ = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    dateSecond_ = now;
  }
  return date_;
}

}  // namespace orvane::api
