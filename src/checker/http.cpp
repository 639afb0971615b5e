#include "checker/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "checker/local_error.hpp"
#include "util/text.hpp"

namespace orvane::checker {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Idle transfers (each holding at most one open connection) kept between cycles.
constexpr std::size_t kMaxIdle = 2;

// What the callbacks of one exchange saw.
struct Exchange {
  std::optional<Clock::time_point> requestSent;
  std::optional<Clock::time_point> headersDone;
  long status = 0;
  int socketErrno = 0;  // why the last socket could not be made, 0 when none failed
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      for (std::size_t i = sp + 1; i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
    }
    ex->status = code;
  } else if ((line == "\r\n" || line == "\n") && !ex->headersDone) {
    // An interim 1xx response is followed by the real one (101 is final).
    bool interim = ex->status >= 100 && ex->status < 200 && ex->status != 101;
    if (!interim) ex->headersDone = Clock::now();
  }
  return size * n;
}

// The body is never read: the first body byte ends the transfer (and curl then
// closes that connection rather than pooling it half-read).
size_t onBody(char*, size_t, size_t, void*) { return 0; }

int onPrereq(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->requestSent = Clock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* a) {
  const curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd == CURL_SOCKET_BAD) static_cast<Exchange*>(user)->socketErrno = errno;
  return fd;
}

// Whether a transfer that ended with `text` as curl's message failed for want of our
// own descriptors or tasks rather than on the network. curl's result codes say nothing
// of who caused them: it reports "out of memory" for a peer's oversized header line
// too, so only what this process saw itself counts.
bool localFailure(const Exchange& ex, std::string_view text) {
  if (LocalResourceErrno(ex.socketErrno)) return true;
  // The threaded resolver could not start its task.
  return text.find("thread failed to start") != std::string_view::npos;
}

// The check of a probe URL before any traffic: it must parse and be http or https.
std::optional<util::Error> checkURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return util::Error("out of memory", util::ErrorKind::LocalResource);
  std::optional<util::Error> err;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    err = util::Error("parse " + util::Quote(url) + ": " + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    if (s != "http" && s != "https") err = util::Error("unsupported protocol scheme " + util::Quote(s));
  }
  curl_url_cleanup(u);
  return err;
}

}  // namespace

// One easy handle in its own multi handle; the multi's connection cache keeps the
// connection open between exchanges. Used by one exchange at a time.
class HTTPTransfer {
 public:
  HTTPTransfer() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~HTTPTransfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
  }
  HTTPTransfer(const HTTPTransfer&) = delete;
  HTTPTransfer& operator=(const HTTPTransfer&) = delete;

  bool Ok() const { return multi_ && easy_; }
  CURLM* Multi() const { return multi_; }
  CURL* Easy() const { return easy_; }

 private:
  CURLM* multi_;
  CURL* easy_;
};

class HTTPClient {
 public:
  explicit HTTPClient(Duration timeout) : timeout_(timeout) {
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Duration Timeout() const { return timeout_; }

  // An idle transfer from the pool, or a new one; null when curl cannot make one.
  std::unique_ptr<HTTPTransfer> Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto t = std::move(idle_.back());
        idle_.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<HTTPTransfer>();
    if (!t->Ok()) return nullptr;
    return t;
  }

  void Release(std::unique_ptr<HTTPTransfer> t) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(t));
  }

 private:
  const Duration timeout_;
  // Guards idle_.
  std::mutex mu_;
  std::vector<std::unique_ptr<HTTPTransfer>> idle_;
};

HTTPChecker::HTTPChecker(std::string url, Duration timeout)
    : url_(std::move(url)), client_(std::make_unique<HTTPClient>(timeout)), urlError_(checkURL(url_)) {}

HTTPChecker::~HTTPChecker() = default;

std::unique_ptr<HTTPChecker> NewHTTPChecker(std::string url, Duration timeout) {
  return std::make_unique<HTTPChecker>(std::move(url), timeout);
}

// One request on a pooled transfer, driven through curl's socket interface: curl says
// which of its sockets to wait on and when it next needs the time, and the loop hands
// it their events.
class HTTPProbe final : public Probe {
 public:
  HTTPProbe(const HTTPChecker& checker, HTTPResult& out)
      : client_(*checker.client_), url_(checker.url_), out_(out) {
    out_ = HTTPResult{};
    out_.URL = url_;
    // A check that could not be made for want of memory is made again.
    auto urlError = checker.urlError_ && checker.urlError_->Is(util::ErrorKind::LocalResource) ? checkURL(url_)
                                                                                             : checker.urlError_;
    if (urlError) {
      out_.Error = std::move(urlError);
      finished_ = true;
      return;
    }
    transfer_ = client_.Acquire();
    if (!transfer_) {
      // curl reports no cause: only memory, or descriptors for its wake-up pair, can be short.
      out_.Error = util::Error("cannot create an HTTP transfer", util::ErrorKind::LocalResource);
      finished_ = true;
      return;
    }
    CURL* easy = transfer_->Easy();
    const auto t = client_.Timeout();
    curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // Covers name resolution, TCP connect and the TLS handshake together.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex_);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex_);
    CURLM* multi = transfer_->Multi();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimerSet);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~HTTPProbe() override {
    if (transfer_) finish();
  }

  void Start() override {
    start_ = Clock::now();
    curl_multi_add_handle(transfer_->Multi(), transfer_->Easy());
    added_ = true;
    if (timerAt_ && *timerAt_ <= Clock::now()) OnTimer(Clock::now());
  }

  void Watch(std::vector<pollfd>& fds) const override {
    for (const auto& [fd, what] : sockets_) {
      short events = 0;
      if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
      if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
      if (events) fds.push_back({fd, events, 0});
    }
  }

  std::optional<Clock::time_point> Deadline() const override {
    std::optional<Clock::time_point> at = timerAt_;
    if (ex_.requestSent) {
      const auto headerDeadline = *ex_.requestSent + client_.Timeout();
      if (!at || headerDeadline < *at) at = headerDeadline;
    }
    return at;
  }

  void OnReady(int fd, short revents) override {
    int mask = 0;
    if (revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
    if (revents & POLLOUT) mask |= CURL_CSELECT_OUT;
    if (revents & POLLERR) mask |= CURL_CSELECT_ERR;
    act(fd, mask);
  }

  void OnTimer(Clock::time_point now) override {
    if (timerAt_ && *timerAt_ <= now) {
      timerAt_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
      if (finished_) return;
    }
    if (ex_.requestSent && Clock::now() >= *ex_.requestSent + client_.Timeout()) {
      failure_ = util::Error("timeout awaiting response headers");
      finish();
    }
  }

  bool Done() const override { return finished_; }

  void Cancel(const util::Error& why) override {
    if (finished_) return;
    failure_ = why;
    finish();
  }

 private:
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    if (auto* self = static_cast<HTTPProbe*>(user)) {
      if (what == CURL_POLL_REMOVE) {
        std::erase_if(self->sockets_, [fd](const auto& s) { return s.first == fd; });
      } else {
        auto it = std::find_if(self->sockets_.begin(), self->sockets_.end(), [fd](const auto& s) { return s.first == fd; });
        if (it == self->sockets_.end()) {
          self->sockets_.emplace_back(fd, what);
        } else {
          it->second = what;
        }
      }
    }
    return 0;
  }

  static int onTimerSet(CURLM*, long ms, void* user) {
    if (auto* self = static_cast<HTTPProbe*>(user)) {
      if (ms < 0) {
        self->timerAt_.reset();
      } else {
        self->timerAt_ = Clock::now() + std::chrono::milliseconds(ms);
      }
    }
    return 0;
  }

  void act(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(transfer_->Multi(), fd, mask, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(transfer_->Multi(), &left)) {
      if (msg->msg == CURLMSG_DONE) curlDone_ = msg->data.result;
    }
    if (ex_.headersDone || curlDone_) finish();
  }

  void finish() {
    finished_ = true;
    CURLM* multi = transfer_->Multi();
    CURL* easy = transfer_->Easy();
    // Removing a transfer that has not finished closes its connection.
    if (added_) curl_multi_remove_handle(multi, easy);
    added_ = false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    const auto end = Clock::now();

    if (ex_.headersDone) {
      out_.TTFB = out_.Total = std::chrono::duration_cast<Duration>(*ex_.headersDone - *start_);
      out_.Status = ex_.status;
      out_.Success = ex_.status >= 200 && ex_.status <= 399;
    } else {
      if (!failure_) {
        std::string text = errbuf_[0] ? errbuf_ : curl_easy_strerror(curlDone_.value_or(CURLE_GOT_NOTHING));
        const bool local = localFailure(ex_, text);
        failure_ = util::Error(std::move(text), local ? util::ErrorKind::LocalResource : util::ErrorKind::Other);
      }
      out_.Total = std::chrono::duration_cast<Duration>(end - start_.value_or(end));
      out_.Error = util::Error::Wrap("Get " + util::Quote(url_) + ": " + failure_->Message(), *failure_);
    }
    client_.Release(std::move(transfer_));
  }

  HTTPClient& client_;
  const std::string& url_;
  HTTPResult& out_;
  std::unique_ptr<HTTPTransfer> transfer_;
  Exchange ex_;
  char errbuf_[CURL_ERROR_SIZE] = "";
  std::vector<std::pair<curl_socket_t, int>> sockets_;  // what curl waits for on each
  std::optional<Clock::time_point> timerAt_;
  std::optional<Clock::time_point> start_;
  std::optional<util::Error> failure_;
  std::optional<CURLcode> curlDone_;
  bool added_ = false;
  bool finished_ = false;
};

std::unique_ptr<Probe> HTTPChecker::NewProbe(HTTPResult& out) const { return std::make_unique<HTTPProbe>(*this, out); }

HTTPResult HTTPChecker::Run(const util::Context& ctx) const { return RunAlone<HTTPResult>(ctx, *this); }

}  // namespace orvane::checker
