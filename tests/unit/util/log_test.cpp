/*
 * Checks the logger's sinks. Lines written to a file get a date and time prefix and end in exactly
 * one newline, and an observer callback receives each message from any thread. Both tests switch
 * back to stderr before closing their file, so later logging does not go into a closed file.
 */
#include "util/log.hpp"

#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::util {
namespace {

// The tmpfile is open for both reading and writing, so pending output is flushed and the position
// moved back to the start before reading.
std::string readAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// A newline is added only when the message lacks one: a single trailing newline stays single, and
// two trailing newlines are both kept.
TEST(Log, LinesInTheFileHaveTimestampAndOneLineEnd) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  LogToStdoutAndFile(file);
  Log("[test] plain");
  Log("[test] with line end\n");
  Log("[test] two line ends\n\n");
  Logf("[test] value {} and {}", 42, "text");
  // From here on the file gets nothing more, so the last message must be absent from what is read.
  LogToStderr();
  Log("[test] not in the file");

  const std::string got = readAll(file);
  std::fclose(file);
  const std::string ts = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const std::regex want(ts + R"(\[test\] plain\n)" + ts + R"(\[test\] with line end\n)" + ts +
                        R"(\[test\] two line ends\n\n)" + ts + R"(\[test\] value 42 and text\n)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

TEST(Log, ObserverSeesEveryMessageFromEveryThread) {
  std::mutex mu;
  std::vector<std::string> seen;
  SetLogObserver([&](std::string_view m) {
    std::lock_guard lock(mu);
    seen.emplace_back(m);
  });
  std::FILE* file = std::tmpfile();
  LogToStdoutAndFile(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Logf("[test] thread {} line {}\n", t, i);
    });
  }
  for (auto& th : threads) th.join();
  LogToStderr();
  // An empty function removes the observer, so the message after it is not counted.
  SetLogObserver({});
  Log("[test] after removal");

  // 4 threads times 50 messages gives 200, and the observer sees each one without its trailing
  // newline.
  ASSERT_EQ(seen.size(), 200u);
  for (const auto& m : seen) EXPECT_NE(m.back(), '\n') << m;
  // Lines from different threads never interleave inside a line.
  const std::string got = readAll(file);
  std::fclose(file);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[test\] thread \d line \d+)");
  size_t start = 0, count = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    EXPECT_TRUE(std::regex_match(got.substr(start, nl - start), line)) << got.substr(start, nl - start);
  }
  EXPECT_EQ(count, 200u);
}

}  // namespace
}  // namespace orvane::util
