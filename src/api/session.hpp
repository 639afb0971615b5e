#pragma once
// One HTTP connection: reads requests one after the other and answers each, inline
// on the loop or from a task for the blocking routes, or turns into an event stream.
// Every handler runs on the server's one loop thread, which serialises them.

#include <array>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "api/http_server.hpp"

namespace orvane::api {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer& server);
  ~Session();

  void Start();
  // Closes the connection when it waits for a request of which nothing has arrived.
  void CloseIfIdle();
  // Closes the connection whatever it is doing.
  void Close();

 private:
  using error_code = boost::system::error_code;
  enum class Phase { Idle, Reading, Handling, Writing, Streaming, Closing };
  struct StreamHead;

  void doWaitRequest();
  void onReadable(const error_code& ec);
  void doReadHeader();
  void onReadHeader(const error_code& ec);
  void doReadBody();
  void onReadBody(const error_code& ec);
  bool failedRead(const error_code& ec);
  void onRequest();

  void doRunBlocking();
  void onBlockingDone(Response res);
  void doWatchPeer();
  void onWatchPeer(const error_code& ec, std::size_t n);

  void doWrite(Response res);
  void onWrite(const error_code& ec);
  void doFail(http::status status, std::string_view message);
  void doLingerClose();
  void doDiscard();
  void continueAfterReply();

  void doStartStream();
  void onStreamHead(const error_code& ec);
  void doDeliver();
  void onStreamWrite(const error_code& ec);
  void doWatchStream();
  void endStream();

  tcp::socket socket_;
  HttpServer& server_;
  Phase phase_ = Phase::Idle;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  unsigned reqVersion_ = 11;
  bool reqHead_ = false;
  bool keepAlive_ = false;
  std::unique_ptr<Response> res_;
  std::unique_ptr<http::response_serializer<http::string_body>> headOnly_;

  // The blocking route in progress: its cancellation, and the read that watches the
  // connection meanwhile (bytes it gets stay in buffer_ for the next request).
  std::stop_source requestStop_;
  bool watching_ = false;
  bool continueAfterWatch_ = false;
  bool peerGone_ = false;

  // Event stream.
  std::shared_ptr<StreamQueue> queue_;
  std::unique_ptr<StreamHead> streamHead_;
  std::string out_;
  bool writing_ = false;
  bool chunked_ = true;

  std::unique_ptr<net::steady_timer> lingerTimer_;
  std::size_t lingerBytes_ = 0;
  std::array<char, 64> discard_;
};

}  // namespace orvane::api
