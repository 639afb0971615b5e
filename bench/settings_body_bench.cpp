// Reading a settings body (PUT /api/config) of many keys the settings do not have,
// against a reference measured in the same run: a body of the same size whose bytes
// sit in one unknown string value. Reading is linear when the two stay close.
//   build/bench/settings_body_bench

#include <benchmark/benchmark.h>

#include <string>

#include "config/config.hpp"

namespace {

using namespace orvane;

constexpr int kKeys = 80'000;

const std::string& manyKeys() {
  static const std::string body = [] {
    std::string b = "{";
    for (int i = 0; i < kKeys; ++i) b += "\"k" + std::to_string(i) + "\":1,";
    return b + "\"IntervalSeconds\":60}";
  }();
  return body;
}

const std::string& oneLongValue() {
  static const std::string body = [] {
    const std::string tail = "\",\"IntervalSeconds\":60}";
    const std::string head = "{\"k\":\"";
    return head + std::string(manyKeys().size() - head.size() - tail.size(), 'a') + tail;
  }();
  return body;
}

void parse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto cfg = config::ParseJSON(body);
    if (!cfg) state.SkipWithError(cfg.error().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_UnknownKeys(benchmark::State& state) { parse(state, manyKeys()); }
void BM_Reference_OneLongValue(benchmark::State& state) { parse(state, oneLongValue()); }

BENCHMARK(BM_UnknownKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_OneLongValue)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
