#ifndef QOR_CONTROLLER_CONTROL_HTTPSESSION_H
#define QOR_CONTROLLER_CONTROL_HTTPSESSION_H

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include "control/BodyStream.h"
#include "control/HttpAnswer.h"

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
// Answers one request, at once or later through the reply, on the server's thread.
using HttpHandler = std::function<void(const HttpRequest&, HttpReply)>;

// One connection to the control endpoint: requests read and answered one after another, each
// within the limits (a body of 64 KiB at most; 60 s of silence, or of a client that takes
// nothing, closes the connection). A body in pieces (HttpAnswer::stream) is the connection's
// last answer.
template <class Socket>
class HttpSession : public std::enable_shared_from_this<HttpSession<Socket> > {
 public:
  static const size_t kMaxBody = 64 * 1024;

  HttpSession(Socket socket, HttpHandler handler);

  // Reads the next request; the session keeps itself alive while it has work.
  void Read();

 private:
  bool Failed(boost::beast::error_code ec);
  void OnHeader(boost::beast::error_code ec);
  void ReadBody();
  void OnRead(boost::beast::error_code ec);
  void Send(HttpAnswer a);
  template <class Response>
  static void Fields(Response& response, const HttpAnswer& a);
  void Stream(HttpAnswer a);
  void Pull();
  void Write(std::string text, BodyStream::Piece piece);
  void Finish();
  void Guard();
  void Watch();
  void EndStream();
  void Close();

  Socket socket_;
  boost::asio::steady_timer timer_;
  const HttpHandler handler_;
  boost::beast::flat_buffer buffer_;
  boost::optional<boost::beast::http::request_parser<boost::beast::http::string_body> > parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  std::shared_ptr<BodyStream> stream_;  // while a body comes in pieces
  bool chunked_ = true;
  std::array<char, 256> scratch_;
};

#endif
