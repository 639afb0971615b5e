#pragma once
// The log files: /var/log/orvane for root, else $HOME/.local/share/orvane/logs, or a
// private /tmp/orvane-UID for a user whose home is unknown. A file is named
// orvane_YYYY-MM-DD_HH-MM-SS.log after the local time it was begun; one that reaches
// 10 MiB is closed and a new one begun (one begun in a second that already has a
// file gets "_2", "_3", ... before ".log"), and only the newest 10 files of this
// program in the directory are kept.
//
// Nothing is written through a link or another user's file or directory: the
// directory must belong to the running user and be writable by nobody else (one made
// here is 0700), and the files are opened without following links and made 0600.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace orvane::app {

inline constexpr std::uint64_t kMaxLogFileBytes = std::uint64_t{10} << 20;
inline constexpr std::size_t kLogFilesKept = 10;

// The log files in one directory, begun anew at a size limit.
class LogFile {
 public:
  // Opens `dir` (which must belong to this user and be writable by nobody else) and
  // this second's file in it for appending, begins a new file at once when that one
  // is full, and removes the oldest files beyond `keep`. The error is the whole
  // reason, without a tag.
  static tl::expected<std::unique_ptr<LogFile>, std::string> Open(const std::string& dir,
                                                                    std::uint64_t maxBytes = kMaxLogFileBytes,
                                                                    std::size_t keep = kLogFilesKept);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends one whole line, first beginning a new file (and removing the oldest
  // beyond `keep`) when the line would take this one past `maxBytes`. When no new
  // file can be begun, writes a line saying why to standard error and drops every
  // later line. Never logs: the logger calls it under its own lock.
  void Write(std::string_view line);

  // The file being written.
  std::string Path() const;

 private:
  LogFile(int dirFd, std::string dir, std::uint64_t maxBytes, std::size_t keep);
  // A file opened in the directory, or why not (`err` is EEXIST when a fresh file was
  // asked for and the name is taken).
  struct Opened {
    int fd = -1;
    int err = 0;
    std::string why;  // "open PATH: reason"
  };
  // Opens the file `name` in the directory: appended to when `fresh` is false, else
  // only made anew. Only a regular file of this user's, never through a link.
  Opened openFile(const std::string& name, bool fresh) const;
  // Closes the current file and begins the next one; why not, when it cannot (then
  // no file is open).
  std::string roll();
  // Removes the oldest log files beyond `keep_`, never the current one.
  void prune() const;

  const int dirFd_;
  const std::string dir_;
  const std::uint64_t maxBytes_;
  const std::size_t keep_;
  int fd_ = -1;
  std::string name_;
  std::uint64_t size_ = 0;
};

// Opens the log file of this run and moves the logger to standard output and the
// file. On failure logs why on standard error and returns nullptr; logging then stays
// on standard error. Call once, before anything else is logged.
LogFile* setupFileLogging();

// Moves the logger back to standard error and closes `file` (nullptr: nothing to do).
void closeLogFile(LogFile* file);

// "orvane_2025-01-31_14-05-09.log" for that local time.
std::string logFileName(const std::tm& local);

}  // namespace orvane::app
