#pragma once
// One open event stream, on the connection an HttpSession handed over: the reply's
// head through a serializer (chunked for HTTP/1.1; for HTTP/1.0 plain bytes until the
// connection ends), then the current report and the stored commands after the
// request's Last-Event-ID, then every event the hub puts in the stream's bounded
// StreamQueue, one chunk per event. A queue's wake-up posts to the loop, and one
// write is in flight at a time. It reads only to notice the client leaving: an open
// stream has no time limit and ends with its client, or at teardown.
//
// Runs on the server's loop thread; only Close is also called at teardown, from the
// thread that destroys the server once the loop has stopped.

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "api/router.hpp"
#include "api/shared_state.hpp"
#include "api/sse.hpp"

namespace orvane::api {

class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  // Joins `state`'s registry; the destructor leaves it and the hub.
  StreamSession(net::ip::tcp::socket socket, SharedState& state);
  ~StreamSession();

  // Answers `req` (its version and Last-Event-ID count) and joins the hub.
  void Start(const Request& req);
  // Leaves the hub and closes the connection.
  void Close();

 private:
  using error_code = boost::system::error_code;
  struct Head;

  void doWriteHead(unsigned version);
  void onWriteHead(const error_code& ec, std::size_t);
  void doWrite();
  void onWrite(const error_code& ec, std::size_t);
  void doWatch();
  void onWatch(const error_code& ec, std::size_t);

  net::ip::tcp::socket socket_;
  SharedState& state_;
  bool chunked_ = true;
  bool cors_ = true;  // false for another origin's request
  bool closed_ = false;

  std::shared_ptr<StreamQueue> queue_;
  // Only while the head is written.
  std::unique_ptr<Head> head_;
  // The bytes of the write in flight.
  std::string out_;
  bool writing_ = false;
  std::array<char, 64> discard_;
};

}  // namespace orvane::api
