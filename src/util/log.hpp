#pragma once
// The one process-wide logger. Each line is "2025/01/31 14:05:09 <message>", with a
// line end added when the message has none, flushed as it is written. Lines go to
// standard error until SetFileSink() moves them to standard output and a file.
// Thread-safe.

#include <cstdio>
#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace orvane::util {

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// From now on, write each line to standard output and then to `file` (which stays
// owned by the caller and must outlive logging).
void LogToStdoutAndFile(std::FILE* file);
// From now on, write each line to standard output and then hand it, whole (timestamp
// and line end included), to `writer`. The writer runs under the logger's own lock, so
// lines reach it one at a time and in order; it must not log.
void LogToStdoutAnd(std::function<void(std::string_view line)> writer);
// Back to standard error alone (used when the file is closed at exit).
void LogToStderr();

// Tests: also hand every message (without timestamp or line end) to `observer`;
// an empty function removes it. Called on the logging task.
void SetLogObserver(std::function<void(std::string_view message)> observer);

}  // namespace orvane::util
