// The HTTP interface alone, for whole-process benchmarks: a Server over an aggregator
// that holds one typical report, on the address given (default 127.0.0.1:0). Prints
// the bound port on standard output, then serves until standard input closes.
//
//   tests/support/netns-run build/bench/api_serve [ADDR]   (bench/api_wrk.sh runs it)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/server.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  using namespace orvane;
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";

  quality::QualityAggregator aggregator(nullptr);
  checker::PingResult ping;
  ping.Latency = ping.AvgRTT = 23456789ns;
  ping.Jitter = 1234567ns;
  ping.MinRTT = 21ms;
  ping.MaxRTT = 26ms;
  ping.Sent = ping.Received = 4;
  checker::DNSResult dns{12345678ns, "127.0.0.1:53", "example.test", true, std::nullopt};
  checker::HTTPResult http{81234567ns, 81234567ns, 204, true, "http://127.0.0.1/generate_204", std::nullopt};
  aggregator.Update(ping, dns, http);

  quality::Scheduler scheduler(quality::Checkers{}, nullptr);
  auto server = api::NewServer(addr, &aggregator, &scheduler, nullptr, nullptr, nullptr);
  server->Start();
  const unsigned port = server->Port();
  if (port == 0) return 1;
  std::printf("%u\n", port);
  std::fflush(stdout);

  char c;
  while (read(0, &c, 1) > 0) {
  }
  server->Shutdown(util::Context::Background().WithTimeout(1s));
  return 0;
}
