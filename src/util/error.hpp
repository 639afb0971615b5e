#pragma once
// An error value: a message, optionally wrapping the error that caused it, so a
// caller can still ask what the root cause was ("resolve x: <cause>").

#include <memory>
#include <string>

namespace orvane::util {

// LocalResource: the program itself ran out of something of its own (descriptors,
// memory, tasks), which says nothing about what it was measuring.
enum class ErrorKind { Other, Canceled, DeadlineExceeded, LocalResource };

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // `message` is the full text (the caller formats the cause into it, as "%w" does);
  // `cause` stays reachable through Cause() and Is().
  static Error Wrap(std::string message, Error cause);

  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  ErrorKind Kind() const { return kind_; }
  // True when this error or any error it wraps has `kind`.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// The two errors of a context: "context canceled" and "context deadline exceeded".
Error Canceled();
Error DeadlineExceeded();

}  // namespace orvane::util
