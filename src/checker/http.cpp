#include "checker/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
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
  if (u == nullptr) return util::Error("out of memory");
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
    : url_(std::move(url)), client_(std::make_unique<HTTPClient>(timeout)) {}

HTTPChecker::~HTTPChecker() = default;

std::unique_ptr<HTTPChecker> NewHTTPChecker(std::string url, Duration timeout) {
  return std::make_unique<HTTPChecker>(std::move(url), timeout);
}

HTTPResult HTTPChecker::Run(const util::Context& ctx) const {
  HTTPResult result;
  result.URL = url_;
  if (auto err = checkURL(url_)) {
    result.Error = std::move(err);
    return result;
  }
  auto transfer = client_->Acquire();
  if (!transfer) {
    // curl reports no cause: only memory, or descriptors for its wake-up pair, can be short.
    result.Error = util::Error("cannot create an HTTP transfer", util::ErrorKind::LocalResource);
    return result;
  }
  CURL* easy = transfer->Easy();
  CURLM* multi = transfer->Multi();
  const auto t = client_->Timeout();

  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = "";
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
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);

  std::optional<util::Error> failure;
  std::optional<CURLcode> finished;
  const auto start = Clock::now();
  curl_multi_add_handle(multi, easy);
  {
    std::stop_callback wake(ctx.Token(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (auto err = ctx.Err()) {
        failure = std::move(err);
        break;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finished = msg->data.result;
      }
      if (ex.headersDone || finished) break;

      auto now = Clock::now();
      auto limit = now + 1s;
      if (ex.requestSent) {
        auto headerDeadline = *ex.requestSent + t;
        if (now >= headerDeadline) {
          failure = util::Error("timeout awaiting response headers");
          break;
        }
        limit = std::min(limit, headerDeadline);
      }
      if (auto dl = ctx.Deadline()) limit = std::min(limit, *dl);
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(ms, 0, 1000)), nullptr);
    }
  }
  // Removing a transfer that has not finished closes its connection.
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  const auto end = Clock::now();

  if (ex.headersDone) {
    result.TTFB = result.Total = std::chrono::duration_cast<Duration>(*ex.headersDone - start);
    result.Status = ex.status;
    result.Success = ex.status >= 200 && ex.status <= 399;
  } else {
    if (!failure) {
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(finished.value_or(CURLE_GOT_NOTHING));
      const bool local = localFailure(ex, text);
      failure = util::Error(std::move(text), local ? util::ErrorKind::LocalResource : util::ErrorKind::Other);
    }
    result.Total = std::chrono::duration_cast<Duration>(end - start);
    result.Error = util::Error::Wrap("Get " + util::Quote(url_) + ": " + failure->Message(), *failure);
  }
  client_->Release(std::move(transfer));
  return result;
}

}  // namespace orvane::checker
