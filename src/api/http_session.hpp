#pragma once
// One HTTP connection: reads requests one after the other and answers each in turn,
// on the loop for the quick routes, or from a worker pool for the routes that may
// block (the job posts the reply back; a full pool gets 503 at once). Meanwhile it
// watches the connection and cancels the route when the client goes away. A request
// for the event stream hands the socket to a StreamSession. After a reply that ends
// the connection it lingers, reading and dropping what the client still sends.
// A request that has not arrived whole within the server's request timeout closes
// the connection, and until it has arrived whole (head and body) the connection is
// among the first to close when the server runs out of connections. A body is read
// only within the route's limit and the server's budget for bodies read at once.
//
// Runs on the server's loop thread; only Close is also called at teardown, from the
// thread that destroys the server once the loop has stopped.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "api/router.hpp"
#include "api/shared_state.hpp"

namespace orvane::api {

namespace beast = boost::beast;
using tcp = net::ip::tcp;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // Largest request header block accepted: more gets 431 and the connection ends (as
  // a body over the route's BodyLimit gets 413).
  static constexpr std::uint32_t kHeaderLimit = 64 * 1024;

  // Joins `state`'s registry; the destructor leaves it.
  HttpSession(tcp::socket socket, SharedState& state);
  ~HttpSession();

  void Start();
  // Closes the connection when it waits for a request of which nothing has arrived.
  void CloseIfIdle();
  // Closes the connection whatever it is doing and cancels its blocking route.
  void Close();

 private:
  using error_code = boost::system::error_code;

  void doWaitRequest();
  void onWaitRequest(const error_code& ec);
  void doReadHeader();
  void onReadHeader(const error_code& ec, std::size_t);
  void doContinue();
  void onContinue(const error_code& ec, std::size_t);
  void doReadBody();
  void onReadBody(const error_code& ec, std::size_t);
  void failRead(const error_code& ec);
  void onRequest();
  // Answers a request that the access policy refused; the connection goes on only
  // when the request had no body to read.
  void doRefuse(Response res);
  // The wait for one whole request: its deadline, and the shared state's waiting list,
  // which it is on until the request has arrived whole.
  void startRequestWait();
  void endRequestWait();
  // Gives back the share of the body budget that the request held.
  void releaseBody();
  void onRequestTimeout(const error_code& ec);

  void doRunBlocking(Request req);
  void onBlockingDone(Reply reply);
  void doWatchPeer();
  void onWatchPeer(const error_code& ec, std::size_t n);

  void doWrite(Reply reply);
  void onWrite(const error_code& ec, std::size_t);
  void doFail(http::status status, std::string_view message);
  // Answers with `res` when the request cannot be read, and ends the connection.
  void doFailWith(Response res);

  void doLinger();
  void onLingerEnd(const error_code& ec);
  void doDiscard();
  void onDiscard(const error_code& ec, std::size_t n);

  tcp::socket socket_;
  SharedState& state_;
  // The client's address, as the access policy weighs it (unspecified when unknown).
  net::ip::address peer_;
  bool idle_ = false;  // waiting for the first byte of a request
  bool closed_ = false;

  net::steady_timer requestTimer_;
  bool awaitingRequest_ = false;
  std::optional<SharedState::WaitingList::iterator> waitingPos_;

  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t bodyReserved_ = 0;

  // The request being answered, and its reply while it is written.
  unsigned reqVersion_ = 11;
  bool reqHead_ = false;
  bool keepAlive_ = false;
  std::optional<Response> res_;
  std::optional<http::response_serializer<http::string_body>> headOnly_;
  // A body sent from shared parts, after the head.
  util::SharedText shared_;
  std::vector<net::const_buffer> sharedBuffers_;

  // The blocking route in progress: its cancellation, and the read that watches the
  // connection meanwhile (bytes it gets stay in buffer_ for the next request).
  std::stop_source requestStop_;
  bool watching_ = false;
  bool continueAfterWatch_ = false;

  std::optional<net::steady_timer> lingerTimer_;
  std::size_t lingerBytes_ = 0;
  std::array<char, 64> discard_;
};

}  // namespace orvane::api
