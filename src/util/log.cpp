#include "util/log.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace orvane::util {

namespace {

// Writes each formatted line to every destination in turn and flushes it there, so a
// line is complete on standard output before it goes to the file. The destinations
// are swapped under the sink's own lock, which spdlog holds while writing a line.
class StreamsSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StreamsSink() : streams_{stderr} {}

  void SetStreams(std::vector<std::FILE*> streams, std::function<void(std::string_view)> writer = {}) {
    std::lock_guard lock(mutex_);
    streams_ = std::move(streams);
    writer_ = std::move(writer);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    for (std::FILE* f : streams_) {
      // A failed write to one destination does not keep the line from the others.
      std::fwrite(line.data(), 1, line.size(), f);
      std::fflush(f);
    }
    if (writer_) writer_(std::string_view(line.data(), line.size()));
  }
  void flush_() override {
    for (std::FILE* f : streams_) std::fflush(f);
  }

 private:
  std::vector<std::FILE*> streams_;
  std::function<void(std::string_view)> writer_;
};

struct Logger {
  std::shared_ptr<StreamsSink> sink = std::make_shared<StreamsSink>();
  spdlog::logger logger{"orvane", sink};
  std::mutex observerMutex;
  std::shared_ptr<const std::function<void(std::string_view)>> observer;

  Logger() {
    logger.set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y/%m/%d %H:%M:%S %v",
                                                                     spdlog::pattern_time_type::local));
    logger.set_level(spdlog::level::trace);
    logger.flush_on(spdlog::level::trace);
  }
};

// Never destroyed: detached tasks may still log while the process ends.
Logger& instance() {
  static Logger* l = new Logger;
  return *l;
}

}  // namespace

void Log(std::string_view message) {
  // The logger ends every line itself; a message that already ends in one line end
  // keeps only that one.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  Logger& l = instance();
  l.logger.log(spdlog::level::info, message);

  std::shared_ptr<const std::function<void(std::string_view)>> observer;
  {
    std::lock_guard lock(l.observerMutex);
    observer = l.observer;
  }
  if (observer) (*observer)(message);
}

void LogToStdoutAndFile(std::FILE* file) { instance().sink->SetStreams({stdout, file}); }

void LogToStdoutAnd(std::function<void(std::string_view line)> writer) {
  instance().sink->SetStreams({stdout}, std::move(writer));
}

void LogToStderr() { instance().sink->SetStreams({stderr}); }

void SetLogObserver(std::function<void(std::string_view message)> observer) {
  Logger& l = instance();
  std::lock_guard lock(l.observerMutex);
  if (observer) {
    l.observer = std::make_shared<const std::function<void(std::string_view)>>(std::move(observer));
  } else {
    l.observer.reset();
  }
}

}  // namespace orvane::util
