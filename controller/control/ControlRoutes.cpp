/*
 * Answers the control endpoint's HTTP requests. Handle tries Page first for the built-in web
 * files, then checks the bearer token if one is set, then passes on to Route, which picks the
 * answer by path and method. Lists, metrics and a stored snapshot are answered at once from what
 * the service holds. Work that needs the device itself goes through OnLine, which queues it with
 * the service and replies when the result or the deadline comes, whichever is first.
 */
#include "control/ControlRoutes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "WebAssets.h"
#include "base/Clock.h"
#include "control/BearerToken.h"
#include "control/DeviceJson.h"
#include "control/JsonRequests.h"
#include "control/Metrics.h"
#include "service/DeviceStats.h"
#include "service/IoControl.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Status = http::status;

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
      // An escape needs two more characters: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
      // passes and gives 4 * 16 + 1 = 65, an 'A'.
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

// Splits at '&' and '=' before decoding, so %26 and %3D can stand inside a value. A name without
// '=' gets an empty value, a repeated name keeps its last value, and a piece without a name is
// dropped.
bool Query(const std::string& query, std::map<std::string, std::string>& items) {
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    // find gives npos for the last item, and min turns that into the end of the text. A trailing
    // '&' yields one empty item, which the name check drops.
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

// Request 801's text as the plug-in wrote it: kept without its line end, which goes back.
HttpAnswer Snapshot(const std::string& text) {
  HttpAnswer a;
  a.body = text;
  if (!a.body.empty()) a.body += '\n';
  return a;
}

// A request's answer names its device.
HttpAnswer OfDevice(uint32_t data_id, Json::Value answer) {
  answer["dataId"] = data_id;
  return HttpAnswer::Ok(answer);
}

// Drops the leading slash and keeps empty parts: "/devices/12/value" gives "devices", "12",
// "value", and "/devices/" gives "devices" and "", which matches no route. The caller makes sure
// that the path begins with '/'.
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

ControlRoutes::ControlRoutes(asio::io_context& io, DeviceService& service, EventHub& events, HistoryRoutes& history,
                             std::shared_ptr<Poster> poster, const ControlServer::Settings& settings)
    : io_(io),
      service_(service),
      events_(events),
      history_(history),
      poster_(std::move(poster)),
      token_(settings.token),
      line_deadline_ms_(settings.line_deadline_ms) {}

// Runs `work` on the device's line and replies exactly once, with its result or with a timeout.
// The result and the timer race for `done`, and whichever comes second does nothing. A timeout
// only ends the wait: nothing here withdraws the queued work, so a write answered with 504 may
// still be carried out.
void ControlRoutes::OnLine(uint32_t data_id, std::function<HttpAnswer(SPModbus&, DeviceStats&)> work, HttpReply reply) {
  struct Pending {
    explicit Pending(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    HttpReply reply;
    bool done = false;
  };
  auto pending = std::make_shared<Pending>(io_);
  pending->reply = std::move(reply);
  // The queued work holds only a weak pointer, so work that sits in the queue does not keep the
  // timer and the reply alive after the request was answered.
  std::weak_ptr<Pending> weak = pending;
  std::shared_ptr<Poster> poster = poster_;
  const DeviceService::Submitted submitted =
      service_.Submit(data_id, [weak, poster, work](SPModbus& device, DeviceStats& stats) {
        HttpAnswer a;
        // An exception becomes a 500 answer; without the catch it would escape into the code that
        // runs the line, and the client would hear nothing before the deadline.
        try {
          a = work(device, stats);
        } catch (const std::exception& e) {
          a = HttpAnswer::Error(Status::internal_server_error, JsonRequests::DeviceThrew(e.what()));
        } catch (...) {
          a = HttpAnswer::Error(Status::internal_server_error, JsonRequests::DeviceThrew(""));
        }
        // `done`, the timer and the reply have no lock, so this relies on the poster to run the
        // function on the io_context's thread, where the timer's handler runs too.
        poster->Post([weak, a]() {
          std::shared_ptr<Pending> p = weak.lock();
          if (!p || p->done) return;
          p->done = true;
          p->timer.cancel();
          p->reply(a);
        });
      });
  // The work was not taken, so no result will come: the answer goes out at once and the timer is
  // never started.
  if (submitted != DeviceService::Submitted::Queued) {
    const Status status =
        submitted == DeviceService::Submitted::UnknownDevice ? Status::not_found : Status::service_unavailable;
    return pending->reply(HttpAnswer::Error(status, JsonRequests::NotQueued(submitted, std::to_string(data_id))));
  }
  pending->timer.expires_after(std::chrono::milliseconds(line_deadline_ms_));
  // The handler's copy of `pending` is what keeps it alive after OnLine returns. Cancelling the
  // timer runs the handler with an error, which releases it. The `done` test covers a timer that
  // had already expired when the result came in.
  pending->timer.async_wait([pending](beast::error_code ec) {
    if (ec || pending->done) return;
    pending->done = true;
    pending->reply(HttpAnswer::Error(Status::gateway_timeout, "the device's line did not run the request in time"));
  });
}

// False means that no built-in file has this path and nothing was replied, so the caller goes on;
// true means that the reply has been given. The query is cut off for the lookup.
bool ControlRoutes::Page(const HttpRequest& request, HttpReply& reply) {
  const std::string target(request.target());
  const WebAssets::Asset* asset = WebAssets::Find(target.substr(0, target.find('?')));
  if (asset == nullptr) return false;
  if (request.method() != http::verb::get) {
    HttpAnswer a = HttpAnswer::Error(Status::method_not_allowed, "use GET");
    a.allow = "GET";
    reply(a);
    return true;
  }
  HttpAnswer a;
  a.type = asset->type;
  // Asked again at each load, and answered 304 while the host serves the same file.
  a.fields = {{"ETag", asset->etag}, {"Cache-Control", "no-cache"}};
  // Only the root page gets these fields: "/" and "/?x=1" do, "/x" does not.
  if (target[0] == '/' && (target.size() == 1 || target[1] == '?')) {
    // The page loads only what the host serves, and no other site frames it.
    a.fields.emplace_back("Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
                          "form-action 'self'; frame-ancestors 'none'");
    a.fields.emplace_back("X-Frame-Options", "DENY");
    a.fields.emplace_back("Referrer-Policy", "no-referrer");
  }
  // The header may list several tags or mark one as weak with W/, so the file's tag is searched
  // for within the value instead of compared with the whole of it.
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

void ControlRoutes::Handle(const HttpRequest& request, HttpReply reply) {
  // Comes before the token check because a browser that loads a page sends no bearer token by
  // itself. The paths handled by Route are all behind the check.
  if (Page(request, reply)) return;
  if (!token_.empty()) {
    static const std::string kBearer = "Bearer ";
    const auto field = request.find(http::field::authorization);
    const std::string given = field == request.end() ? std::string() : std::string(field->value());
    // The scheme's name is case-insensitive; the token is not.
    const bool bearer = given.size() >= kBearer.size() && beast::iequals(given.substr(0, kBearer.size()), kBearer);
    if (!bearer || !BearerToken::Same(given.substr(kBearer.size()), token_))
      return reply(HttpAnswer::Error(Status::unauthorized, "a valid \"Authorization: Bearer\" token is needed"));
  }
  Route(request, reply);
}

void ControlRoutes::Route(const HttpRequest& request, HttpReply& reply) {
  const std::string target(request.target());
  const size_t mark = target.find('?');
  const std::string path = target.substr(0, mark);
  const std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
  // A target that does not begin with '/' gets no parts and so ends as an unknown path.
  const std::vector<std::string> parts = path.empty() || path[0] != '/' ? std::vector<std::string>() : Split(path);
  const http::verb method = request.method();

  // Replies 405 itself when the method is wrong, so a caller that gets false must return without
  // another reply.
  auto only = [&](http::verb allowed, const char* allow) {
    if (method == allowed) return true;
    HttpAnswer a = HttpAnswer::Error(Status::method_not_allowed, std::string("use ") + allow);
    a.allow = allow;
    reply(a);
    return false;
  };

  if (parts.size() == 1 && parts[0] == "metrics") {
    if (!only(http::verb::get, "GET")) return;
    // A quiet host takes no snapshot until someone shows one: the gauges follow from the
    // next round on.
    service_.WantSnapshots();
    HttpAnswer a;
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
    return reply(HttpAnswer::Ok(answer));
  }
  if (parts.size() == 1 && parts[0] == "quantities") {
    if (!only(http::verb::get, "GET")) return;
    Json::Value answer(Json::objectValue);
    answer["quantities"] = DeviceJson::Quantities();
    return reply(HttpAnswer::Ok(answer));
  }
  if (parts.size() == 1 && parts[0] == "events") {
    if (!only(http::verb::get, "GET")) return;
    HttpAnswer a;
    // No stream means that the limit is reached. Otherwise the answer carries the stream in place
    // of a body.
    a.stream = events_.Open();
    if (!a.stream)
      return reply(HttpAnswer::Error(Status::service_unavailable,
                                     "already " + std::to_string(EventHub::kMaxStreams) + " event streams are open"));
    a.type = "text/event-stream";
    return reply(a);
  }
  // A new device path has to be listed here and also get its branch below; one that is only listed
  // would fall through to the parsing of "request". The list is checked before the method, so an
  // unknown path is a 404 whatever the method.
  static const char* const kDevicePaths[] = {"snapshot", "write", "request", "value", "history", "history.csv"};
  bool known = false;
  if (parts.size() == 3 && parts[0] == "devices")
    for (const char* p : kDevicePaths) known = known || parts[2] == p;
  if (!known) return reply(HttpAnswer::Error(Status::not_found, "no such path: " + path));

  const std::string& what = parts[2];
  const bool post = what == "write" || what == "request";
  if (!only(post ? http::verb::post : http::verb::get, post ? "POST" : "GET")) return;
  uint32_t data_id = 0;
  DeviceService::DeviceView view;
  // A part that is not a number and an id that no device has get the same 404, which quotes the
  // part as it was given.
  if (!JsonRequests::ParseId(parts[1], data_id) || !service_.Device(data_id, view))
    return reply(HttpAnswer::Error(Status::not_found,
                                   JsonRequests::NotQueued(DeviceService::Submitted::UnknownDevice, parts[1])));

  if (what == "snapshot") {
    service_.WantSnapshots();
    // The text kept from the last round is enough here and costs the line nothing.
    if (view.has_round && !view.snapshot.empty()) return reply(Snapshot(view.snapshot));
    // No round yet: the device's own answer for that.
    return OnLine(
        data_id, [](SPModbus& device, DeviceStats&) { return Snapshot(IoControl(device).Snapshot().text); }, reply);
  }
  if (what == "history" || what == "history.csv") {
    std::map<std::string, std::string> items;
    if (!Query(query, items)) return reply(HttpAnswer::Error(Status::bad_request, "the query has a broken %-escape"));
    if (what == "history") return history_.Chart(view, items, reply);
    return history_.Csv(view, items, reply);
  }
  if (what == "value") {
    std::map<std::string, std::string> items;
    uint32_t id = 0;
    if (!Query(query, items)) return reply(HttpAnswer::Error(Status::bad_request, "the query has a broken %-escape"));
    // count comes first because operator[] would insert an empty entry for a missing name.
    if (items.count("id") == 0 || !JsonRequests::ParseId(items["id"], id))
      return reply(HttpAnswer::Error(Status::bad_request, "give id=I (0 to 4294967295) and name=N"));
    if (items.count("name") == 0)
      return reply(HttpAnswer::Error(Status::bad_request, "give id=I (0 to 4294967295) and name=N"));
    const std::string name = items["name"];
    // The work runs after Route has returned, so it takes copies of the id and the name;
    // references to these locals would dangle.
    return OnLine(
        data_id,
        [id, name](SPModbus& device, DeviceStats&) {
          return HttpAnswer::Ok(JsonRequests::RunGetValue(device, id, name));
        },
        reply);
  }
  std::string error;
  if (what == "write") {
    WriteRequest write;
    // Parsed before anything is queued, so a malformed body is a 400 and never takes the line's
    // time.
    if (!JsonRequests::ParseWrite(request.body(), write, error))
      return reply(HttpAnswer::Error(Status::bad_request, error));
    return OnLine(
        data_id,
        [write, data_id](SPModbus& device, DeviceStats& stats) {
          return OfDevice(data_id, JsonRequests::RunWrite(device, stats, write));
        },
        reply);
  }
  // Only "request" is left at this point.
  JsonRequests::Request r;
  if (!JsonRequests::ParseRequest(request.body(), r, error))
    return reply(HttpAnswer::Error(Status::bad_request, error));
  OnLine(
      data_id,
      [r, data_id](SPModbus& device, DeviceStats& stats) {
        return OfDevice(data_id, JsonRequests::RunRequest(device, stats, r));
      },
      reply);
}
