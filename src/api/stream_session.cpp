/*
 * Drives one event stream from its head to its close. Start queues the current report and, when
 * commands are sent, the stored commands after Last-Event-ID as frames, registers a queue with the
 * hub whose wake-up posts doWrite to the loop, then writes the head and starts a read that only
 * watches for the client leaving. After the head, waiting frames go out in one async_write;
 * writing_ keeps a single write in flight, and onWrite clears the buffers and drains the queue
 * again. The stall timer is re-armed as the client takes bytes and closes the stream if it fires
 * while a write is pending.
 */
#include "api/stream_session.hpp"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "api/command_log.hpp"

namespace orvane::api {

// The serializer refers to res, so both live together until the head's write completes;
// onWriteHead frees them.
struct StreamSession::Head {
  http::response<http::empty_body> res;
  std::optional<http::response_serializer<http::empty_body>> sr;
};

StreamSession::StreamSession(net::ip::tcp::socket socket, SharedState& state)
    : socket_(std::move(socket)), state_(state), stallTimer_(state.Ioc()) {
  state_.Join(this);
}

StreamSession::~StreamSession() {
  // Erasing a queue Close already removed leaves the hub's set unchanged.
  if (queue_) state_.Hub().removeSSEClient(queue_);
  state_.Leave(this);
}

void StreamSession::Start(const Request& req, StreamCommands commands) {
  // HTTP/1.0 gets plain bytes; 1.1 and above get one chunk per event.
  chunked_ = req.version() >= 11;
  commands_ = commands;
  StreamHub& hub = state_.Hub();
  const Components& c = state_.Components();

  cors_ = !CrossOrigin(req);
  // A report that cannot be encoded (a NaN score) is left out of the stream.
  if (auto report = EncodeEvent(c.aggregator->GetReport())) addFrame(hub.nextEventID(), *report);
  if (c.commandLog != nullptr && commands_ == StreamCommands::Sent) {
    // When ParseDecimal yields nothing, 0 is passed to After. Stored commands keep their own ids;
    // the report takes a fresh one from the hub.
    const std::int64_t after = ParseDecimal(req["Last-Event-ID"]).value_or(0);
    for (const auto& r : c.commandLog->After(after)) addFrame(r.id, r.event);
  }

  // The queue only wakes this stream; it never keeps it alive.
  queue_ = std::make_shared<StreamQueue>([weak = weak_from_this(), &ioc = state_.Ioc()] {
    // Put runs on the hub's calling thread, so the write is posted to the loop rather than started
    // there.
    net::post(ioc, [weak] {
      if (auto self = weak.lock()) self->doWrite();
    });
  });
  hub.addSSEClient(queue_);

  // doWriteHead sets writing_ first, so a wake-up that lands before the head is out returns early
  // and leaves the frames from Start waiting.
  doWriteHead(req.version());
  doWatch();
}

void StreamSession::Close() {
  if (closed_) return;
  closed_ = true;
  if (queue_) state_.Hub().removeSSEClient(queue_);
  error_code ignored;
  socket_.close(ignored);
  stallTimer_.cancel();
}

void StreamSession::addFrame(std::int64_t id, const StreamEvent& event) {
  const std::string_view data = *event.data;
  std::string text = fmt::format("id: {}\nevent: {}\ndata: ", id, event.event);
  // The chunk size counts the text, the data and the two newlines, but not the closing CRLF. With
  // "id: 7\nevent: quality\ndata: " (27 bytes) and 100 bytes of data, the size is 129, written
  // "81".
  if (chunked_) text = fmt::format("{:x}\r\n{}", text.size() + data.size() + 2, text);
  texts_.push_back(std::move(text));
  // Keeps the shared data alive until the write completes, whatever the hub does with the event
  // meanwhile.
  held_.push_back(event.data);
  buffers_.emplace_back(texts_.back().data(), texts_.back().size());
  buffers_.emplace_back(data.data(), data.size());
  // Static, so the end buffers point at storage that outlives any write.
  static constexpr std::string_view kEnd = "\n\n", kChunkEnd = "\n\n\r\n";
  const std::string_view end = chunked_ ? kChunkEnd : kEnd;
  buffers_.emplace_back(end.data(), end.size());
}

void StreamSession::doWriteHead(unsigned version) {
  writing_ = true;
  armStallTimer();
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
  // Close may have run while the head was being written.
  if (closed_) return;
  // The first frames, added by Start, wait in buffers_.
  doSend();
}

void StreamSession::doWrite() {
  if (writing_ || closed_) return;
  // Everything that waits goes in one write.
  while (auto event = queue_->Take()) {
    // Withheld command events are still taken, so they leave the queue, and draw no id.
    if (commands_ == StreamCommands::Withheld && event->event == "command") continue;
    addFrame(state_.Hub().nextEventID(), *event);
  }
  // Take has just come back empty, which re-armed the queue, so the next Put posts doWrite again.
  if (buffers_.empty()) return;
  writing_ = true;
  doSend();
}

void StreamSession::doSend() {
  // With no frames yet, onWrite clears writing_ and drains the queue at once.
  if (buffers_.empty()) {
    onWrite({}, 0);
    return;
  }
  taken_ = 0;
  armStallTimer();
  // Each partial write that the client takes gives it its time again.
  const auto progress = [self = shared_from_this()](const error_code& ec, std::size_t n) -> std::size_t {
    // n is the total taken so far; the timer is re-armed only when it grows, and transfer_all
    // keeps the write going until everything is sent or it fails.
    if (!ec && n > self->taken_) {
      self->taken_ = n;
      self->armStallTimer();
    }
    return net::transfer_all()(ec, n);
  };
  net::async_write(socket_, buffers_, progress, [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onWrite(ec, n);
  });
}

void StreamSession::onWrite(const error_code& ec, std::size_t) {
  writing_ = false;
  stallTimer_.cancel();
  buffers_.clear();
  held_.clear();
  texts_.clear();
  if (ec) {
    Close();
    return;
  }
  // Events put during the write found writing_ set and stayed in the queue; this sends them.
  doWrite();
}

void StreamSession::armStallTimer() {
  stallTimer_.expires_after(state_.Limits().streamStallTimeout);
  stallTimer_.async_wait([self = shared_from_this()](const error_code& ec) { self->onStallTimer(ec); });
}

void StreamSession::onStallTimer(const error_code& ec) {
  // Re-armed or cancelled; or it expired just as the write completed.
  if (ec || !writing_ || stallTimer_.expiry() > net::steady_timer::clock_type::now()) return;
  Close();
}

void StreamSession::doWatch() {
  socket_.async_read_some(net::buffer(discard_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->onWatch(ec, n);
  });
}

void StreamSession::onWatch(const error_code& ec, std::size_t) {
  // Any read error, the client closing included, ends the stream; bytes read are discarded.
  if (ec) {
    Close();
    return;
  }
  if (closed_) return;
  doWatch();
}

}  // namespace orvane::api
