#pragma once
// One open event stream, on the connection an HttpSession handed over: the reply's
// head through a serializer (chunked for HTTP/1.1; for HTTP/1.0 plain bytes until the
// connection ends), then the current report and, to a client that may control, the
// newest stored commands after the request's Last-Event-ID, then every event the hub
// puts in the stream's bounded StreamQueue, one chunk per event. Events are sent from
// their shared encoded bytes, never copied per stream. A queue's wake-up posts to the
// loop, and one write is in flight at a time. It reads only to notice the client
// leaving. An open stream has no time limit while its client takes what is sent: one
// that has taken no byte for the server's stream stall timeout (60 s) while bytes
// wait for it is closed.
//
// Runs on the server's loop thread; only Close is also called at teardown, from the
// thread that destroys the server once the loop has stopped.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/router.hpp"
#include "api/shared_state.hpp"
#include "api/sse.hpp"

namespace orvane::api {

// Whether a stream carries the command records: only to a client that may control.
enum class StreamCommands { Sent, Withheld };

class StreamSession : public std::enable_shared_from_this<StreamSession> {
 public:
  // Joins `state`'s registry; the destructor leaves it and the hub.
  StreamSession(net::ip::tcp::socket socket, SharedState& state);
  ~StreamSession();

  // Answers `req` (its version and Last-Event-ID count) and joins the hub.
  void Start(const Request& req, StreamCommands commands);
  // Leaves the hub and closes the connection.
  void Close();

 private:
  using error_code = boost::system::error_code;
  struct Head;

  // Adds one frame to the next write: its own small text around the shared data.
  void addFrame(std::int64_t id, const StreamEvent& event);
  void doWriteHead(unsigned version);
  void onWriteHead(const error_code& ec, std::size_t);
  void doWrite();
  void doSend();
  void onWrite(const error_code& ec, std::size_t);
  // Bytes were taken (or a write began): the client has the stall timeout again.
  void armStallTimer();
  void onStallTimer(const error_code& ec);
  void doWatch();
  void onWatch(const error_code& ec, std::size_t);

  net::ip::tcp::socket socket_;
  SharedState& state_;
  bool chunked_ = true;
  bool cors_ = true;  // false for another origin's request
  StreamCommands commands_ = StreamCommands::Withheld;
  bool closed_ = false;

  std::shared_ptr<StreamQueue> queue_;
  // Only while the head is written.
  std::unique_ptr<Head> head_;
  // The write in flight, or the next one: each frame's own text (a deque, so that
  // adding one moves none), the shared data it holds, and the buffers over both.
  std::deque<std::string> texts_;
  std::vector<std::shared_ptr<const std::string>> held_;
  std::vector<net::const_buffer> buffers_;
  bool writing_ = false;
  std::size_t taken_ = 0;  // bytes of the write in flight that the client has taken
  net::steady_timer stallTimer_;
  std::array<char, 64> discard_;
};

}  // namespace orvane::api
