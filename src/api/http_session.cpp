/*
 * Runs one connection as a chain of asynchronous steps on the server's loop: wait until the socket
 * is readable, read the head, check the access policy, reserve the body's share of the budget,
 * optionally send 100 Continue, read the body, then dispatch by route mode. A request is answered
 * inline, answered by a worker-pool job whose reply is posted back to the loop, or handed with the
 * socket to a StreamSession. After each write the chain either returns to waiting for the next
 * request or, when the connection must end, lingers and closes. Every pending operation holds a
 * shared_ptr to the session, so the session lives exactly as long as some step is still
 * outstanding. SharedState holds the session's registry entry, its place on the waiting list and
 * its reserved body bytes; the destructor and the failure paths give each of these back.
 */
#include "api/http_session.hpp"

#include <exception>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "api/stream_session.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvane::api {

namespace {

// After a reply that ends the connection, what the client still sends is read and
// dropped for a while, so that closing does not reset the connection before the
// client has read the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Lingering also stops early once more than 262144 bytes have been discarded, so a client that
// keeps sending cannot hold the connection open.
constexpr std::size_t kLingerBytes = 256 * 1024;

// Any Beast http error shares this category; end_of_stream and partial_message mean the client
// closed mid-request, so they close quietly instead of getting a 400.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A handler that throws must not end the thread it runs on: the request gets a 500.
Reply handleSafely(const Request& req, const Components& c, const util::Context& ctx) {
  // Only exceptions derived from std::exception are caught here; the request target is quoted in
  // the log line.
  try {
    return Route(req, c, ctx);
  } catch (const std::exception& e) {
    util::Logf("[api] Error serving {}: {}", util::Quote(std::string(req.target())), e.what());
  }
  // Built from scratch with the request's version and an empty shared part, so doWrite sizes it
  // through prepare_payload.
  Reply reply{Response{http::status::internal_server_error, req.version()}, {}};
  SetErrorReply(reply.res, http::status::internal_server_error, "500 Internal Server Error");
  return reply;
}

}  // namespace

// peer_ stays unspecified when remote_endpoint fails, for example when the client has already
// reset; the policy then sees an unknown address.
HttpSession::HttpSession(tcp::socket socket, SharedState& state)
    : socket_(std::move(socket)), state_(state), requestTimer_(state.Ioc()) {
  error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  if (!ec) peer_ = remote.address();
  state_.Join(this);
}

// Gives back any body reservation and waiting-list entry still held when the last handler drops
// the session mid-request.
HttpSession::~HttpSession() {
  releaseBody();
  if (waitingPos_) state_.StopWaiting(*waitingPos_);
  state_.Leave(this);
}

void HttpSession::Start() { doWaitRequest(); }

void HttpSession::CloseIfIdle() {
  // idle_ is true only while the readability wait from doWaitRequest is pending.
  if (!idle_ || closed_) return;
  error_code ec;
  // Bytes of a request already on their way make the connection busy, not idle.
  if (socket_.available(ec) > 0 && !ec) return;
  Close();
}

// Closing the socket makes every pending operation complete with an error; those handlers call
// Close again (a no-op here) or return on closed_. The stop request cancels a blocking job in
// progress.
void HttpSession::Close() {
  if (closed_) return;
  closed_ = true;
  endRequestWait();
  requestStop_.request_stop();
  error_code ignored;
  socket_.close(ignored);
  if (lingerTimer_) lingerTimer_->cancel();
}

void HttpSession::startRequestWait() {
  // Called both on entry to doWaitRequest and on the buffered-bytes path; the flag keeps one
  // deadline and one list entry per request.
  if (awaitingRequest_) return;
  awaitingRequest_ = true;
  waitingPos_ = state_.StartWaiting(this);
  requestTimer_.expires_after(state_.Limits().requestTimeout);
  requestTimer_.async_wait([self = shared_from_this()](const error_code& ec) { self->onRequestTimeout(ec); });
}

void HttpSession::endRequestWait() {
  // Runs before the flag check because doRefuse and doFailWith may end a wait that the flag no
  // longer shows.
  if (waitingPos_) state_.StopWaiting(*waitingPos_);
  waitingPos_.reset();
  if (!awaitingRequest_) return;
  awaitingRequest_ = false;
  requestTimer_.cancel();
}

void HttpSession::onRequestTimeout(const error_code& ec) {
  // Cancelled, or the request arrived as the timer expired.
  if (ec || !awaitingRequest_) return;
  Close();
}

void HttpSession::doWaitRequest() {
  // Bytes already buffered (a pipelined request kept by the watch read) are parsed at once, even
  // during shutdown, without waiting for readability.
  if (buffer_.size() > 0) {
    startRequestWait();
    doReadHeader();
    return;
  }
  // No new request is awaited while shutting down: the send side is shut and the connection closes
  // after lingering.
  if (state_.ShuttingDown()) {
    doLinger();
    return;
  }
  startRequestWait();
  idle_ = true;
  // A readability wait rather than a read, so that CloseIfIdle can tell an idle connection apart
  // from one whose request has started.
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->onWaitRequest(ec); });
}

void HttpSession::onWaitRequest(const error_code& ec) {
  if (ec) {
    Close();
    return;
  }
  idle_ = false;
  if (closed_) return;
  doReadHeader();
}

void HttpSession::doReadHeader() {
  // A fresh parser for each request, since a request_parser handles one message only.
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The route's limit is set once the head has shown the route.
  parser_->body_limit(boost::none);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](const error_code& ec, std::size_t n) {
                            self->onReadHeader(ec, n);
                          });
}

void HttpSession::onReadHeader(const error_code& ec, std::size_t) {
  if (ec) {
    failRead(ec);
    return;
  }
  if (closed_) return;
  const auto& req = parser_->get();
  // The policy sees only the head, so a refused request never has its body read or budgeted.
  if (auto refused = state_.Policy().Refusal(req, peer_)) {
    doRefuse(std::move(*refused));
    return;
  }
  if (parser_->is_done()) {
    onRequest();
    return;
  }
  // For example, a Content-Length of 2000 under a limit of 1048576 reserves 2000 bytes; a chunked
  // body reserves the whole limit. A declared length above the limit gets 413 without reading.
  const std::uint64_t limit = BodyLimit(req);
  if (parser_->content_length().value_or(0) > limit) {
    doFailWith(BodyTooLargeReply(req));
    return;
  }
  // A chunked body may grow to the limit; what it sends is bounded by the parser.
  const std::uint64_t reserve = parser_->content_length().value_or(limit);
  if (!state_.ReserveBody(reserve)) {
    Response busy = ServerBusyReply(req);
    doFailWith(std::move(busy));
    return;
  }
  bodyReserved_ = reserve;
  parser_->body_limit(limit);
  // The interim 100 Continue is sent only after the reservation succeeds, so the client sends its
  // body only once it will be read.
  if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    doContinue();
    return;
  }
  doReadBody();
}

void HttpSession::doContinue() {
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onContinue(ec, n);
  });
}

void HttpSession::onContinue(const error_code& ec, std::size_t) {
  if (ec) {
    Close();
    return;
  }
  if (closed_) return;
  doReadBody();
}

void HttpSession::doReadBody() {
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onReadBody(ec, n);
  });
}

void HttpSession::onReadBody(const error_code& ec, std::size_t) {
  if (ec) {
    failRead(ec);
    return;
  }
  if (closed_) return;
  onRequest();
}

void HttpSession::failRead(const error_code& ec) {
  if (closed_) return;
  // Any read error that is not a limit or parse failure, such as a reset or end of stream, closes
  // the connection without a reply.
  if (ec == http::error::header_limit) {
    doFail(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  } else if (ec == http::error::body_limit) {
    doFailWith(BodyTooLargeReply(parser_->get()));
  } else if (isParseError(ec)) {
    doFail(http::status::bad_request, "400 Bad Request");
  } else {
    Close();
  }
}

void HttpSession::onRequest() {
  endRequestWait();
  Request req = parser_->release();
  parser_.reset();
  // Saved before the request is moved, because doWrite needs them once the request is gone.
  keepAlive_ = req.keep_alive();
  reqVersion_ = req.version();
  reqHead_ = req.method() == http::verb::head;
  switch (ModeOf(req)) {
    case RouteMode::Stream:
      // The stream takes the socket; this session ends when the handler returns.
      std::make_shared<StreamSession>(std::move(socket_), state_)
          ->Start(req, state_.Policy().MayControl(req, peer_) ? StreamCommands::Sent : StreamCommands::Withheld);
      return;
    case RouteMode::Blocking:
      doRunBlocking(std::move(req));
      return;
    case RouteMode::Inline:
      doWrite(handleSafely(req, state_.Components(), util::Context::Background()));
      return;
  }
}

void HttpSession::doRefuse(Response res) {
  if (!parser_->is_done()) {
    // Its body, unread, would be taken for the next request.
    doFailWith(std::move(res));
    return;
  }
  endRequestWait();
  const Request& req = parser_->get();
  keepAlive_ = req.keep_alive();
  reqVersion_ = req.version();
  reqHead_ = req.method() == http::verb::head;
  parser_.reset();
  doWrite({std::move(res), {}});
}

void HttpSession::doRunBlocking(Request req) {
  // A new stop source for each blocking request, so a stop raised during an earlier request does
  // not cancel this one.
  requestStop_ = std::stop_source();
  // Shared, so that the busy reply can still read it when the pool refuses the job.
  auto shared = std::make_shared<const Request>(std::move(req));
  // The job touches no member of the session: it runs on a worker while the loop
  // owns the session.
  auto job = [self = shared_from_this(), req = shared, stop = requestStop_.get_token(), &state = state_]() mutable {
    Reply reply = handleSafely(*req, state.Components(), util::Context::WithToken(stop));
    // Posting back keeps onBlockingDone, and every member access, on the loop thread.
    net::post(state.Ioc(), [self = std::move(self), reply = std::move(reply)]() mutable {
      self->onBlockingDone(std::move(reply));
    });
  };
  // A refused job is answered with the busy reply at once; the watch read is not started.
  if (!state_.PoolFor(*shared).Submit(std::move(job))) {
    doWrite({ServerBusyReply(*shared), {}});
    return;
  }
  doWatchPeer();
}

void HttpSession::doWatchPeer() {
  watching_ = true;
  // The bytes land in buffer_'s prepared space and are committed only on success, so a pipelined
  // request is not lost.
  socket_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onWatchPeer(ec, n);
  });
}

void HttpSession::onWatchPeer(const error_code& ec, std::size_t n) {
  watching_ = false;
  if (ec) {
    // operation_aborted comes from onBlockingDone cancelling the watch, not from the client
    // leaving.
    if (ec != net::error::operation_aborted) {
      // The client went away or shut its side: cancel the work; the reply is still tried.
      keepAlive_ = false;
      requestStop_.request_stop();
    }
  } else {
    // The client sent more (a pipelined request): keep it and stop watching.
    buffer_.commit(n);
  }
  // onWrite defers the next request wait until this handler runs, so two reads are never pending
  // on the socket at once.
  if (continueAfterWatch_) {
    continueAfterWatch_ = false;
    if (!closed_) doWaitRequest();
  }
}

void HttpSession::onBlockingDone(Reply reply) {
  if (closed_) return;
  if (watching_) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  doWrite(std::move(reply));
}

void HttpSession::doWrite(Reply reply) {
  Response& res = reply.res;
  // A reply written during shutdown ends its connection.
  if (state_.ShuttingDown()) keepAlive_ = false;
  res.version(reqVersion_);
  res.keep_alive(keepAlive_);
  res.set(http::field::date, state_.Date());
  const unsigned status = res.result_int();
  // 1xx, 204 and 304 replies carry no body, so any body set by a handler is dropped.
  if (status < 200 || status == 204 || status == 304) {
    res.body().clear();
    reply.shared = {};
  } else if (res[http::field::content_type] == "text/event-stream") {
    res.chunked(reqVersion_ >= 11);  // only a HEAD gets here: the stream's headers alone
  } else if (!reply.shared.Empty()) {
    res.content_length(reply.shared.Size());
  } else {
    res.prepare_payload();
  }
  res_.emplace(std::move(res));
  auto done = [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onWrite(ec, n); };
  // A HEAD reply writes only the head, which keeps the length that the body would have had.
  if (reqHead_) {
    headOnly_.emplace(*res_);
    http::async_write_header(socket_, *headOnly_, std::move(done));
  } else if (!reply.shared.Empty()) {
    // The head, then the parts as they are kept.
    shared_ = std::move(reply.shared);
    // The buffers point into shared_'s parts, which stay alive as a member until onWrite clears
    // both.
    sharedBuffers_.clear();
    sharedBuffers_.reserve(shared_.parts.size());
    for (std::string_view p : shared_.parts) sharedBuffers_.emplace_back(p.data(), p.size());
    headOnly_.emplace(*res_);
    http::async_write_header(socket_, *headOnly_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
      if (ec) {
        self->onWrite(ec, n);
        return;
      }
      net::async_write(self->socket_, self->sharedBuffers_, [self](const error_code& wec, std::size_t wn) {
        self->onWrite(wec, wn);
      });
    });
  } else {
    http::async_write(socket_, *res_, std::move(done));
  }
}

void HttpSession::releaseBody() {
  state_.ReleaseBody(bodyReserved_);
  bodyReserved_ = 0;
}

void HttpSession::onWrite(const error_code& ec, std::size_t) {
  // The body budget is held until the reply has been written, not only until the request is read.
  releaseBody();
  headOnly_.reset();
  res_.reset();
  sharedBuffers_.clear();
  shared_ = {};
  if (ec) {
    Close();
    return;
  }
  if (closed_) return;
  if (!keepAlive_) {
    doLinger();
    return;
  }
  // A watch read still pending; onWatchPeer resumes with doWaitRequest once it completes.
  if (watching_) {
    continueAfterWatch_ = true;
    return;
  }
  doWaitRequest();
}

void HttpSession::doFail(http::status status, std::string_view message) {
  Response res{status, 11};
  SetErrorReply(res, status, message);
  doFailWith(std::move(res));
}

void HttpSession::doFailWith(Response res) {
  endRequestWait();
  releaseBody();
  parser_.reset();
  // The failed request's version and method may be unknown, so the reply is always HTTP/1.1 with a
  // body and ends the connection.
  reqVersion_ = 11;
  reqHead_ = false;
  keepAlive_ = false;
  res.version(11);
  doWrite({std::move(res), {}});
}

void HttpSession::doLinger() {
  error_code ec;
  // Sends FIN so the client sees the end of the reply while the receive side keeps draining.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  // Lingering ends at whichever comes first: 500 ms, a read error or end of stream, or the byte
  // cap.
  lingerTimer_.emplace(socket_.get_executor(), kLingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](const error_code& wec) { self->onLingerEnd(wec); });
  doDiscard();
}

void HttpSession::onLingerEnd(const error_code&) {
  // Expired, or cancelled by Close: the connection ends either way.
  Close();
}

void HttpSession::doDiscard() {
  socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onDiscard(ec, n);
  });
}

void HttpSession::onDiscard(const error_code& ec, std::size_t n) {
  if (ec) {
    Close();
    return;
  }
  lingerBytes_ += n;
  if (lingerBytes_ > kLingerBytes) {
    Close();
    return;
  }
  doDiscard();
}

}  // namespace orvane::api
