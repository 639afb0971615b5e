#pragma once
// For the HTTP interface's component tests: the server over every component it
// reads, libcurl for ordinary requests, a raw socket for anything a normal client
// will not send, and an event-stream reader that decodes chunks and frames. Every
// wait is bounded.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "api/server.hpp"
#include "support/wait.hpp"
#include "unit/quality/helpers.hpp"

namespace orvane::testing {

using namespace std::chrono_literals;

// Every component the server reads, wired as the program wires them, and the server.
struct ApiStack {
  explicit ApiStack(quality::Checkers checkers = {}, std::string addr = "127.0.0.1:0", bool start = true,
                    api::ServerLimits limits = {})
      : mgr(cfg.Path()),
        aggregator(&mgr),
        scheduler(checkers, &mgr),
        history(100),
        scores(100, std::filesystem::path(cfg.Path()).parent_path().string()) {
    scheduler.OnChange([this](quality::CheckResult r) { aggregator.Update(r.Ping, r.DNS, r.HTTP); });
    server = api::NewServer(std::move(addr), &aggregator, &scheduler, &history, &mgr, &scores, limits);
    if (start) Start();
  }
  void Start() {
    server->Start();
    port = server->Port();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  TempConfigFile cfg;
  config::Manager mgr;
  quality::QualityAggregator aggregator;
  quality::Scheduler scheduler;
  commands::CommandHistory history;
  orvane::history::ScoreHistory scores;
  std::unique_ptr<api::Server> server;  // last: stopped before what it serves
  std::uint16_t port = 0;
};

// Header names compare without regard to case.
struct LessNoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return boost::beast::iless()(a, b);
  }
};
using Headers = std::map<std::string, std::string, LessNoCase>;

struct Reply {
  int status = 0;
  std::string version;  // "HTTP/1.1"
  Headers headers;
  std::string body;

  // The header's value; empty when it is absent.
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// ---- libcurl ---------------------------------------------------------------------

class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // One request on this handle (which keeps its connection between requests).
  Reply Fetch(const std::string& method, const std::string& url, const std::string& body = "",
              const std::vector<std::string>& extraHeaders = {}) {
    Reply r;
    std::string statusLine;
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "HEAD") curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
    if (!body.empty() || method == "PUT" || method == "POST") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : extraHeaders) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Curl::onBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    struct HeaderSink {
      Reply* r;
    } sink{&r};
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
      auto* s = static_cast<HeaderSink*>(ud);
      std::string_view line(p, size * n);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.starts_with("HTTP/")) {
        s->r->headers.clear();  // a 100 Continue comes first
        s->r->version = std::string(line.substr(0, line.find(' ')));
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        s->r->headers[std::string(line.substr(0, colon))] = std::string(value);
      }
      return size * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &sink);
    const CURLcode rc = curl_easy_perform(h_);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    r.status = static_cast<int>(status);
    return r;
  }

  // Connections opened by the last request (0 when it reused one).
  long NewConnections() {
    long n = 0;
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &n);
    return n;
  }

 private:
  static size_t onBody(char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  }
  CURL* h_;
};

// ---- raw sockets -----------------------------------------------------------------

class RawConn {
 public:
  // Connects to `ip` (IPv4 or IPv6 text) and `port`; Ok() is false when that fails.
  // `rcvbuf` > 0 shrinks the receive buffer first (a client that reads slowly).
  RawConn(const std::string& ip, std::uint16_t port, int rcvbuf = 0) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    }
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  explicit RawConn(std::uint16_t port, int rcvbuf = 0) : RawConn("127.0.0.1", port, rcvbuf) {}
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what arrives within `bound` to Data(); false on end of stream or error.
  // Waits for at most `bound` for the first bytes.
  bool ReadSome(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) return true;
    char buf[16384];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    data_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until the peer closes; false when it has not closed after `bound`.
  bool ReadToEnd(std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ReadSome(left);
    }
    return true;
  }
  // Reads until Data() contains `text`; false after `bound` or at the end of stream.
  bool ReadUntil(std::string_view text, std::chrono::milliseconds bound = 10s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (data_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return false;
      ReadSome(left);
    }
    return true;
  }
  bool AtEnd() const { return eof_; }
  std::string& Data() { return data_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string data_;
};

// Splits the replies in `data`, bodies by Content-Length (none for `headOnly`).
inline std::vector<Reply> ParseReplies(std::string_view data, bool headOnly = false) {
  std::vector<Reply> out;
  while (!data.empty()) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string_view head = data.substr(0, end);
    data.remove_prefix(end + 4);
    Reply r;
    const auto firstEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, firstEnd);
    r.version = std::string(statusLine.substr(0, statusLine.find(' ')));
    r.status = std::stoi(std::string(statusLine.substr(statusLine.find(' ') + 1, 3)));
    head = firstEnd == std::string_view::npos ? std::string_view() : head.substr(firstEnd + 2);
    while (!head.empty()) {
      const auto lineEnd = head.find("\r\n");
      const std::string_view line = head.substr(0, lineEnd);
      head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[std::string(line.substr(0, colon))] = std::string(value);
    }
    if (r.status != 100 && !headOnly && r.headers.contains("Content-Length")) {
      const auto n = std::stoul(r.headers["Content-Length"]);
      r.body = std::string(data.substr(0, n));
      data.remove_prefix(std::min<std::size_t>(n, data.size()));
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- event stream ----------------------------------------------------------------

struct Frame {
  std::int64_t id = 0;
  std::string event;
  std::string data;
  std::string text;  // the frame as sent
};

class StreamReader {
 public:
  explicit StreamReader(std::uint16_t port, std::string extraHeaders = "", std::string version = "HTTP/1.1",
                        int rcvbuf = 0, std::string host = "127.0.0.1")
      : conn_(port, rcvbuf) {
    conn_.Send("GET /api/stream " + version + "\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n");
  }

  RawConn& Conn() { return conn_; }
  // Sizes of the chunks decoded so far.
  const std::vector<std::size_t>& ChunkSizes() const { return chunkSizes_; }

  // The reply's head; empty status when it did not come within `bound`.
  Reply Head(std::chrono::milliseconds bound = 10s) {
    if (!conn_.ReadUntil("\r\n\r\n", bound)) return {};
    const auto end = conn_.Data().find("\r\n\r\n");
    auto replies = ParseReplies(conn_.Data().substr(0, end + 4), true);
    conn_.Data().erase(0, end + 4);
    head_ = replies.at(0);
    chunked_ = head_.Header("Transfer-Encoding") == "chunked";
    return head_;
  }

  // The next frame; none when it did not come within `bound`.
  std::optional<Frame> Next(std::chrono::milliseconds bound = 10s) {
    if (head_.status == 0 && Head(bound).status == 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + bound;
    while (true) {
      decode();
      if (auto f = take()) return f;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || conn_.AtEnd()) return std::nullopt;
      conn_.ReadSome(left);
    }
  }

 private:
  // Moves complete chunks (or, without chunking, all bytes) from the socket's data
  // into body_.
  void decode() {
    std::string& in = conn_.Data();
    if (!chunked_) {
      body_ += in;
      in.clear();
      return;
    }
    while (true) {
      const auto lineEnd = in.find("\r\n");
      if (lineEnd == std::string::npos) return;
      const std::size_t size = std::stoul(in.substr(0, lineEnd), nullptr, 16);
      if (in.size() < lineEnd + 2 + size + 2) return;
      if (in.compare(lineEnd + 2 + size, 2, "\r\n") != 0) throw std::runtime_error("bad chunk");
      body_ += in.substr(lineEnd + 2, size);
      chunkSizes_.push_back(size);
      in.erase(0, lineEnd + 2 + size + 2);
    }
  }

  std::optional<Frame> take() {
    const auto end = body_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    Frame f;
    f.text = body_.substr(0, end + 2);
    body_.erase(0, end + 2);
    std::string_view rest = f.text;
    while (!rest.empty() && rest != "\n") {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (line.starts_with("id: ")) f.id = std::stoll(std::string(line.substr(4)));
      if (line.starts_with("event: ")) f.event = std::string(line.substr(7));
      if (line.starts_with("data: ")) f.data = std::string(line.substr(6));
    }
    return f;
  }

  RawConn conn_;
  Reply head_;
  bool chunked_ = false;
  std::string body_;
  std::vector<std::size_t> chunkSizes_;
};

}  // namespace orvane::testing
