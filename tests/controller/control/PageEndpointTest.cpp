// What the page asks of the control endpoint, over a service whose devices the test moves by
// hand: the page's files and their headers, the quantities, the event stream (its first
// events, a round, the keep-alive, the bound on streams, the newest event kept for a slow
// page), the history for a chart and as CSV from a store the test wrote.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>
#include <boost/asio/io_context.hpp>

#include "Curl.h"
#include "ParseJson.h"
#include "Loopback.h"
#include "TempDir.h"
#include "WebAssets.h"
#include "base/Clock.h"
#include "base/Quantities.h"
#include "control/ControlServer.h"
#include "control/EventHub.h"
#include "control/HistoryRoutes.h"
#include "service/DeviceService.h"
#include "store/HistoryStore.h"

namespace {

const char kToken[] = "page-t0ken";
// The tests' fixed "now" and the time of the first stored row. It is a whole number of minutes
// (1797600000000 / 60000 = 29960000), so the 60 rows of one cycle fall into one 60000 ms bucket.
const int64_t kT0 = 1797600000000;

// Devices the test moves: a round or a change of state is told to the observers on the
// test's thread, which stands for the device's line.
class HandDevices : public DeviceService {
 public:
  // Each device begins as "unknown" with a count of 0 rounds, so the first call of Round gives
  // "rounds":1, the text the stream test waits for. The interval of 1000 ms comes back as
  // intervalMs.
  explicit HandDevices(const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids) {
      DeviceView v;
      v.data_id = id;
      v.line = "/dev/ttyTEST";
      v.state = "unknown";
      v.state_since_utc_ms = kT0;
      v.interval_ms = 1000;
      v.counters = Json::Value(Json::objectValue);
      v.counters["rounds"] = 0;
      views_[id] = v;
    }
  }
  // Copies the views under the lock, so the caller can go on with its list while a round changes
  // the originals. The map gives them in rising order of id, 12 before 13.
  std::vector<DeviceView> Devices() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DeviceView> list;
    for (const auto& v : views_) list.push_back(v.second);
    return list;
  }
  bool Device(uint32_t id, DeviceView& view) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = views_.find(id);
    if (it == views_.end()) return false;
    view = it->second;
    return true;
  }
  // No device takes a job here: the tests in this file read what the devices have and do not
  // command them.
  Submitted Submit(uint32_t, Job) override { return Submitted::UnknownDevice; }
  void AddObserver(DeviceObserver* o) override { observers_.push_back(o); }

  // A round whose record has phase A voltage `word`.
  void Round(uint32_t id, uint16_t word) {
    // The event is filled under the lock but told after the lock is released. An observer that
    // asks for Device() or Devices() from OnRound takes the same mutex, which is not recursive,
    // and would block for good if Round still held it.
    RoundEvent event;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      DeviceView& v = views_[id];
      v.state = "online";
      v.has_round = true;
      v.last_round_utc_ms = Clock::NowUtcMs();
      v.counters["rounds"] = v.counters["rounds"].asInt() + 1;
      // A fresh record of zero bytes each time, so quantities other than phase A voltage read as
      // 0; the stream test checks this with current_a.
      v.record.assign(107, '\0');
      // Words start at byte 4 of the record, two bytes each, low byte first. The word 2345 is
      // 0x0929, so 0x29 goes here and 0x09 into the next byte; with the factor 0.1 the page sees
      // 234.5.
      v.record[4 + 2 * Quantities::ByName("voltage_a")->word] = static_cast<char>(word & 0xff);
      v.record[5 + 2 * Quantities::ByName("voltage_a")->word] = static_cast<char>(word >> 8);
      event.data_id = id;
      event.utc_ms = v.last_round_utc_ms;
    }
    for (DeviceObserver* o : observers_) o->OnRound(event);
  }

 private:
  // Guards views_, which the server reads while the test's thread changes it. It is mutable
  // because the const readers lock it too.
  mutable std::mutex mutex_;
  std::map<uint32_t, DeviceView> views_;
  std::vector<DeviceObserver*> observers_;
};

// A raw HTTP/1.1 connection that reads an event stream as it comes.
class StreamClient {
 public:
  // Connects and sends the request but reports no failure itself: connected_ stays false and the
  // first ReadUntil that needs more text then returns false. An empty token leaves the
  // Authorization header out.
  StreamClient(int port, const std::string& token) {
    // With SOCK_CLOEXEC a program started meanwhile does not inherit the descriptor. An inherited
    // copy would keep the connection open after the destructor's close.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = Loopback(port);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; without it
    // SIGPIPE would end the whole test program.
    connected_ = connected_ && send(fd_, request.data(), request.size(), MSG_NOSIGNAL) > 0;
  }
  // Closing the connection is how a test gives up its stream, and the test of the bound on streams
  // depends on it.
  ~StreamClient() { close(fd_); }
  // A copy would hold the same descriptor and close it a second time, perhaps after the number had
  // gone to another connection.
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Reads until `text` holds `what`, at most `ms`.
  bool ReadUntil(const std::string& what, int ms = 10000) {
    // One deadline for the whole wait, on a clock that does not jump. Each read gets just the time
    // that is left, so a stream that keeps sending other text cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Looks at the text already received before it touches the socket. The text is not trimmed
    // between calls, so something that came during an earlier wait is found at once.
    while (text_.find(what) == std::string::npos) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      // The time left is tested before ReadSome, because poll takes a negative timeout as a wait
      // without end.
      if (!connected_ || left <= 0 || !ReadSome(left)) return false;
    }
    return true;
  }
  // One poll and at most one recv, so the text may end in the middle of an event. A timeout, an
  // error and the server's close (recv gives 0) all return false.
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    text_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // The "data:" lines of the "device" events so far, parsed.
  std::vector<Json::Value> Events() const {
    std::vector<Json::Value> events;
    size_t at = 0;
    while ((at = text_.find("event: device\ndata: ", at)) != std::string::npos) {
      // Steps over the marker just found, 14 characters for "event: device" with its line break
      // and 6 for "data: ", so that `at` stands on the JSON, which runs to the end of its line.
      at += 20;
      events.push_back(ParseJson(text_.substr(at, text_.find('\n', at) - at)));
    }
    return events;
  }
  const std::string& Text() const { return text_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string text_;
};

class PageEndpoint : public testing::Test {
 protected:
  // dir_ takes its value from temp_, so temp_ has to stay declared before it: members are made in
  // the order of their declaration.
  PageEndpoint() : dir_(temp_.path()), service_({12, 13}) {}
  // Ends the server while the devices it refers to and the folder with its socket and store still
  // exist.
  ~PageEndpoint() override { server_.reset(); }

  // Not part of the constructor, so that a test can write the store first and choose the token and
  // the keep-alive. It returns void because ASSERT_TRUE leaves a function with a plain return.
  void Start(const std::string& token = "", int keep_alive_ms = 15000) {
    server_.reset(new ControlServer(service_));
    ControlServer::Settings settings;
    settings.socket_path = dir_ + "/host.sock";
    settings.tcp_host = "127.0.0.1";
    settings.token = token;
    // The file Store writes. A test that skips Store leaves the server with a path at which
    // nothing was written.
    settings.store_path = dir_ + "/store.db";
    settings.keep_alive_ms = keep_alive_ms;
    std::string error;
    ASSERT_TRUE(server_->Start(settings, error)) << error;
  }
  // The port is asked of the running server and not fixed here, so this works only after Start.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->TcpPort()) + path;
  }
  CurlReply Get(const std::string& path, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = more;
    args.push_back(Url(path));
    return Curl(args);
  }
  // Rows of device 12, one a second from kT0: phase A voltage word 2300 + i % 60.
  void Store(int rows) {
    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.Open(dir_ + "/store.db", error)) << error;
    // Rows go in by pieces of 5000 with a Flush after each: 12000 rows would make pieces of 5000,
    // 5000 and 2000. The inner bound takes care of a last piece that is not full.
    for (int from = 0; from < rows; from += 5000) {
      for (int i = from; i < std::min(rows, from + 5000); ++i) {
        std::string r(107, '\0');
        const int w = 4 + 2 * Quantities::ByName("voltage_a")->word;
        // The same layout as in HandDevices::Round. Row 0 has 2300 = 0x08FC, so the bytes are 0xFC
        // and 0x08. The words climb to 2359 and start again every 60 rows, which makes each minute
        // alike.
        r[w] = static_cast<char>((2300 + i % 60) & 0xff);
        r[w + 1] = static_cast<char>((2300 + i % 60) >> 8);
        // The LL makes the product 64 bits wide before it is added to the time. 5156 and Poll come
        // back in the CSV as ",5156,poll,".
        ASSERT_TRUE(store.AppendHistory(12, 5156, r.data(), 107, error, HistoryStore::Source::Poll, kT0 + i * 1000LL));
      }
      // The store's queue holds 20,000 rows at most.
      store.Flush();
    }
    store.Close();
  }

  TempDir temp_{"qlt507d-page"};
  std::string dir_;
  HandDevices service_;
  std::unique_ptr<ControlServer> server_;
};

// Curl's header lines (-D -) as name -> value, names in lower case.
std::map<std::string, std::string> Headers(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first colon splits the line, so a value may contain more of them. The status line
    // has none and is skipped.
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // If a name comes twice, the later value replaces the earlier one.
    fields[name] = value;
  }
  return fields;
}

TEST_F(PageEndpoint, ThePageAndItsFilesComeWithoutTheTokenAndTheDataDoesNot) {
  Start(kToken);
  const WebAssets::Asset& page = *WebAssets::Find("/");
  // Curl writes the header lines to a file, which keeps them out of the body that is compared byte
  // for byte below.
  const CurlReply reply = Get("/", {"-D", dir_ + "/headers"});
  ASSERT_EQ(200, reply.status) << reply.error;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(page.data), page.size), reply.body);
  std::ifstream file(dir_ + "/headers");
  std::stringstream text;
  text << file.rdbuf();
  // Not const, because operator[] gives an empty string for a header that did not come; the
  // comparison then fails with a readable message.
  std::map<std::string, std::string> h = Headers(text.str());
  EXPECT_EQ("text/html; charset=utf-8", h["content-type"]);
  EXPECT_EQ(page.etag, h["etag"]);
  EXPECT_EQ("no-cache", h["cache-control"]);
  EXPECT_EQ("DENY", h["x-frame-options"]);
  EXPECT_EQ("nosniff", h["x-content-type-options"]);
  EXPECT_NE(std::string::npos, h["content-security-policy"].find("default-src 'self'")) << text.str();

  // The same file again: 304, no body.
  const CurlReply again = Get("/", {"-H", std::string("If-None-Match: ") + page.etag});
  EXPECT_EQ(304, again.status);
  EXPECT_EQ("", again.body);
  EXPECT_EQ(200, Get("/", {"-H", "If-None-Match: \"another\""}).status);

  // Goes through the table of embedded files itself, so a file added there is tested without a
  // change here. The type and the size are compared, not the bytes.
  for (const WebAssets::Asset* a = WebAssets::begin(); a != WebAssets::end(); ++a) {
    const CurlReply file_reply = Get(a->path);
    EXPECT_EQ(200, file_reply.status) << a->path;
    EXPECT_EQ(a->type, file_reply.content_type) << a->path;
    EXPECT_EQ(a->size, file_reply.body.size()) << a->path;
  }
  // A wrong method on the page is answered as such, 405 and not 401, although no token is sent.
  EXPECT_EQ(405, Curl({"-X", "POST", "-d", "{}", Url("/")}).status);
  // The last path looks like one of the page's files but is not in the table. It gets 401 like the
  // data: a path is open because the table has it, not because of how it begins.
  for (const char* data : {"/devices", "/quantities", "/devices/12/history", "/events", "/page/nothing.js"})
    EXPECT_EQ(401, Get(data).status) << data;
  // The same path as above, now with the token, which shows that the 401 came from the missing
  // token.
  EXPECT_EQ(200, Get("/quantities", {"-H", std::string("Authorization: Bearer ") + kToken}).status);
}

TEST_F(PageEndpoint, TheQuantitiesAsTheTableHasThem) {
  Start();
  const Json::Value list = ParseJson(Get("/quantities").body)["quantities"];
  // Has to stop the test when it fails, since the loop uses one index for both lists.
  ASSERT_EQ(Quantities::All().size(), list.size());
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Quantity& q = Quantities::All()[i];
    EXPECT_EQ(q.name, list[i]["name"].asString());
    EXPECT_EQ(q.key, list[i]["key"].asString());
    EXPECT_EQ(q.unit, list[i]["unit"].asString());
    EXPECT_EQ(q.decimals, list[i]["decimals"].asInt());
    EXPECT_DOUBLE_EQ(q.factor, list[i]["factor"].asDouble());
    // The address a page shows is the quantity's word plus 10, so word 0 is address 10.
    EXPECT_EQ(10 + q.word, list[i]["address"].asInt());
  }
}

TEST_F(PageEndpoint, AStreamStartsWithEachDeviceThenCarriesEachRound) {
  // A keep-alive every 200 ms instead of the usual 15 s, so that the last check does not wait
  // long.
  Start("", 200);
  StreamClient stream(server_->TcpPort(), "");
  // Device 13 is the last in the list, so once it is seen the event of 12 has come as well and
  // there are two to count.
  ASSERT_TRUE(stream.ReadUntil("\"dataId\":13")) << stream.Text();
  EXPECT_NE(std::string::npos, stream.Text().find("Content-Type: text/event-stream")) << stream.Text();
  EXPECT_NE(std::string::npos, stream.Text().find("Transfer-Encoding: chunked")) << stream.Text();
  std::vector<Json::Value> events = stream.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_FALSE(events[0]["device"]["hasRound"].asBool());
  EXPECT_TRUE(events[0]["nowUtcMs"].isInt64());

  service_.Round(12, 2345);
  // The first events carry "rounds":0, so this text can come only from the round just made.
  ASSERT_TRUE(stream.ReadUntil("\"rounds\":1")) << stream.Text();
  events = stream.Events();
  ASSERT_EQ(3u, events.size());
  const Json::Value& device = events[2]["device"];
  EXPECT_EQ(12u, device["dataId"].asUInt());
  EXPECT_EQ("online", device["state"].asString());
  EXPECT_DOUBLE_EQ(234.5, device["values"]["voltage_a"].asDouble());
  EXPECT_DOUBLE_EQ(0.0, device["values"]["current_a"].asDouble());
  EXPECT_EQ(1000, device["intervalMs"].asInt());

  // Nothing happens: the keep-alive comment still comes.
  EXPECT_TRUE(stream.ReadUntil(": keep-alive\n\n", 5000)) << stream.Text();
}

TEST_F(PageEndpoint, AtMostSoManyStreamsAndAClosedOneFreesItsPlace) {
  Start();
  std::vector<std::unique_ptr<StreamClient> > streams;
  for (size_t i = 0; i < EventHub::kMaxStreams; ++i) {
    streams.emplace_back(new StreamClient(server_->TcpPort(), ""));
    // Waiting for the first events makes sure the server has really opened this stream before the
    // next one asks.
    ASSERT_TRUE(streams.back()->ReadUntil("\"dataId\":13")) << i;
  }
  // One more than the bound. The refusal is an ordinary answer that ends, so Curl can fetch it; an
  // accepted stream would stay open.
  const CurlReply refused = Get("/events");
  EXPECT_EQ(503, refused.status);
  EXPECT_NE(std::string::npos, refused.body.find("event streams are open")) << refused.body;
  // The other answers go on meanwhile.
  EXPECT_EQ(200, Get("/devices").status);

  // Destroys the last client, which closes its connection.
  streams.pop_back();
  bool taken = false;
  // The server learns of the close in its own time, so the place is asked for again and again: 50
  // tries of at most 1 s, with 0.1 s between them, make 55 s at worst.
  for (int i = 0; i < 50 && !taken; ++i) {
    StreamClient next(server_->TcpPort(), "");
    taken = next.ReadUntil("\"dataId\":13", 1000);
    if (!taken) usleep(100000);
  }
  EXPECT_TRUE(taken);
}

// A page that takes nothing while the rounds come gets, when it reads again, the newest event
// of each device and not one for every round.
TEST(EventHubStream, ASlowPageKeepsOnlyTheNewestEventOfEachDevice) {
  HandDevices service({12, 13});
  EventHub hub(service);
  // No thread runs this context. Its handlers run inside io.poll() on the test's thread, so the
  // order of rounds and deliveries is fixed.
  boost::asio::io_context io;
  // A keep-alive of a minute, far longer than the test should take, so none gets between the
  // events that are counted.
  hub.Attach(io, std::make_shared<Poster>(io), std::chrono::milliseconds(60000));
  std::shared_ptr<BodyStream> stream = hub.Open();
  ASSERT_TRUE(stream);
  std::string first;
  // The test reads `first` straight after this call without a poll, so it counts on Next calling
  // back at once when there is something to send.
  stream->Next([&](std::string text, BodyStream::Piece) { first = text; });
  EXPECT_EQ(2u, [&] {
    size_t n = 0;
    for (size_t at = 0; (at = first.find("event: device", at)) != std::string::npos; ++at) ++n;
    return n;
  }());

  // Each round's event made and handed to the stream, which is not taking any.
  for (int i = 1; i <= 1000; ++i) {
    service.Round(12, static_cast<uint16_t>(i));
    io.poll();
  }
  // A round of the other device, so that the newest event has to be kept for each device and not
  // just one for the whole stream.
  service.Round(13, 7);
  io.poll();
  std::string next;
  stream->Next([&](std::string text, BodyStream::Piece) { next = text; });
  size_t events = 0;
  for (size_t at = 0; (at = next.find("event: device", at)) != std::string::npos; ++at) ++events;
  // 1001 rounds were told and two events come out. The count 1000 without 999 shows that the one
  // kept for device 12 is the last.
  EXPECT_EQ(2u, events) << next;
  EXPECT_NE(std::string::npos, next.find("\"rounds\":1000")) << next;
  EXPECT_EQ(std::string::npos, next.find("\"rounds\":999")) << next;
  // Done while io still exists: io is declared after hub and so is destroyed before it.
  hub.Detach();
}

TEST_F(PageEndpoint, AChartWindowReducedOnTheHost) {
  // An hour of rows, one a second, written and closed before the server opens the file.
  Store(3600);
  Start();
  const std::string base =
      "/devices/12/history?quantity=voltage_a&since=" + std::to_string(kT0) + "&until=" + std::to_string(kT0 + 3600000);
  const Json::Value all = ParseJson(Get(base + "&points=2000").body);
  EXPECT_EQ(3600, all["rows"].asInt());
  EXPECT_EQ(2000u, all["t"].size()) << "2000 points of 1800 ms, one row or two in each";
  const Json::Value few = ParseJson(Get(base + "&points=60").body);
  // The window of 3600000 ms divided by 60 points.
  EXPECT_EQ(60000, few["bucketMs"].asInt());
  ASSERT_EQ(60u, few["t"].size());
  const Json::Value& s = few["series"][0];
  EXPECT_EQ("voltage_a", s["quantity"].asString());
  EXPECT_EQ("V", s["unit"].asString());
  for (Json::ArrayIndex i = 0; i < 60; ++i) {
    // Every bucket holds one full cycle of the words 2300 to 2359, so its smallest value is 230.0
    // and both its largest and its last are 235.9.
    EXPECT_DOUBLE_EQ(230.0, s["min"][i].asDouble());
    EXPECT_DOUBLE_EQ(235.9, s["max"][i].asDouble());
    EXPECT_DOUBLE_EQ(235.9, s["last"][i].asDouble());
  }
  // Both ways of giving a time name the same window.
  const Json::Value iso =
      ParseJson(Get("/devices/12/history?quantity=voltage_a&points=60&since=" + Clock::UtcText(kT0) +
                    "&until=" + Clock::UtcText(kT0 + 3600000))
                    .body);
  EXPECT_EQ(few["t"], iso["t"]);
  // The query names no quantity either, yet the answer is 404: the unknown device is what counts.
  EXPECT_EQ(404, Get("/devices/99/history").status);
}

struct BadQuery {
  const char* name;
  const char* query;
  const char* says;
};

// Found by GoogleTest through the argument's namespace, so it must stay beside BadQuery. A failure
// then prints the case's name and not the bytes of three pointers.
void PrintTo(const BadQuery& c, std::ostream* os) { *os << c.name; }

class HistoryQuery : public testing::TestWithParam<BadQuery> {};

TEST_P(HistoryQuery, RefusedWithWhatIsWrong) {
  const BadQuery& c = GetParam();
  // Cuts "a=1&b=2" into a map as the server would pass it. Nothing is percent-decoded here, so the
  // queries in the table must be plain text.
  std::map<std::string, std::string> items;
  std::istringstream parts(c.query);
  std::string part;
  while (std::getline(parts, part, '&')) items[part.substr(0, part.find('='))] = part.substr(part.find('=') + 1);
  DeviceService::DeviceView view;
  view.data_id = 12;
  HistoryRoutes::Request request;
  std::string error;
  // kT0 stands for the present time, so a case that gives no times still has a valid window and
  // fails for the reason it is meant to.
  EXPECT_FALSE(HistoryRoutes::Parse(view, items, kT0, true, request, error));
  EXPECT_NE(std::string::npos, error.find(c.says)) << error;
}

// Each query has one thing wrong. The trailing comma of "empty_name" makes a second name of no
// characters. 31 days are 31 x 86400000 = 2678400000 ms, so "over_31_days" is too long by a single
// millisecond. The names become part of the test names, where GoogleTest takes letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryQuery,
    testing::Values(BadQuery{"unknown_quantity", "quantity=voltage_x", "none of the meter's"},
                    BadQuery{"no_quantity", "points=10", "none of the meter's"},
                    BadQuery{"empty_name", "quantity=voltage_a,", "none of the meter's"},
                    BadQuery{"nine_quantities",
                             "quantity=voltage_a,voltage_b,voltage_c,voltage_ab,voltage_bc,voltage_ca,current_a,"
                             "current_b,current_c",
                             "at most 8"},
                    BadQuery{"no_points", "quantity=voltage_a&points=0", "points"},
                    BadQuery{"too_many_points", "quantity=voltage_a&points=2001", "points"},
                    BadQuery{"points_not_a_number", "quantity=voltage_a&points=1e3", "points"},
                    BadQuery{"bad_since", "quantity=voltage_a&since=yesterday", "since"},
                    BadQuery{"bad_until", "quantity=voltage_a&until=2026-13-01T00:00:00Z", "until"},
                    BadQuery{"backwards", "quantity=voltage_a&since=2000&until=1000", "end after it begins"},
                    BadQuery{"empty_window", "quantity=voltage_a&since=1000&until=1000", "end after it begins"},
                    BadQuery{"over_31_days", "quantity=voltage_a&since=0&until=2678400001", "31 days"}),
    [](const testing::TestParamInfo<BadQuery>& info) { return std::string(info.param.name); });

TEST(HistoryQueryDefaults, TheLastHourAndAGapOfAFewPeriods) {
  DeviceService::DeviceView view;
  view.data_id = 12;
  view.interval_ms = 10000;
  HistoryRoutes::Request r;
  std::string error;
  ASSERT_TRUE(HistoryRoutes::Parse(view, {{"quantity", "voltage_b,voltage_a,voltage_b"}}, kT0, true, r, error))
      << error;
  EXPECT_EQ(kT0 - 3600000, r.window.since_ms);
  EXPECT_EQ(kT0, r.window.until_ms);
  EXPECT_EQ(HistoryRoutes::kDefaultPoints, r.points);
  // Three periods of 10000 ms.
  EXPECT_EQ(30000, r.gap_ms);
  ASSERT_EQ(2u, r.quantities.size()) << "each quantity once, in the order asked";
  EXPECT_STREQ("voltage_b", r.quantities[0]->name);
  // With no interval, three periods would be 0 and every step between rows would count as a gap,
  // so the lower bound applies. The request is used again, which also shows that Parse sets the
  // gap anew.
  view.interval_ms = 0;
  ASSERT_TRUE(HistoryRoutes::Parse(view, {{"quantity", "voltage_a"}}, kT0, true, r, error));
  EXPECT_EQ(HistoryRoutes::kMinGapMs, r.gap_ms);
}

TEST_F(PageEndpoint, TheCsvOfAWindowInPiecesAndInUnits) {
  Store(1200);
  Start();
  // Leaves out the first 100 rows. The window begins at row 100 and its end is the time just after
  // the last row, 1199, so 1100 rows remain.
  const std::string query = "?since=" + std::to_string(kT0 + 100000) + "&until=" + std::to_string(kT0 + 1200000);
  // HTTP/1.0 has no chunked encoding, so the end of the body has to be marked in another way; the
  // rows must be the same with both.
  for (const char* version : {"--http1.1", "--http1.0"}) {
    const CurlReply reply = Get("/devices/12/history.csv" + query, {version});
    ASSERT_EQ(200, reply.status) << version << reply.error;
    EXPECT_EQ("text/csv; charset=utf-8", reply.content_type);
    std::istringstream lines(reply.body);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(0u, line.find("id,dataId,recordId,source,time,utc,voltage_a_V,")) << line;
    int n = 0;
    while (std::getline(lines, line)) {
      ++n;
      // Row ids count from 1 while the rows count from 0: the first line, n = 1, is row 100 with
      // id 101.
      EXPECT_EQ(0u, line.find(std::to_string(100 + n) + ",12,5156,poll,")) << line;
      // voltage_a is the seventh column.
      std::istringstream fields(line);
      std::string field;
      // Each pass overwrites `field`, so the seventh value is what remains.
      for (int f = 0; f < 7; ++f) std::getline(fields, field, ',');
      char expected[16];
      // Line n is row 99 + n. For n = 1 that is row 100, 100 % 60 = 40, word 2340 and the text
      // "234.0".
      std::snprintf(expected, sizeof expected, "%.1f", (2300 + (99 + n) % 60) * 0.1);
      EXPECT_EQ(expected, field) << line;
    }
    EXPECT_EQ(1100, n) << version << ": every row of the window, over three pieces";
  }
}

TEST_F(PageEndpoint, NoStoreIsAnErrorAnswerNotAnEmptyFile) {
  // Store is not called, so there is no file at the server's store path. The CSV path must answer
  // with the JSON error too, since an empty CSV would look like a window without rows.
  Start();
  for (const char* path : {"/devices/12/history.csv", "/devices/12/history?quantity=voltage_a"}) {
    const CurlReply reply = Get(path);
    EXPECT_EQ(503, reply.status) << path;
    EXPECT_NE(std::string::npos, ParseJson(reply.body)["error"].asString().find("is not there")) << reply.body;
  }
}

}  // namespace
