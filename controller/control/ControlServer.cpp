#include "control/ControlServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <json/json.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include "WebAssets.h"
#include "base/Clock.h"
#include "control/BearerToken.h"
#include "control/DeviceJson.h"
#include "control/EventHub.h"
#include "control/HistoryRoutes.h"
#include "control/HttpAnswer.h"
#include "control/JsonRequests.h"
#include "control/Metrics.h"
#include "control/Poster.h"
#include "service/DeviceService.h"
#include "service/DeviceStats.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Status = http::status;

using Answer = HttpAnswer;
using Reply = HttpReply;

const auto kIdle = std::chrono::seconds(60);

Answer Ok(const Json::Value& value) { return HttpAnswer::Ok(value); }

Answer Error(Status status, const std::string& text) { return HttpAnswer::Error(status, text); }

std::string Errno(int e) { return std::strerror(e); }

bool DataId(const std::string& text, uint32_t& id) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 4294967295ULL) return false;
  id = static_cast<uint32_t>(v);
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query's value with %XX and '+' decoded; false for a broken escape.
bool Decode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = Hex(in[i + 1]);
      const int lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

bool Query(const std::string& query, std::map<std::string, std::string>& items) {
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    std::string name;
    std::string value;
    if (!Decode(item.substr(0, eq), name)) return false;
    if (eq != std::string::npos && !Decode(item.substr(eq + 1), value)) return false;
    if (!name.empty()) items[name] = value;
    start = end + 1;
  }
  return true;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

class ControlServer::Impl {
 public:
  Impl(DeviceService& service, EventHub& events, const Settings& settings)
      : service_(service),
        events_(events),
        settings_(settings),
        poster_(std::make_shared<Poster>(io_)),
        history_(settings.store_path) {}

  bool OpenUnix(std::string& error);
  bool OpenTcp(std::string& error);
  void Run() {
    if (unix_) Accept(*unix_);
    if (tcp_) Accept(*tcp_);
    events_.Attach(io_, poster_, std::chrono::milliseconds(settings_.keep_alive_ms));
    history_.Start(poster_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void Stop();
  int TcpPort() const { return tcp_ ? tcp_->local_endpoint().port() : 0; }

  void Handle(const http::request<http::string_body>& request, Reply reply);

 private:
  template <class Acceptor>
  void Accept(Acceptor& acceptor);
  void Route(const http::request<http::string_body>& request, Reply& reply);
  // Runs `work` on the device's line and replies with its answer; a line that cannot take it
  // or does not run it in time gets its own answer.
  void OnLine(uint32_t data_id, std::function<Answer(SPModbus&, DeviceStats&)> work, Reply reply);
  // The page and its files: no data in them, so no token is needed for them.
  bool Page(const http::request<http::string_body>& request, Reply& reply);

  // Declared first: the listeners and every connection go before it.
  asio::io_context io_;
  DeviceService& service_;
  EventHub& events_;
  const Settings settings_;
  std::shared_ptr<Poster> poster_;
  HistoryRoutes history_;
  boost::optional<asio::local::stream_protocol::acceptor> unix_;
  boost::optional<asio::ip::tcp::acceptor> tcp_;
  std::thread thread_;
  bool socket_made_ = false;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
};

namespace {

// One connection: requests read and answered one after another.
template <class Socket>
class Session : public std::enable_shared_from_this<Session<Socket> > {
 public:
  Session(Socket socket, ControlServer::Impl& server)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), server_(server) {}

  void Read() {
    parser_.emplace();
    parser_->body_limit(ControlServer::kMaxBody);
    // A connection that sends nothing for a while is closed.
    timer_.expires_after(kIdle);
    std::weak_ptr<Session> weak = this->shared_from_this();
    timer_.async_wait([weak](beast::error_code ec) {
      if (ec) return;
      if (std::shared_ptr<Session> self = weak.lock()) self->Close();
    });
    std::shared_ptr<Session> self = this->shared_from_this();
    http::async_read_header(socket_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

 private:
  // False when the request ends here: the connection closed, or an error answered.
  bool Failed(beast::error_code ec) {
    if (!ec) return false;
    timer_.cancel();
    if (ec == http::error::body_limit) {
      keep_alive_ = false;
      version_ = parser_->get().version();
      Send(Error(Status::payload_too_large, "the body is over 64 KiB"));
    } else if (ec != http::error::end_of_stream &&
               ec.category() == http::make_error_code(http::error::bad_target).category()) {
      keep_alive_ = false;
      Send(Error(Status::bad_request, std::string("not an HTTP/1.1 request: ") + ec.message()));
    } else {
      Close();
    }
    return true;
  }

  void OnHeader(beast::error_code ec) {
    if (Failed(ec)) return;
    std::shared_ptr<Session> self = this->shared_from_this();
    const auto& header = parser_->get();
    const auto expect = header.find(http::field::expect);
    if (expect == header.end() || !beast::iequals(expect->value(), "100-continue") || parser_->is_done())
      return ReadBody();
    // A client that asks waits for it before it sends the body.
    auto proceed = std::make_shared<http::response<http::empty_body> >(Status::continue_, header.version());
    http::async_write(socket_, *proceed, [self, proceed](beast::error_code e, size_t) {
      if (e) return self->Close();
      self->ReadBody();
    });
  }

  void ReadBody() {
    std::shared_ptr<Session> self = this->shared_from_this();
    http::async_read(socket_, buffer_, *parser_, [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (Failed(ec)) return;
    timer_.cancel();
    const http::request<http::string_body> request = parser_->release();
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    std::shared_ptr<Session> self = this->shared_from_this();
    server_.Handle(request, [self](Answer a) { self->Send(std::move(a)); });
  }

  void Send(Answer a) {
    if (a.stream) return Stream(std::move(a));
    auto response = std::make_shared<http::response<http::string_body> >(a.status, version_);
    Fields(*response, a);
    response->keep_alive(keep_alive_);
    response->body() = std::move(a.body);
    response->prepare_payload();
    std::shared_ptr<Session> self = this->shared_from_this();
    http::async_write(socket_, *response, [self, response](beast::error_code ec, size_t) {
      if (ec || !self->keep_alive_) return self->Close();
      self->Read();
    });
  }

  template <class Response>
  static void Fields(Response& response, const Answer& a) {
    response.set(http::field::content_type, a.type);
    response.set("X-Content-Type-Options", "nosniff");
    if (a.allow != nullptr) response.set(http::field::allow, a.allow);
    if (a.status == Status::unauthorized) response.set(http::field::www_authenticate, "Bearer");
    for (const auto& f : a.fields) response.set(f.first, f.second);
  }

  // A body that comes in pieces: chunked (close-delimited for HTTP/1.0), the connection
  // closed after it. While it waits for a piece, a read watches for the client going away.
  void Stream(Answer a) {
    stream_ = a.stream;
    chunked_ = version_ >= 11;
    auto response = std::make_shared<http::response<http::empty_body> >(a.status, version_);
    Fields(*response, a);
    response->set(http::field::cache_control, "no-cache");
    response->keep_alive(false);
    response->chunked(chunked_);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body> >(*response);
    std::shared_ptr<Session> self = this->shared_from_this();
    Guard();
    http::async_write_header(socket_, *serializer, [self, response, serializer](beast::error_code ec, size_t) {
      self->timer_.cancel();
      if (ec) return self->EndStream();
      self->Watch();
      self->Pull();
    });
  }

  void Pull() {
    std::weak_ptr<Session> weak = this->shared_from_this();
    stream_->Next([weak](std::string text, BodyStream::Piece piece) {
      if (std::shared_ptr<Session> self = weak.lock()) self->Write(std::move(text), piece);
    });
  }

  void Write(std::string text, BodyStream::Piece piece) {
    if (piece == BodyStream::Piece::Failed) return EndStream();
    const bool last = piece == BodyStream::Piece::Last;
    std::shared_ptr<Session> self = this->shared_from_this();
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

  void Finish() {
    stream_.reset();
    if (!chunked_) return Close();
    std::shared_ptr<Session> self = this->shared_from_this();
    Guard();
    asio::async_write(socket_, http::make_chunk_last(), [self](beast::error_code, size_t) { self->Close(); });
  }

  // A client that takes nothing for kIdle is let go.
  void Guard() {
    timer_.expires_after(kIdle);
    std::weak_ptr<Session> weak = this->shared_from_this();
    timer_.async_wait([weak](beast::error_code ec) {
      if (ec) return;
      if (std::shared_ptr<Session> self = weak.lock()) self->EndStream();
    });
  }

  // What a client sends while its stream runs is not read as a request; its end ends the stream.
  void Watch() {
    std::shared_ptr<Session> self = this->shared_from_this();
    socket_.async_read_some(asio::buffer(scratch_), [self](beast::error_code ec, size_t) {
      if (ec) return self->EndStream();
      self->Watch();
    });
  }

  void EndStream() {
    if (stream_) stream_->Cancel();
    stream_.reset();
    Close();
  }

  void Close() {
    beast::error_code ignored;
    timer_.cancel();
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  asio::steady_timer timer_;
  ControlServer::Impl& server_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body> > parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  std::shared_ptr<BodyStream> stream_;  // while a body comes in pieces
  bool chunked_ = true;
  std::array<char, 256> scratch_;
};

// Whether a host is serving on the socket at `path`: a dead host's socket refuses.
bool Serving(const std::string& path, std::string& error) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Errno(errno);
    return true;
  }
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int r = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int e = errno;
  close(fd);
  if (r == 0) {
    error = "another host is serving on it";
    return true;
  }
  if (e == ECONNREFUSED) return false;
  error = Errno(e);
  return true;
}

}  // namespace

template <class Acceptor>
void ControlServer::Impl::Accept(Acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code ec, typename Acceptor::protocol_type::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      using Socket = typename Acceptor::protocol_type::socket;
      std::make_shared<Session<Socket> >(std::move(socket), *this)->Read();
      Accept(acceptor);
      return;
    }
    // Out of descriptors or the like: try again a little later rather than at once.
    auto retry = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
    retry->async_wait([this, &acceptor, retry](beast::error_code e) {
      if (!e) Accept(acceptor);
    });
  });
}

bool ControlServer::Impl::OpenUnix(std::string& error) {
  const std::string& path = settings_.socket_path;
  const std::string name = "control socket " + path + ": ";
  if (path.empty() || path.size() >= sizeof(sockaddr_un().sun_path)) {
    error = name + "the path must be 1 to " + std::to_string(sizeof(sockaddr_un().sun_path) - 1) + " bytes";
    return false;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = name + "exists and is not a socket";
      return false;
    }
    std::string why;
    if (Serving(path, why)) {
      error = name + why;
      return false;
    }
    // A host that died left it behind.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = name + "cannot remove the stale socket: " + Errno(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = name + Errno(errno);
    return false;
  }
  const asio::local::stream_protocol::endpoint endpoint(path);
  beast::error_code ec;
  unix_.emplace(io_);
  unix_->open(endpoint.protocol(), ec);
  if (!ec) unix_->bind(endpoint, ec);
  if (ec) {
    error = name + ec.message();
    unix_.reset();
    return false;
  }
  socket_made_ = true;
  // Before listen: no one connects while the mode is still the umask's.
  if (chmod(path.c_str(), 0660) != 0 || lstat(path.c_str(), &st) != 0) {
    error = name + Errno(errno);
    return false;
  }
  socket_dev_ = st.st_dev;
  socket_ino_ = st.st_ino;
  unix_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = name + ec.message();
    return false;
  }
  return true;
}

bool ControlServer::Impl::OpenTcp(std::string& error) {
  const std::string name = "TCP " + settings_.tcp_host + ":" + std::to_string(settings_.tcp_port) + ": ";
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(settings_.tcp_host, ec);
  if (ec) {
    error = name + ec.message();
    return false;
  }
  const asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(settings_.tcp_port));
  tcp_.emplace(io_);
  tcp_->open(endpoint.protocol(), ec);
  if (!ec) tcp_->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp_->bind(endpoint, ec);
  if (!ec) tcp_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = name + ec.message();
    tcp_.reset();
    return false;
  }
  return true;
}

void ControlServer::Impl::Stop() {
  poster_->Close();
  history_.Stop();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  events_.Detach();
  beast::error_code ignored;
  if (unix_) unix_->close(ignored);
  if (tcp_) tcp_->close(ignored);
  // Only the socket this server made: another may have replaced it since.
  struct stat st;
  if (socket_made_ && lstat(settings_.socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_)
    unlink(settings_.socket_path.c_str());
  socket_made_ = false;
}

void ControlServer::Impl::OnLine(uint32_t data_id, std::function<Answer(SPModbus&, DeviceStats&)> work, Reply reply) {
  struct Pending {
    explicit Pending(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    Reply reply;
    bool done = false;
  };
  auto pending = std::make_shared<Pending>(io_);
  pending->reply = std::move(reply);
  std::weak_ptr<Pending> weak = pending;
  std::shared_ptr<Poster> poster = poster_;
  const DeviceService::Submitted submitted =
      service_.Submit(data_id, [weak, poster, work](SPModbus& device, DeviceStats& stats) {
        Answer a;
        try {
          a = work(device, stats);
        } catch (const std::exception& e) {
          a = Error(Status::internal_server_error, std::string("the device threw: ") + e.what());
        } catch (...) {
          a = Error(Status::internal_server_error, "the device threw");
        }
        poster->Post([weak, a]() {
          std::shared_ptr<Pending> p = weak.lock();
          if (!p || p->done) return;
          p->done = true;
          p->timer.cancel();
          p->reply(a);
        });
      });
  switch (submitted) {
    case DeviceService::Submitted::Queued:
      break;
    case DeviceService::Submitted::UnknownDevice:
      return pending->reply(Error(Status::not_found, "no device with dataId " + std::to_string(data_id)));
    case DeviceService::Submitted::QueueFull:
      return pending->reply(Error(Status::service_unavailable, "the device's queue is full"));
    case DeviceService::Submitted::Stopping:
      return pending->reply(Error(Status::service_unavailable, "the device's line is stopping"));
  }
  pending->timer.expires_after(std::chrono::milliseconds(settings_.line_deadline_ms));
  pending->timer.async_wait([pending](beast::error_code ec) {
    if (ec || pending->done) return;
    pending->done = true;
    pending->reply(Error(Status::gateway_timeout, "the device's line did not run the request in time"));
  });
}

bool ControlServer::Impl::Page(const http::request<http::string_body>& request, Reply& reply) {
  const std::string target(request.target());
  const WebAssets::Asset* asset = WebAssets::Find(target.substr(0, target.find('?')));
  if (asset == nullptr) return false;
  if (request.method() != http::verb::get) {
    Answer a = Error(Status::method_not_allowed, "use GET");
    a.allow = "GET";
    reply(a);
    return true;
  }
  Answer a;
  a.type = asset->type;
  // Asked again at each load, and answered 304 while the host serves the same file.
  a.fields = {{"ETag", asset->etag}, {"Cache-Control", "no-cache"}};
  if (target[0] == '/' && (target.size() == 1 || target[1] == '?')) {
    // The page loads only what the host serves, and no other site frames it.
    a.fields.emplace_back("Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
                          "form-action 'self'; frame-ancestors 'none'");
    a.fields.emplace_back("X-Frame-Options", "DENY");
    a.fields.emplace_back("Referrer-Policy", "no-referrer");
  }
  const auto known = request.find(http::field::if_none_match);
  if (known != request.end() &&
      (known->value() == "*" || std::string(known->value()).find(asset->etag) != std::string::npos)) {
    a.status = Status::not_modified;
    reply(a);
    return true;
  }
  a.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
  reply(a);
  return true;
}

void ControlServer::Impl::Handle(const http::request<http::string_body>& request, Reply reply) {
  if (Page(request, reply)) return;
  if (!settings_.token.empty()) {
    static const std::string kBearer = "Bearer ";
    const auto field = request.find(http::field::authorization);
    const std::string given = field == request.end() ? std::string() : std::string(field->value());
    // The scheme's name is case-insensitive; the token is not.
    const bool bearer = given.size() >= kBearer.size() && beast::iequals(given.substr(0, kBearer.size()), kBearer);
    if (!bearer || !BearerToken::Same(given.substr(kBearer.size()), settings_.token))
      return reply(Error(Status::unauthorized, "a valid \"Authorization: Bearer\" token is needed"));
  }
  Route(request, reply);
}

void ControlServer::Impl::Route(const http::request<http::string_body>& request, Reply& reply) {
  const std::string target(request.target());
  const size_t mark = target.find('?');
  const std::string path = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  const std::vector<std::string> parts = path.empty() || path[0] != '/' ? std::vector<std::string>() : Split(path);
  const http::verb method = request.method();

  auto only = [&](http::verb allowed, const char* allow) {
    if (method == allowed) return true;
    Answer a = Error(Status::method_not_allowed, std::string("use ") + allow);
    a.allow = allow;
    reply(a);
    return false;
  };

  if (parts.size() == 1 && parts[0] == "metrics") {
    if (!only(http::verb::get, "GET")) return;
    // A quiet host takes no snapshot until someone shows one: the gauges follow from the
    // next round on.
    service_.WantSnapshots();
    Answer a;
    a.body = Metrics::Render(service_.Devices(), Clock::NowUtcMs());
    a.type = Metrics::ContentType();
    return reply(a);
  }
  if (parts.size() == 1 && parts[0] == "devices") {
    if (!only(http::verb::get, "GET")) return;
    Json::Value list(Json::arrayValue);
    for (const DeviceService::DeviceView& view : service_.Devices()) list.append(DeviceJson::Of(view));
    Json::Value answer(Json::objectValue);
    answer["devices"] = list;
    answer["nowUtcMs"] = static_cast<Json::Int64>(Clock::NowUtcMs());
    return reply(Ok(answer));
  }
  if (parts.size() == 1 && parts[0] == "quantities") {
    if (!only(http::verb::get, "GET")) return;
    Json::Value answer(Json::objectValue);
    answer["quantities"] = DeviceJson::Quantities();
    return reply(Ok(answer));
  }
  if (parts.size() == 1 && parts[0] == "events") {
    if (!only(http::verb::get, "GET")) return;
    Answer a;
    a.stream = events_.Open();
    if (!a.stream)
      return reply(Error(Status::service_unavailable,
                         "already " + std::to_string(EventHub::kMaxStreams) + " event streams are open"));
    a.type = "text/event-stream";
    return reply(a);
  }
  static const char* const kDevicePaths[] = {"snapshot", "write", "request", "value", "history", "history.csv"};
  bool known = false;
  if (parts.size() == 3 && parts[0] == "devices")
    for (const char* p : kDevicePaths) known = known || parts[2] == p;
  if (!known) return reply(Error(Status::not_found, "no such path: " + path));

  const std::string& what = parts[2];
  const bool post = what == "write" || what == "request";
  if (!only(post ? http::verb::post : http::verb::get, post ? "POST" : "GET")) return;
  uint32_t data_id = 0;
  DeviceService::DeviceView view;
  if (!DataId(parts[1], data_id) || !service_.Device(data_id, view))
    return reply(Error(Status::not_found, "no device with dataId " + parts[1]));

  if (what == "snapshot") {
    service_.WantSnapshots();
    if (view.has_round && !view.snapshot.empty()) {
      Answer a;
      a.body = view.snapshot;
      // The writer's own line end, where the text was kept without it.
      if (a.body.back() != '\n') a.body += '\n';
      return reply(a);
    }
    // No round yet: the device's own answer for that.
    return OnLine(
        data_id,
        [](SPModbus& device, DeviceStats&) {
          Answer a;
          a.body = JsonRequests::RunSnapshot(device);
          return a;
        },
        reply);
  }
  if (what == "history" || what == "history.csv") {
    std::map<std::string, std::string> items;
    if (!Query(query, items)) return reply(Error(Status::bad_request, "the query has a broken %-escape"));
    if (what == "history") return history_.Chart(view, items, reply);
    return history_.Csv(view, items, reply);
  }
  if (what == "value") {
    std::map<std::string, std::string> items;
    uint32_t id = 0;
    if (!Query(query, items)) return reply(Error(Status::bad_request, "the query has a broken %-escape"));
    if (items.count("id") == 0 || !DataId(items["id"], id))
      return reply(Error(Status::bad_request, "give id=I (0 to 4294967295) and name=N"));
    if (items.count("name") == 0) return reply(Error(Status::bad_request, "give id=I (0 to 4294967295) and name=N"));
    const std::string name = items["name"];
    return OnLine(
        data_id, [id, name](SPModbus& device, DeviceStats&) { return Ok(JsonRequests::RunGetValue(device, id, name)); },
        reply);
  }
  std::string error;
  if (what == "write") {
    JsonRequests::Write write;
    if (!JsonRequests::ParseWrite(request.body(), write, error)) return reply(Error(Status::bad_request, error));
    return OnLine(
        data_id,
        [write, data_id](SPModbus& device, DeviceStats& stats) {
          Json::Value answer = JsonRequests::RunWrite(device, stats, write);
          answer["dataId"] = data_id;
          return Ok(answer);
        },
        reply);
  }
  JsonRequests::Request r;
  if (!JsonRequests::ParseRequest(request.body(), r, error)) return reply(Error(Status::bad_request, error));
  OnLine(
      data_id,
      [r, data_id](SPModbus& device, DeviceStats& stats) {
        Json::Value answer = JsonRequests::RunRequest(device, stats, r);
        answer["dataId"] = data_id;
        return Ok(answer);
      },
      reply);
}

const size_t ControlServer::kMaxBody;

ControlServer::ControlServer(DeviceService& service) : service_(service), events_(new EventHub(service)) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const Settings& settings, std::string& error) {
  Stop();
  std::unique_ptr<Impl> impl(new Impl(service_, *events_, settings));
  if (!impl->OpenUnix(error)) {
    impl->Stop();
    return false;
  }
  if (!settings.tcp_host.empty() && !impl->OpenTcp(error)) {
    impl->Stop();
    return false;
  }
  impl->Run();
  impl_ = std::move(impl);
  return true;
}

void ControlServer::Stop() {
  if (!impl_) return;
  impl_->Stop();
  impl_.reset();
}

int ControlServer::TcpPort() const { return impl_ ? impl_->TcpPort() : 0; }
