#include "api/stream_session.hpp"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

namespace orvane::api {

struct StreamSession::Head {
  http::response<http::empty_body> res;
  std::optional<http::response_serializer<http::empty_body>> sr;
};

namespace {

std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace

StreamSession::StreamSession(net::ip::tcp::socket socket, SharedState& state)
    : socket_(std::move(socket)), state_(state) {
  state_.Join(this);
}

StreamSession::~StreamSession() {
  if (queue_) state_.Hub().removeSSEClient(queue_);
  state_.Leave(this);
}

void StreamSession::Start(const Request& req) {
  chunked_ = req.version() >= 11;
  StreamHub& hub = state_.Hub();
  const Components& c = state_.Components();

  cors_ = !CrossOrigin(req);
  // A value that cannot be encoded (a NaN score) is left out of the stream.
  const auto add = [&](const std::string& frame) {
    if (!frame.empty()) out_ += chunked_ ? chunk(frame) : frame;
  };
  const StreamMessage report = c.aggregator->GetReport();
  add(MessageFrame(hub.nextEventID(), report));
  if (c.history != nullptr) {
    const std::int64_t after = ParseDecimal(req["Last-Event-ID"]).value_or(0);
    for (const auto& record : c.history->GetAfter(after)) add(MessageFrame(record.ID, record));
  }

  // The queue only wakes this stream; it never keeps it alive.
  queue_ = std::make_shared<StreamQueue>([weak = weak_from_this(), &ioc = state_.Ioc()] {
    net::post(ioc, [weak] {
      if (auto self = weak.lock()) self->doWrite();
    });
  });
  hub.addSSEClient(queue_);

  doWriteHead(req.version());
  doWatch();
}

void StreamSession::Close() {
  if (closed_) return;
  closed_ = true;
  if (queue_) state_.Hub().removeSSEClient(queue_);
  error_code ignored;
  socket_.close(ignored);
}

void StreamSession::doWriteHead(unsigned version) {
  writing_ = true;
  head_ = std::make_unique<Head>();
  auto& res = head_->res;
  res.result(http::status::ok);
  res.version(version);
  SetStreamHeaders(res, cors_);
  res.set(http::field::date, state_.Date());
  if (chunked_) res.chunked(true);
  head_->sr.emplace(res);
  http::async_write_header(socket_, *head_->sr, [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onWriteHead(ec, n);
  });
}

void StreamSession::onWriteHead(const error_code& ec, std::size_t) {
  head_.reset();
  if (ec) {
    Close();
    return;
  }
  if (closed_) return;
  // The first frames, made by Start, wait in out_.
  net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](const error_code& wec, std::size_t n) {
    self->onWrite(wec, n);
  });
}

void StreamSession::doWrite() {
  if (writing_ || closed_) return;
  std::string frame;
  while (frame.empty()) {
    auto message = queue_->Take();
    if (!message) return;
    frame = MessageFrame(state_.Hub().nextEventID(), *message);
  }
  out_ = chunked_ ? chunk(frame) : frame;
  writing_ = true;
  net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onWrite(ec, n);
  });
}

void StreamSession::onWrite(const error_code& ec, std::size_t) {
  writing_ = false;
  if (ec) {
    Close();
    return;
  }
  doWrite();
}

void StreamSession::doWatch() {
  socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onWatch(ec, n);
  });
}

void StreamSession::onWatch(const error_code& ec, std::size_t) {
  if (ec) {
    Close();
    return;
  }
  if (closed_) return;
  doWatch();
}

}  // namespace orvane::api
