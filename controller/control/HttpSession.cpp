/*
 * Drives one connection as a chain of asynchronous steps: Read takes a header, OnHeader settles a
 * 100-continue, OnRead hands the whole request to the handler, and Send writes the reply, then
 * goes back to Read or closes. An answer with a stream leaves that loop for Pull and Write, which
 * alternate until Finish or EndStream closes the connection. Pending socket operations hold the
 * session by shared pointer, while timer and stream callbacks hold it weakly. The session must
 * therefore be owned by a shared_ptr before Read is called.
 */
#include "control/HttpSession.h"

#include <chrono>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Status = http::status;

const auto kIdle = std::chrono::seconds(60);

}  // namespace

template <class Socket>
const size_t HttpSession<Socket>::kMaxBody;

template <class Socket>
HttpSession<Socket>::HttpSession(Socket socket, HttpHandler handler)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), handler_(std::move(handler)) {}

template <class Socket>
void HttpSession<Socket>::Read() {
  // A parser takes one message only, hence a fresh one for each request; bytes of a following
  // request already received stay in buffer_.
  parser_.emplace();
  parser_->body_limit(kMaxBody);
  // A connection that sends nothing for a while is closed.
  timer_.expires_after(kIdle);
  std::weak_ptr<HttpSession> weak = this->shared_from_this();
  // Neither OnHeader nor ReadBody rearms this wait: it runs until OnRead or Failed cancels it, so
  // the 60 s cover the whole request, counted from Read.
  timer_.async_wait([weak](beast::error_code ec) {
    if (ec) return;
    if (std::shared_ptr<HttpSession> self = weak.lock()) self->Close();
  });
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  http::async_read_header(socket_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

// False when the request ends here: the connection closed, or an error answered.
template <class Socket>
bool HttpSession<Socket>::Failed(beast::error_code ec) {
  // Without an error the timer keeps running and the caller goes on. After an error the result is
  // true and the caller must stop, since an answer or the close is already under way.
  if (!ec) return false;
  timer_.cancel();
  // The unread rest of the body would be taken for the next request, so the connection ends with
  // this answer.
  if (ec == http::error::body_limit) {
    keep_alive_ = false;
    version_ = parser_->get().version();
    Send(HttpAnswer::Error(Status::payload_too_large, "the body is over 64 KiB"));
  } else if (ec != http::error::end_of_stream &&
             ec.category() == http::make_error_code(http::error::bad_target).category()) {
    // bad_target stands for the whole category of Beast's HTTP errors. end_of_stream belongs to it
    // too, but means only that the client closed between requests, so it goes to Close with the
    // socket errors.
    keep_alive_ = false;
    Send(HttpAnswer::Error(Status::bad_request, std::string("not an HTTP/1.1 request: ") + ec.message()));
  } else {
    Close();
  }
  return true;
}

template <class Socket>
void HttpSession<Socket>::OnHeader(beast::error_code ec) {
  if (Failed(ec)) return;
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  const auto& header = parser_->get();
  const auto expect = header.find(http::field::expect);
  if (expect == header.end() || !beast::iequals(expect->value(), "100-continue") || parser_->is_done())
    return ReadBody();
  // A client that asks waits for it before it sends the body.
  auto proceed = std::make_shared<http::response<http::empty_body> >(Status::continue_, header.version());
  // async_write takes the message by reference, so the completion handler holds `proceed` until
  // the write is over; Send and Stream do the same.
  http::async_write(socket_, *proceed, [self, proceed](beast::error_code e, size_t) {
    if (e) return self->Close();
    self->ReadBody();
  });
}

template <class Socket>
void HttpSession<Socket>::ReadBody() {
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  http::async_read(socket_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->OnRead(ec); });
}

template <class Socket>
void HttpSession<Socket>::OnRead(beast::error_code ec) {
  if (Failed(ec)) return;
  timer_.cancel();
  // The request lives only until this function returns: a handler that answers later must copy
  // what it needs, and Send works from the two members saved here.
  const HttpRequest request = parser_->release();
  keep_alive_ = request.keep_alive();
  version_ = request.version();
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  // One answer to a request, whatever the routes do.
  auto answered = std::make_shared<bool>(false);
  // Copies of the reply share the flag, so a handler that replies and then throws does not start a
  // second write over the first. `self` keeps the session alive while no socket operation is
  // pending.
  const HttpReply reply = [self, answered](HttpAnswer a) {
    if (*answered) return;
    *answered = true;
    self->Send(std::move(a));
  };
  // A request the routes fail on is answered, and the server goes on.
  try {
    handler_(request, reply);
  } catch (const std::exception& e) {
    reply(HttpAnswer::Error(Status::internal_server_error, std::string("the request failed: ") + e.what()));
  } catch (...) {
    reply(HttpAnswer::Error(Status::internal_server_error, "the request failed"));
  }
}

template <class Socket>
void HttpSession<Socket>::Send(HttpAnswer a) {
  if (a.stream) return Stream(std::move(a));
  auto response = std::make_shared<http::response<http::string_body> >(a.status, version_);
  Fields(*response, a);
  response->keep_alive(keep_alive_);
  response->body() = std::move(a.body);
  response->prepare_payload();
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  http::async_write(socket_, *response, [self, response](beast::error_code ec, size_t) {
    if (ec || !self->keep_alive_) return self->Close();
    self->Read();
  });
}

template <class Socket>
template <class Response>
void HttpSession<Socket>::Fields(Response& response, const HttpAnswer& a) {
  response.set(http::field::content_type, a.type);
  response.set("X-Content-Type-Options", "nosniff");
  if (a.allow != nullptr) response.set(http::field::allow, a.allow);
  if (a.status == Status::unauthorized) response.set(http::field::www_authenticate, "Bearer");
  for (const auto& f : a.fields) response.set(f.first, f.second);
}

// A body that comes in pieces: chunked (close-delimited for HTTP/1.0), the connection
// closed after it. While it waits for a piece, a read watches for the client going away.
template <class Socket>
void HttpSession<Socket>::Stream(HttpAnswer a) {
  stream_ = a.stream;
  chunked_ = version_ >= 11;
  auto response = std::make_shared<http::response<http::empty_body> >(a.status, version_);
  Fields(*response, a);
  response->set(http::field::cache_control, "no-cache");
  response->keep_alive(false);
  response->chunked(chunked_);
  auto serializer = std::make_shared<http::response_serializer<http::empty_body> >(*response);
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  Guard();
  http::async_write_header(socket_, *serializer, [self, response, serializer](beast::error_code ec, size_t) {
    self->timer_.cancel();
    if (ec) return self->EndStream();
    // Started once for each stream: its read runs beside the writes, and a socket takes one read
    // and one write at a time.
    self->Watch();
    self->Pull();
  });
}

template <class Socket>
void HttpSession<Socket>::Pull() {
  // The session owns the stream, so a strong pointer in a callback the stream keeps would close a
  // cycle. While a piece is awaited, the pending read of Watch keeps the session alive.
  std::weak_ptr<HttpSession> weak = this->shared_from_this();
  stream_->Next([weak](std::string text, BodyStream::Piece piece) {
    if (std::shared_ptr<HttpSession> self = weak.lock()) self->Write(std::move(text), piece);
  });
}

template <class Socket>
void HttpSession<Socket>::Write(std::string text, BodyStream::Piece piece) {
  // The connection closes without the last chunk, which lets a client of a chunked body tell a
  // broken answer from a complete one.
  if (piece == BodyStream::Piece::Failed) return EndStream();
  const bool last = piece == BodyStream::Piece::Last;
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  // The next piece is asked for only after this one is written, so writes never overlap and a slow
  // client holds the stream back.
  auto done = [self, last](beast::error_code ec, size_t) {
    self->timer_.cancel();
    if (ec) return self->EndStream();
    if (last) return self->Finish();
    self->Pull();
  };
  // An empty chunk would end the body.
  if (text.empty()) return last ? Finish() : Pull();
  auto held = std::make_shared<std::string>(std::move(text));
  Guard();
  if (chunked_) {
    asio::async_write(socket_, http::make_chunk(asio::buffer(*held)),
                      [held, done](beast::error_code ec, size_t n) { done(ec, n); });
  } else {
    asio::async_write(socket_, asio::buffer(*held), [held, done](beast::error_code ec, size_t n) { done(ec, n); });
  }
}

template <class Socket>
void HttpSession<Socket>::Finish() {
  // Let go before the last write, so that an EndStream from Watch or Guard in the meantime has
  // nothing to cancel.
  stream_.reset();
  if (!chunked_) return Close();
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  Guard();
  asio::async_write(socket_, http::make_chunk_last(), [self](beast::error_code, size_t) { self->Close(); });
}

// A client that takes nothing for kIdle is let go.
template <class Socket>
void HttpSession<Socket>::Guard() {
  timer_.expires_after(kIdle);
  std::weak_ptr<HttpSession> weak = this->shared_from_this();
  timer_.async_wait([weak](beast::error_code ec) {
    if (ec) return;
    if (std::shared_ptr<HttpSession> self = weak.lock()) self->EndStream();
  });
}

// What a client sends while its stream runs is not read as a request; its end ends the stream.
template <class Socket>
void HttpSession<Socket>::Watch() {
  std::shared_ptr<HttpSession> self = this->shared_from_this();
  socket_.async_read_some(asio::buffer(scratch_), [self](beast::error_code ec, size_t) {
    if (ec) return self->EndStream();
    self->Watch();
  });
}

template <class Socket>
void HttpSession<Socket>::EndStream() {
  // May run twice, as a broken connection can fail both the pending read and the write; the second
  // call finds no stream and closes a closed socket, whose error Close ignores.
  if (stream_) stream_->Cancel();
  stream_.reset();
  Close();
}

template <class Socket>
void HttpSession<Socket>::Close() {
  beast::error_code ignored;
  timer_.cancel();
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// The endpoint's two kinds of connection.
template class HttpSession<asio::local::stream_protocol::socket>;
template class HttpSession<asio::ip::tcp::socket>;
