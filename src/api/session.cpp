/*
 * Serves one HTTP/1 connection as a state machine driven by Asio callbacks. It waits for readable
 * bytes (Idle) and parses a header and body under size limits (Reading). It then answers inline,
 * hands the request to a worker task while watching for the client leaving (Handling), or becomes
 * an event stream (Streaming). Every callback holds a shared pointer to the session, keeping it
 * alive while an operation is pending. Close sets Closing, which makes later callbacks return
 * early. After a reply without keep-alive, the send side is shut and further input is dropped for
 * a while before the socket closes.
 */
#include "api/session.hpp"

#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

namespace orvane::api {

// The serializer refers to `res`, so both sit in one heap object that lives until the header write
// completes.
struct Session::StreamHead {
  http::response<http::empty_body> res;
  std::optional<http::response_serializer<http::empty_body>> sr;
};

namespace {

// After a reply that ends the connection, what the client still sends is read and
// dropped for a while, so that closing does not reset the connection before the
// client has read the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The most bytes dropped while lingering; past this the socket is closed at once.
constexpr std::size_t kLingerBytes = 256 * 1024;

// HTTP/1.1 chunked framing: size in hex, CRLF, data, CRLF; a 5-byte frame "hello" becomes
// "5\r\nhello\r\n".
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// Beast's HTTP error category counts as bad syntax, except end_of_stream and partial_message,
// which mean the client closed the connection. The limit errors share this category but are
// checked before this in failedRead.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A handler that throws must not end the loop thread: the request gets a 500.
Response handleSafely(const Request& req, const Components& c, const util::Context& ctx) {
  try {
    return HandleRequest(req, c, ctx);
  } catch (const std::exception& e) {
    util::Logf("[api] Error serving {}: {}", util::Quote(std::string(req.target())), e.what());
  }
  // Reached only when the handler threw; the reply keeps the request's HTTP version.
  Response res{http::status::internal_server_error, req.version()};
  SetErrorReply(res, http::status::internal_server_error, "500 Internal Server Error");
  return res;
}

}  // namespace

Session::Session(tcp::socket socket, HttpServer& server) : socket_(std::move(socket)), server_(server) {
  server_.addSession(this);
}

Session::~Session() {
  if (queue_) server_.hub_->removeSSEClient(queue_);
  server_.removeSession(this);
}

void Session::Start() { doWaitRequest(); }

// Only a session waiting for its next request is closed; one reading, handling, writing or
// streaming is left alone.
void Session::CloseIfIdle() {
  if (phase_ != Phase::Idle) return;
  error_code ec;
  // Bytes of a request already on their way make the connection busy, not idle.
  if (socket_.available(ec) > 0 && !ec) return;
  Close();
}

// Closing is set first, so every callback that fires after the socket closes aborts its operation
// and returns without acting.
void Session::Close() {
  phase_ = Phase::Closing;
  if (queue_) server_.hub_->removeSSEClient(queue_);
  error_code ec;
  socket_.close(ec);
  if (lingerTimer_) lingerTimer_->cancel();
}

void Session::doWaitRequest() {
  // Bytes already buffered (a pipelined request, or bytes kept by the peer watch) are parsed at
  // once, because waiting on the socket would never see them.
  if (buffer_.size() > 0) {
    doReadHeader();
    return;
  }
  phase_ = Phase::Idle;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
}

void Session::onReadable(const error_code& ec) {
  if (phase_ == Phase::Closing) return;
  if (ec) {
    Close();
    return;
  }
  doReadHeader();
}

void Session::doReadHeader() {
  phase_ = Phase::Reading;
  // A Beast parser handles a single message, so each request gets a fresh one.
  parser_.emplace();
  parser_->header_limit(HttpServer::kHeaderLimit);
  parser_->body_limit(HttpServer::kBodyLimit);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](const error_code& ec, std::size_t) { self->onReadHeader(ec); });
}

void Session::onReadHeader(const error_code& ec) {
  if (failedRead(ec)) return;
  const auto& req = parser_->get();
  // A request without a body, or whose body arrived together with the header, is complete here.
  if (parser_->is_done()) {
    onRequest();
    return;
  }
  // A client that sent "Expect: 100-continue" holds back its body until this interim reply;
  // without it, the body read would stall.
  if (req.version() == 11 && beast::iequals(req[http::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this()](const error_code& wec, std::size_t) {
      if (wec) {
        self->Close();
        return;
      }
      self->doReadBody();
    });
    return;
  }
  doReadBody();
}

void Session::doReadBody() {
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->onReadBody(ec); });
}

void Session::onReadBody(const error_code& ec) {
  if (failedRead(ec)) return;
  onRequest();
}

// Returns true when the caller must stop: on any error, or after a Close even without one. Limit
// and syntax errors get an error reply; other errors (the client gone) close silently.
bool Session::failedRead(const error_code& ec) {
  if (!ec) return phase_ == Phase::Closing;
  if (phase_ == Phase::Closing) return true;
  if (ec == http::error::header_limit) {
    doFail(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  } else if (ec == http::error::body_limit) {
    doFail(http::status::payload_too_large, "413 Request Entity Too Large");
  } else if (isParseError(ec)) {
    doFail(http::status::bad_request, "400 Bad Request");
  } else {
    Close();
  }
  return true;
}

void Session::onRequest() {
  // Keep-alive, version and HEAD are saved here because a Blocking route moves req_ away into its
  // task.
  req_ = parser_->release();
  parser_.reset();
  keepAlive_ = req_.keep_alive();
  reqVersion_ = req_.version();
  reqHead_ = req_.method() == http::verb::head;
  phase_ = Phase::Handling;
  switch (ModeOf(req_)) {
    case RouteMode::Stream:
      doStartStream();
      return;
    case RouteMode::Blocking:
      doRunBlocking();
      return;
    case RouteMode::Inline:
      // Inline routes run on the loop with a background context that the client leaving never
      // cancels.
      doWrite(handleSafely(req_, server_.components_, util::Context::Background()));
      return;
  }
}

void Session::doRunBlocking() {
  // A new stop source for each request, so a stop requested for an earlier request does not carry
  // over.
  requestStop_ = std::stop_source();
  peerGone_ = false;
  doWatchPeer();
  // Keeps the io_context running until the task has posted its reply back.
  auto work = net::make_work_guard(server_.ioc_);
  server_.runTask([self = shared_from_this(), stop = requestStop_, req = std::move(req_),
                   work = std::move(work)](std::stop_token teardown) mutable {
    Response res;
    {
      // A server teardown also cancels the request. The callback is scoped so it is deregistered
      // before the reply is posted.
      std::stop_callback onTeardown(teardown, [&stop] { stop.request_stop(); });
      res = handleSafely(req, self->server_.components_, util::Context::WithToken(stop.get_token()));
    }
    auto& ioc = self->server_.ioc_;
    // The reply goes back to the loop thread, the only thread that touches session state.
    net::post(ioc, [self = std::move(self), res = std::move(res)]() mutable { self->onBlockingDone(std::move(res)); });
  });
  req_ = {};
}

void Session::doWatchPeer() {
  watching_ = true;
  // Bytes that arrive are read into the buffer's free space and committed, so they become the
  // start of the next request.
  socket_.async_read_some(buffer_.prepare(512), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onWatchPeer(ec, n);
  });
}

void Session::onWatchPeer(const error_code& ec, std::size_t n) {
  watching_ = false;
  if (!ec) {
    // The client sent more (a pipelined request): keep it and stop watching.
    buffer_.commit(n);
  } else if (ec != net::error::operation_aborted) {
    // The client went away or shut its side: cancel the work; the reply is still tried.
    peerGone_ = true;
    keepAlive_ = false;
    requestStop_.request_stop();
  }
  // onWrite set this because the reply finished while the watch was pending; the next read waits
  // for the watch so two reads never overlap.
  if (continueAfterWatch_) {
    continueAfterWatch_ = false;
    if (phase_ != Phase::Closing) doWaitRequest();
  }
}

void Session::onBlockingDone(Response res) {
  if (phase_ == Phase::Closing) return;
  // Cancelling ends the watch with operation_aborted, which marks nothing as gone.
  if (watching_) {
    error_code ignored;
    socket_.cancel(ignored);
  }
  doWrite(std::move(res));
}

void Session::doWrite(Response res) {
  phase_ = Phase::Writing;
  // During shutdown every reply closes its connection.
  if (server_.shuttingDown()) keepAlive_ = false;
  res.version(reqVersion_);
  res.keep_alive(keepAlive_);
  res.set(http::field::date, server_.date());
  const unsigned status = res.result_int();
  // 1xx, 204 and 304 replies carry no body in HTTP; other replies get their Content-Length from
  // prepare_payload.
  if (status < 200 || status == 204 || status == 304) {
    res.body().clear();
  } else if (res[http::field::content_type] == "text/event-stream") {
    res.chunked(reqVersion_ >= 11);  // only a HEAD gets here: the stream's headers alone
  } else {
    res.prepare_payload();
  }
  // Kept on the heap until onWrite, because the async write refers to it.
  res_ = std::make_unique<Response>(std::move(res));
  auto done = [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWrite(ec); };
  // HEAD writes only the header, whose Content-Length still gives the size a GET would receive.
  if (reqHead_) {
    headOnly_ = std::make_unique<http::response_serializer<http::string_body>>(*res_);
    http::async_write_header(socket_, *headOnly_, std::move(done));
  } else {
    http::async_write(socket_, *res_, std::move(done));
  }
}

void Session::onWrite(const error_code& ec) {
  headOnly_.reset();
  res_.reset();
  req_ = {};
  if (phase_ == Phase::Closing) return;
  if (ec) {
    Close();
    return;
  }
  if (!keepAlive_) {
    doLingerClose();
    return;
  }
  if (watching_) {
    continueAfterWatch_ = true;
    return;
  }
  doWaitRequest();
}

void Session::doFail(http::status status, std::string_view message) {
  parser_.reset();
  req_ = {};
  // After a parse failure the request's version is unknown, so the reply is HTTP/1.1 and closes
  // the connection.
  reqVersion_ = 11;
  reqHead_ = false;
  keepAlive_ = false;
  Response res{status, 11};
  SetErrorReply(res, status, message);
  doWrite(std::move(res));
}

void Session::doLingerClose() {
  phase_ = Phase::Closing;
  error_code ec;
  // Shutting only the send side tells the client the reply is complete. The socket is not closed
  // yet: closing with unread input could reset the connection before the client reads the reply.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  lingerTimer_ = std::make_unique<net::steady_timer>(socket_.get_executor(), kLingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](const error_code&) { self->Close(); });
  doDiscard();
}

void Session::doDiscard() {
  socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->lingerBytes_ += n;
    // Ends on any error, the client's own close included, or once more than kLingerBytes have been
    // dropped.
    if (ec || self->lingerBytes_ > kLingerBytes) {
      self->Close();
      return;
    }
    self->doDiscard();
  });
}

void Session::doStartStream() {
  phase_ = Phase::Streaming;
  // HTTP/1.0 clients get raw frames; their stream ends only when the connection closes.
  chunked_ = reqVersion_ >= 11;
  StreamHub& hub = *server_.hub_;
  const Components& c = server_.components_;

  const StreamMessage report = c.aggregator->GetReport();
  std::string initial = MessageFrame(hub.nextEventID(), report);
  if (chunked_) initial = chunk(initial);
  if (c.history != nullptr) {
    // An absent or invalid Last-Event-ID gives 0. Records are framed with their own IDs so a
    // reconnecting client can resume from the last one it saw.
    const std::int64_t after = ParseDecimal(req_["Last-Event-ID"]).value_or(0);
    for (const auto& record : c.history->GetAfter(after)) {
      const std::string frame = MessageFrame(record.ID, record);
      initial += chunked_ ? chunk(frame) : frame;
    }
  }

  // The queue only wakes this connection; it never keeps it alive.
  queue_ = std::make_shared<StreamQueue>([weak = weak_from_this(), &ioc = server_.ioc_] {
    net::post(ioc, [weak] {
      if (auto self = weak.lock()) self->doDeliver();
    });
  });
  hub.addSSEClient(queue_);

  // Nothing more is read from this connection: free the request and its buffer.
  req_ = {};
  buffer_.consume(buffer_.size());
  buffer_.shrink_to_fit();

  // out_ holds the bytes until the write completes. writing_ makes doDeliver wait, so messages
  // that arrive meanwhile stay queued.
  out_ = std::move(initial);
  writing_ = true;
  streamHead_ = std::make_unique<StreamHead>();
  auto& res = streamHead_->res;
  res.result(http::status::ok);
  res.version(reqVersion_);
  SetStreamHeaders(res);
  res.set(http::field::date, server_.date());
  if (chunked_) res.chunked(true);
  streamHead_->sr.emplace(res);
  http::async_write_header(socket_, *streamHead_->sr,
                           [self = shared_from_this()](const error_code& ec, std::size_t) { self->onStreamHead(ec); });
  // This read runs alongside the writes; anything the client sends is dropped, and a read error
  // (the client gone) ends the stream.
  doWatchStream();
}

void Session::onStreamHead(const error_code& ec) {
  streamHead_.reset();
  if (ec) {
    endStream();
    return;
  }
  // The initial frames go out only after the header; each completed write calls doDeliver for the
  // next queued message.
  net::async_write(socket_, net::buffer(out_),
                   [self = shared_from_this()](const error_code& wec, std::size_t) { self->onStreamWrite(wec); });
}

void Session::doDeliver() {
  // Only one write at a time; doDeliver runs again from onStreamWrite when the current write
  // completes.
  if (writing_ || phase_ != Phase::Streaming) return;
  auto message = queue_->Take();
  if (!message) return;
  // The ID comes from the hub's counter, which every stream draws from.
  const std::string frame = MessageFrame(server_.hub_->nextEventID(), *message);
  out_ = chunked_ ? chunk(frame) : frame;
  writing_ = true;
  net::async_write(socket_, net::buffer(out_),
                   [self = shared_from_this()](const error_code& ec, std::size_t) { self->onStreamWrite(ec); });
}

void Session::onStreamWrite(const error_code& ec) {
  writing_ = false;
  if (ec) {
    endStream();
    return;
  }
  doDeliver();
}

void Session::doWatchStream() {
  socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](const error_code& ec, std::size_t) {
    if (ec) {
      self->endStream();
      return;
    }
    self->doWatchStream();
  });
}

// Both a failed write and a failed read end here; whichever comes first closes the session, and
// the second returns early.
void Session::endStream() {
  if (phase_ == Phase::Closing) return;
  Close();
}

}  // namespace orvane::api
