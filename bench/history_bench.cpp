// Cost of the score history at its cap of 10,000 entries, each against a reference
// measured in the same run:
//   Add (append, drop the oldest, rewrite the whole file)  vs  writing the same bytes
//       with the same atomic file write (the I/O floor);
//   EncodeEntries                                           vs  nlohmann::json building
//       and dumping the same array;
//   GetSince(now - 72h) + EncodeEntries (the history route) vs  EncodeEntries of all.
// The file goes to /dev/shm when there is one, so the disk does not dominate.
//   build/bench/history_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/score.hpp"
#include "util/file.hpp"
#include "util/json.hpp"

namespace {

using namespace orvane;
constexpr std::size_t kCap = 10000;

std::string tempDir() {
  static std::string dir = [] {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/orvane-history-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return tmpl;
  }();
  return dir;
}

// kCap entries, 30 s apart, ending now, in the local zone, with varied scores.
std::vector<history::ScoreEntry> sampleEntries() {
  static const char* kLevels[] = {"Excellent", "Good", "Fair", "Poor", "Offline"};
  std::vector<history::ScoreEntry> out;
  util::Time now = util::Time::Now();
  for (std::size_t i = 0; i < kCap; ++i) {
    util::Time t = now.Add(-std::chrono::seconds(30) * static_cast<long>(kCap - i));
    t.nsec = static_cast<std::int32_t>((i * 7919) % 1000000000);
    double score = static_cast<double>(i % 1000) / 10.0 + 0.25;
    out.push_back({t, score, kLevels[i % 5]});
  }
  return out;
}

std::unique_ptr<history::ScoreHistory> fullHistory(const std::string& sub) {
  std::string dir = tempDir() + "/" + sub;
  util::MakeDirs(dir);
  util::WriteFileAtomic(dir + "/score_history.json", history::EncodeEntries(sampleEntries()));
  return history::NewScoreHistory(kCap, dir);
}

void BM_AddAtCap(benchmark::State& state) {
  auto h = fullHistory("add");
  util::Time t = util::Time::Now();
  for (auto _ : state) {
    t = t.Add(std::chrono::seconds(30));
    h->Add({t, 87.5, "Excellent"});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(util::ReadFile(h->Path())->size()));
}
BENCHMARK(BM_AddAtCap)->Unit(benchmark::kMicrosecond);

void BM_Reference_WriteSameBytes(benchmark::State& state) {
  const std::string data = history::EncodeEntries(sampleEntries());
  const std::string path = tempDir() + "/reference.json";
  for (auto _ : state) util::WriteFileAtomic(path, data);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Reference_WriteSameBytes)->Unit(benchmark::kMicrosecond);

void BM_EncodeEntries(benchmark::State& state) {
  const auto entries = sampleEntries();
  for (auto _ : state) benchmark::DoNotOptimize(history::EncodeEntries(entries));
}
BENCHMARK(BM_EncodeEntries)->Unit(benchmark::kMicrosecond);

void BM_Reference_NlohmannDump(benchmark::State& state) {
  const auto entries = sampleEntries();
  for (auto _ : state) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
      arr.push_back({{"ts", util::FormatRFC3339(e.Timestamp)}, {"score", e.Score}, {"level", e.Level}});
    }
    benchmark::DoNotOptimize(arr.dump());
  }
}
BENCHMARK(BM_Reference_NlohmannDump)->Unit(benchmark::kMicrosecond);

void BM_GetSince72hAndEncode(benchmark::State& state) {
  auto h = fullHistory("since");
  for (auto _ : state) {
    auto since = util::Time::Now().Add(-std::chrono::hours(72));
    benchmark::DoNotOptimize(history::EncodeEntries(h->GetSince(since)));
  }
}
BENCHMARK(BM_GetSince72hAndEncode)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's CPU time per iteration for the ratio lines at the end (CPU
// time, since the machine may be shared and wall time then measures the neighbours).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const char* a, const char* b) {
    auto ia = reporter.times.find(a), ib = reporter.times.find(b);
    if (ia != reporter.times.end() && ib != reporter.times.end() && ib->second > 0) {
      std::printf("ratio %-52s %6.2f\n", what, ia->second / ib->second);
    }
  };
  std::printf("\n");
  ratio("Add at 10k / atomic write of the same bytes", "BM_AddAtCap", "BM_Reference_WriteSameBytes");
  ratio("EncodeEntries / nlohmann build+dump", "BM_EncodeEntries", "BM_Reference_NlohmannDump");
  ratio("GetSince(72h)+encode / EncodeEntries of all 10k", "BM_GetSince72hAndEncode", "BM_EncodeEntries");
  std::filesystem::remove_all(tempDir());
  benchmark::Shutdown();
  return 0;
}
