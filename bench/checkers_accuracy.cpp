// Helper of checkers_accuracy.sh: plays a loopback peer with an injected delay, or runs
// one checker many times against it and prints what it measured. Run it only inside
// tests/support/netns-run.
//
//   checkers_accuracy serve icmp|dns|http DELAY_MS   prints "PORT <n>", runs until SIGTERM
//   checkers_accuracy run ping HOST N                 one echo per run
//   checkers_accuracy run dns SERVER N                SERVER is 127.0.0.1:PORT
//   checkers_accuracy run http URL N                  one pooled client, as in the program
//
// "run" prints one line per run with the measured time in nanoseconds.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "checker/dns.hpp"
#include "checker/http.hpp"
#include "checker/ping.hpp"
#include "support/dns_responder.hpp"
#include "support/http_fixture.hpp"
#include "support/icmp_responder.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvane;

int usage() {
  std::fprintf(stderr,
               "usage: checkers_accuracy serve icmp|dns|http DELAY_MS\n"
               "       checkers_accuracy run ping|dns|http TARGET N\n");
  return 2;
}

int serve(const std::string& kind, double delayMs) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any fixture thread starts

  const auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(delayMs * 1e6));
  std::unique_ptr<testing::IcmpResponder> icmp;
  std::unique_ptr<testing::DnsResponder> dns;
  std::unique_ptr<testing::HttpFixture> http;
  int port = 0;
  if (kind == "icmp") {
    std::string why;
    icmp = testing::IcmpResponder::Start([delay](std::uint16_t) { return testing::EchoPlan{.delay = delay}; }, &why);
    if (!icmp) {
      std::fprintf(stderr, "icmp responder: %s\n", why.c_str());
      return 1;
    }
  } else if (kind == "dns") {
    dns = std::make_unique<testing::DnsResponder>(testing::DnsMode::Answer, delay);
    port = dns->Port();
  } else if (kind == "http") {
    http = std::make_unique<testing::HttpFixture>(204, delay);
    port = http->Port();
  } else {
    return usage();
  }
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  return 0;
}

int run(const std::string& kind, const std::string& target, int n) {
  auto ctx = util::Context::Background();
  if (kind == "ping") {
    checker::PingChecker p(target, 1, 0ms, 1s);
    for (int i = 0; i < n; ++i) {
      auto r = p.Run(ctx);
      if (r.Received == 1) std::printf("%lld\n", static_cast<long long>(r.Latency.count()));
    }
  } else if (kind == "dns") {
    checker::DNSChecker d("example.test", target);
    for (int i = 0; i < n; ++i) {
      auto r = d.Run(ctx);
      if (r.Success) std::printf("%lld\n", static_cast<long long>(r.ResolveTime.count()));
    }
  } else if (kind == "http") {
    checker::HTTPChecker h(target, 3s);
    for (int i = 0; i < n; ++i) {
      auto r = h.Run(ctx);
      if (r.Success) std::printf("%lld\n", static_cast<long long>(r.TTFB.count()));
    }
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  if (mode == "serve" && argc == 4) return serve(argv[2], std::atof(argv[3]));
  if (mode == "run" && argc == 5) return run(argv[2], argv[3], std::atoi(argv[4]));
  return usage();
}
