// The HTTP checker against a scripted HTTP server and nginx on loopback, in a
// private namespace.

#include "checker/http.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/cancel.hpp"
#include "support/http_fixture.hpp"
#include "support/netns.hpp"
#include "support/real_peers.hpp"

namespace orvane::checker {
namespace {

using namespace std::chrono_literals;
using orvane::testing::HttpFixture;
using Clock = std::chrono::steady_clock;

TEST(HTTPChecker, StatusesAndSuccess) {
  ORVANE_REQUIRE_NETNS();
  struct Case {
    int status;
    bool success;
  };
  const Case cases[] = {{204, true}, {200, true}, {301, true}, {399, true}, {404, false}, {503, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    HttpFixture server(c.status);
    HTTPChecker checker(server.URL(), 3s);
    HTTPResult r = checker.Run(util::Context::Background());
    EXPECT_FALSE(r.Error) << r.Error->Message();
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Success, c.success);
    EXPECT_GT(r.TTFB, Duration{0});
    EXPECT_EQ(r.TTFB, r.Total);
    EXPECT_EQ(r.URL, server.URL());
    EXPECT_EQ(server.Requests(), 1);  // a redirect is not followed
  }
}

TEST(HTTPChecker, TimeToFirstByteFollowsTheServerDelay) {
  ORVANE_REQUIRE_NETNS();
  HttpFixture server(204, 80ms);
  const auto start = Clock::now();
  HTTPResult r = HTTPChecker(server.URL(), 3s).Run(util::Context::Background());
  EXPECT_TRUE(r.Success);
  EXPECT_GE(r.TTFB, 80ms);  // a busy machine can make an answer late, never early
  EXPECT_LE(r.TTFB, Clock::now() - start);
}

// Connections stay open between runs; one whose body was left unread is not reused,
// and the next run still gets a clean answer.
TEST(HTTPChecker, ConnectionsAreReusedOnlyWhenClean) {
  ORVANE_REQUIRE_NETNS();
  HttpFixture server(204);
  HTTPChecker checker(server.URL(), 3s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(checker.Run(util::Context::Background()).Success);
  EXPECT_EQ(server.Requests(), 3);
  EXPECT_EQ(server.Connections(), 1);

  server.Set(200);  // answers carry a body from now on
  for (int i = 0; i < 2; ++i) {
    HTTPResult r = checker.Run(util::Context::Background());
    EXPECT_EQ(r.Status, 200);
    EXPECT_TRUE(r.Success);
  }
  server.Set(204);
  HTTPResult r = checker.Run(util::Context::Background());
  EXPECT_EQ(r.Status, 204);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(server.Requests(), 6);
  EXPECT_EQ(server.Connections(), 3);  // the two half-read ones were closed
}

TEST(HTTPChecker, UnreachableHost) {
  ORVANE_REQUIRE_NETNS();
  orvane::testing::RefusingPort refusing(SOCK_STREAM);
  const std::string url = "http://" + refusing.Address() + "/";
  const auto start = Clock::now();
  HTTPResult r = HTTPChecker(url, 3s).Run(util::Context::Background());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message().rfind("Get \"" + url + "\": ", 0), 0u) << r.Error->Message();
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.TTFB, Duration{0});
  EXPECT_GT(r.Total, Duration{0});
  EXPECT_LE(r.Total, Clock::now() - start);
  EXPECT_FALSE(r.Success);
}

// A peer's reply that curl cannot take (a header line beyond its limit, which curl
// reports as "out of memory") is the network's failure: scored, never taken for a
// shortage of this process, which would keep the last report standing.
TEST(HTTPChecker, APeersOversizedHeaderIsAnOrdinaryFailure) {
  ORVANE_REQUIRE_NETNS();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::jthread peer([listener] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    (void)::recv(fd, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(200 * 1024, 'a') + "\r\n\r\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  const HTTPResult r = HTTPChecker(url, 3s).Run(util::Context::Background());
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  ASSERT_TRUE(r.Error);
  EXPECT_FALSE(r.Error->Is(util::ErrorKind::LocalResource)) << r.Error->Message();
  EXPECT_FALSE(r.Success);
}

TEST(HTTPChecker, UnusableURLsFailBeforeAnyTraffic) {
  ORVANE_REQUIRE_NETNS();
  const char* urls[] = {"http://[::1", "", "not a url", "ftp://127.0.0.1/", "file:///etc/passwd", "http://"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    HTTPResult r = HTTPChecker(url, 3s).Run(util::Context::Background());
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Total, Duration{0});
    EXPECT_EQ(r.TTFB, Duration{0});
    EXPECT_EQ(r.Status, 0);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.URL, url);
  }
}

TEST(HTTPChecker, ResponseHeadersMustComeWithinTheTimeout) {
  ORVANE_REQUIRE_NETNS();
  HttpFixture server(0);  // reads the request, never answers
  const auto start = Clock::now();
  HTTPResult r = HTTPChecker(server.URL(), 300ms).Run(util::Context::Background());
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message(), "Get \"" + server.URL() + "\": timeout awaiting response headers");
  EXPECT_GE(r.Total, 300ms);
  EXPECT_LE(r.Total, Clock::now() - start);
  EXPECT_EQ(r.Status, 0);
}

TEST(HTTPChecker, Nginx) {
  ORVANE_REQUIRE_NETNS();
  std::string why;
  auto nginx = orvane::testing::RealPeer::Nginx(&why);
  if (!nginx) ORVANE_SKIP() << why;
  HTTPChecker checker("http://127.0.0.1:" + std::to_string(nginx->Port()) + "/generate_204", 3s);
  for (int i = 0; i < 2; ++i) {
    HTTPResult r = checker.Run(util::Context::Background());
    EXPECT_FALSE(r.Error) << r.Error->Message();
    EXPECT_EQ(r.Status, 204);
    EXPECT_TRUE(r.Success);
  }
}

// The server's certificate is checked against the system's roots: a self-signed one
// is refused before any request is sent.
TEST(HTTPChecker, UntrustedCertificateIsRefused) {
  ORVANE_REQUIRE_NETNS();
  std::string why;
  auto nginx = orvane::testing::RealPeer::Nginx(&why, orvane::testing::RealPeer::Tls::SelfSigned);
  if (!nginx) ORVANE_SKIP() << why;
  HTTPResult r = HTTPChecker("https://127.0.0.1:" + std::to_string(nginx->Port()) + "/generate_204", 3s)
                     .Run(util::Context::Background());
  ASSERT_TRUE(r.Error);
  EXPECT_NE(r.Error->Message().find("certificate"), std::string::npos) << r.Error->Message();
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(r.Success);
}

// A peer that accepts the connection but never completes the TLS handshake is given
// up on after the timeout, and the error says it was the timeout that ended it.
TEST(HTTPChecker, StalledTlsHandshakeIsBounded) {
  ORVANE_REQUIRE_NETNS();
  HttpFixture silent(0);  // reads, never writes
  HTTPResult r =
      HTTPChecker("https://127.0.0.1:" + std::to_string(silent.Port()) + "/", 300ms).Run(util::Context::Background());
  ASSERT_TRUE(r.Error);
  EXPECT_NE(r.Error->Message().find("timeout"), std::string::npos) << r.Error->Message();
  EXPECT_GE(r.Total, 300ms);
  EXPECT_EQ(r.Status, 0);
}

}  // namespace
}  // namespace orvane::checker
