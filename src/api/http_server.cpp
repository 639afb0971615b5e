#include "api/http_server.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "api/address.hpp"
#include "api/http_session.hpp"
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

namespace {

ServerLimits withCap(ServerLimits limits) {
  if (limits.maxConnections == 0) {
    rlimit lim{};
    const std::uint64_t openFiles = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    limits.maxConnections = ConnectionCap(openFiles);
  }
  return limits;
}

}  // namespace

HttpServer::HttpServer(std::string addr, Components components, std::shared_ptr<StreamHub> hub, ServerLimits limits)
    : addr_(std::move(addr)), state_(components, std::move(hub), withCap(limits)) {}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    work_.reset();
    state_.Ioc().stop();
    thread_.join();
  }
  // With the loop stopped, its sessions may be touched from here. Closing them takes
  // their queues out of the hub, which outlives this server, and cancels the jobs
  // that the pools still hold or run.
  stopAccepting();
  state_.CloseAll();
  state_.StopPools();
}

std::optional<util::Error> HttpServer::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_) return std::nullopt;
    started_ = true;
  }
  try {
    thread_ = std::thread([this] { serve(); });
  } catch (const std::system_error& e) {
    util::Error err(fmt::format("cannot start the server thread: {}", e.what()));
    util::Logf("[api] Server error: {}", err.Message());
    listenEnded(0, err);
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return listenDone_; });
  return listenError_;
}

unsigned short HttpServer::Port() const {
  std::unique_lock lock(mu_);
  if (!started_) return 0;
  cv_.wait(lock, [&] { return listenDone_; });
  return port_;
}

void HttpServer::listenEnded(unsigned short port, std::optional<util::Error> err) {
  // Without a listener no loop runs, so nothing is left for a shutdown to wait for.
  if (port == 0) state_.BeginShutdown();
  {
    std::lock_guard lock(mu_);
    listenDone_ = true;
    port_ = port;
    listenError_ = std::move(err);
  }
  cv_.notify_all();
}

namespace {

// Where a browser finds the server: the bound address, and for every interface the
// local name to open as well.
std::string listeningOn(const net::ip::tcp::endpoint& ep) {
  const auto port = ep.port();
  if (ep.address().is_unspecified()) {
    return fmt::format("http://0.0.0.0:{}/ (every interface; open http://localhost:{}/)", port, port);
  }
  if (ep.address().is_v6()) return fmt::format("http://[{}]:{}/", ep.address().to_string(), port);
  return fmt::format("http://{}:{}/", ep.address().to_string(), port);
}

}  // namespace

void HttpServer::serve() {
  if (auto err = listen()) {
    util::Logf("[api] Server error: {}", err->Message());
    listenEnded(0, std::move(err));
    return;
  }
  error_code ec;
  const auto local = acceptor_.local_endpoint(ec);
  util::Logf("[api] Listening on {}", listeningOn(local));
  listenEnded(local.port());
  doAccept();
  state_.Ioc().run();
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
    tcp::resolver resolver(state_.Ioc());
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
      if (ec == net::error::address_in_use) {
        return util::Error(fmt::format("listen tcp {}: bind: {} (another instance may be running)", addr_,
                                       errorText(ec)));
      }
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
  acceptor_.async_accept(state_.Ioc(), [this](const error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::onAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (state_.ShuttingDown() || !acceptor_.is_open()) return;
    if (temporaryAcceptError(ec)) {
      acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(acceptDelay_ * 2, std::chrono::milliseconds(1000));
      util::Logf("[api] Accept error: accept: {}; retrying in {}", errorText(ec),
                 util::FormatDuration(acceptDelay_));
      doAcceptRetry();
      return;
    }
    util::Logf("[api] Server error: accept tcp {}: {}", addr_, errorText(ec));
    error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  // Accepted just before the stop: not served.
  if (state_.ShuttingDown()) return;
  acceptDelay_ = std::chrono::milliseconds(0);
  error_code ignored;
  if (state_.OpenConnections() >= state_.Limits().maxConnections && !makeRoom()) {
    socket.close(ignored);
    doAccept();
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  std::make_shared<HttpSession>(std::move(socket), state_)->Start();
  doAccept();
}

bool HttpServer::makeRoom() {
  if (HttpSession* oldest = state_.OldestWaiting()) {
    oldest->Close();
    return true;
  }
  // One line a minute at most: a flood of refusals must not flood the log too.
  const auto now = std::chrono::steady_clock::now();
  if (!lastRefusalLog_ || now - *lastRefusalLog_ >= std::chrono::minutes(1)) {
    lastRefusalLog_ = now;
    util::Logf("[api] {} connections open, all busy: refusing new connections", state_.OpenConnections());
  }
  return false;
}

void HttpServer::doAcceptRetry() {
  acceptRetry_.expires_after(acceptDelay_);
  acceptRetry_.async_wait([this](const error_code& ec) { onAcceptRetry(ec); });
}

void HttpServer::onAcceptRetry(const error_code& ec) {
  if (ec) return;
  if (state_.ShuttingDown()) return;
  doAccept();
}

std::optional<util::Error> HttpServer::Shutdown(const util::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return std::nullopt;
    if (!shutdownPosted_) {
      shutdownPosted_ = true;
      net::post(state_.Ioc(), [this] { beginShutdown(); });
    }
  }
  return state_.WaitDrained(ctx);
}

void HttpServer::stopAccepting() {
  error_code ignored;
  acceptor_.close(ignored);
  acceptRetry_.cancel();
}

void HttpServer::beginShutdown() {
  stopAccepting();
  state_.BeginShutdown();
}

}  // namespace orvane::api
