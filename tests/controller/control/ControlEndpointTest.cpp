// The control endpoint as a user meets it: curl on the Unix socket and on 127.0.0.1, a meter
// from the plug-in on a libmodbus line to qlt507d-sim, the requests run on the line's thread.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Curl.h"
#include "ParseJson.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "TestLineService.h"
#include "UnixHttp.h"
#include "control/ControlServer.h"

namespace {

// The error cases send near misses of this text, one a byte short and one with its last letter in
// upper case, so a change here must be carried over to them.
const char kToken[] = "t0ken-for-tests";

// Builds a chain for one test: the simulator offers a line, the service polls it, and the server
// answers for the service on a socket in a temporary directory. The constructor sets only the
// paths, so a test must call Start before any request.
class ControlEndpoint : public testing::Test {
 protected:
  ControlEndpoint() : dir_(temp_.path()), socket_(temp_.Path("host.sock")) {}
  // The server goes first because it was built on the service, then the service because it polls
  // the simulator's line. temp_ is declared before the other members and so is destroyed last,
  // after the socket's user is gone.
  ~ControlEndpoint() override {
    server_.reset();
    service_.reset();
    sim_.reset();
  }

  // Returns void because ASSERT_TRUE may only be used in such functions. A second call in one test
  // needs server_ and service_ reset beforehand, as the first step replaces the simulator under
  // them.
  void Start(const std::vector<std::string>& sim_args, const std::string& token = "", int interval_ms = 50,
             size_t capacity = 8, int deadline_ms = 30000) {
    sim_.reset(new SimProcess(sim_args));
    TestLineService::Options options;
    // The path is known only once the simulator exists, which is why it is made before the options
    // are filled.
    options.line = sim_->path();
    options.interval_ms = interval_ms;
    options.queue_capacity = capacity;
    service_.reset(new TestLineService(options));
    server_.reset(new ControlServer(*service_));
    ControlServer::Settings settings;
    settings.socket_path = socket_;
    // No port is set here. Tests that go over TCP ask the running server for it with TcpPort().
    settings.tcp_host = "127.0.0.1";
    settings.token = token;
    settings.line_deadline_ms = deadline_ms;
    std::string error;
    ASSERT_TRUE(server_->Start(settings, error)) << error;
  }

  // An empty token yields no header at all rather than a header with nothing after "Bearer", so
  // the default arguments send a request without credentials.
  std::vector<std::string> Auth(const std::string& token) const {
    if (token.empty()) return {};
    return {"-H", "Authorization: Bearer " + token};
  }
  // With --unix-socket curl connects to the file, and the host in the URL only fills the Host
  // header.
  CurlReply Get(const std::string& path, const std::string& token = "") {
    std::vector<std::string> args = {"--unix-socket", socket_};
    for (const std::string& a : Auth(token)) args.push_back(a);
    args.push_back("http://localhost" + path);
    return Curl(args);
  }
  // The body travels through a file and --data-binary, which sends the bytes unchanged and makes
  // curl use POST. The counter gives each call its own file: body0, body1 and so on.
  CurlReply Post(const std::string& path, const std::string& body, const std::string& token = "") {
    const std::string file = temp_.Path("body" + std::to_string(bodies_++));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // curl opens the file.
    std::ofstream(file, std::ios::binary) << body;
    std::vector<std::string> args = {"--unix-socket", socket_,   "-H", "Content-Type: application/json",
                                     "--data-binary", "@" + file};
    for (const std::string& a : Auth(token)) args.push_back(a);
    args.push_back("http://localhost" + path);
    return Curl(args);
  }

  TempDir temp_{"qlt507d-endpoint"};
  std::string dir_;
  std::string socket_;
  int bodies_ = 0;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<TestLineService> service_;
  std::unique_ptr<ControlServer> server_;
};

// One write and what must come of it on both sides: function, address and values are what the
// meter should log, outcome and cause what the client should read.
struct WriteCase {
  const char* name;
  std::vector<std::string> sim_args;
  const char* body;
  // The Modbus function: 6 writes a single register, 16 several. The test also derives the
  // expected request number from it.
  int function;
  int address;
  std::vector<uint16_t> values;
  const char* outcome;
  const char* cause;  // nullptr when confirmed
};

// GoogleTest finds this by the argument's type when it prints a parameter, and failures then show
// the case name instead of the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class EndpointWrite : public ControlEndpoint, public testing::WithParamInterface<WriteCase> {};

TEST_P(EndpointWrite, TheAnswerWaitsForTheOutcome) {
  const WriteCase& c = GetParam();
  std::vector<std::string> sim_args = {"--freeze"};
  // The case's faults are added after --freeze, so the meter is frozen in each case, with or
  // without a fault.
  sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
  Start(sim_args);
  ASSERT_TRUE(service_->WaitForRounds(1));

  const CurlReply reply = Post("/devices/12/write", c.body);
  // The status is 200 even when the meter refuses or stays silent. HTTP reports that the request
  // was carried out, and the body tells how the write ended.
  ASSERT_EQ(200, reply.status) << reply.error << reply.body;
  EXPECT_EQ("application/json", reply.content_type);
  const Json::Value answer = ParseJson(reply.body);
  EXPECT_EQ(12u, answer["dataId"].asUInt());
  // A single value must be run as request 206 and a list as 210. For
  // {"address":20,"values":[1,2,3]} the function is 16, so 210 is expected.
  EXPECT_EQ(c.function == 6 ? 206 : 210, answer["request"].asInt());
  EXPECT_EQ(c.outcome, answer["outcome"].asString()) << reply.body;
  // A confirmed write must leave the member out altogether; an empty cause would fail here.
  if (c.cause == nullptr) {
    EXPECT_FALSE(answer.isMember("cause")) << reply.body;
  } else {
    EXPECT_EQ(c.cause, answer["cause"].asString()) << reply.body;
  }

  // The meter got the write once, whole, between reads.
  ASSERT_TRUE(service_->WaitForRounds(answer["outcome"] == "confirmed" ? 3 : 2));
  int writes = 0;
  for (const SimProcess::Entry& e : sim_->entries()) {
    // Function 3 is the poll's register read. With those skipped only writes remain, so a repeated
    // or split write would raise the count above 1.
    if (e.function == 3) continue;
    ++writes;
    EXPECT_EQ(c.function, e.function);
    EXPECT_EQ(c.address, e.address);
    EXPECT_EQ(c.values, e.values);
  }
  EXPECT_EQ(1, writes);
}

// The faults touch only the answer: the simulator must log the write in each case, even when it
// stays silent. "refused" stands for an answer that does not match the write, while "not answered"
// covers both a time-out and an exception answer. The last argument turns the case name into the
// test name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointWrite,
    testing::Values(
        WriteCase{"one_confirmed", {}, R"({"address":20,"value":7})", 6, 20, {7}, "confirmed", nullptr},
        WriteCase{"many_confirmed", {}, R"({"address":20,"values":[1,2,3]})", 16, 20, {1, 2, 3}, "confirmed", nullptr},
        WriteCase{"one_refused",
                  {"--fault", "echo:fn=6"},
                  R"({"address":20,"value":7})",
                  6,
                  20,
                  {7},
                  "refused",
                  "the answer did not echo the write"},
        WriteCase{"many_refused",
                  {"--fault", "echo:fn=16"},
                  R"({"address":20,"values":[1,2]})",
                  16,
                  20,
                  {1, 2},
                  "refused",
                  "the answer did not echo the write"},
        WriteCase{"one_unanswered",
                  {"--fault", "silent:fn=6"},
                  R"({"address":20,"value":7})",
                  6,
                  20,
                  {7},
                  "not answered",
                  "no answer (time-out)"},
        WriteCase{"refused_by_exception",
                  {"--fault", "exception:fn=6"},
                  R"({"address":20,"value":7})",
                  6,
                  20,
                  {7},
                  "not answered",
                  "exception answer: exception 4 (Slave device or server failure)"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(ControlEndpoint, AConfirmedWriteIsReadBackByTheNextRound) {
  Start({"--freeze"});
  ASSERT_TRUE(service_->WaitForRounds(1));
  const CurlReply reply = Post("/devices/12/write", R"({"address":19,"value":1234})");
  ASSERT_EQ("confirmed", ParseJson(reply.body)["outcome"].asString()) << reply.body;
  // Register 19 is "Pa", shown divided by 1000 in 32-bit float arithmetic. The plug-in rebuilds
  // its snapshot once a second at most, so a later round shows it.
  const double expected = static_cast<double>(1234.0f / 1000.0f);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  double shown = 0;
  // Each pass reads the snapshot and, if it is still old, waits for one more round instead of
  // sleeping. With 5 rounds counted, it waits for the sixth. After 30 seconds the loop ends and
  // the check below reports the last value seen.
  while (std::chrono::steady_clock::now() < deadline) {
    const CurlReply snapshot = Get("/devices/12/snapshot");
    ASSERT_EQ(200, snapshot.status);
    shown = ParseJson(snapshot.body)["Pa"].asDouble();
    if (shown == expected) break;
    const int rounds = ParseJson(Get("/devices").body)["devices"][0]["counters"]["rounds"].asInt();
    ASSERT_TRUE(service_->WaitForRounds(rounds + 1));
  }
  EXPECT_EQ(expected, shown);
}

// A failed lookup is still a 200 answer, with the text in "failure" and no "value". The id
// 4294967295 is the largest 32-bit unsigned number, so it also shows that the id is not cut down
// or taken as negative on the way.
TEST_F(ControlEndpoint, ValueQueriesGiveTheDevicesOwnFailure) {
  const struct {
    std::vector<std::string> sim_args;
    bool wait_round;
    const char* query;
    const char* failure;
  } cases[] = {
      {{"--fault", "silent"}, false, "id=1&name=Ua", "数据未就绪"},
      {{}, true, "id=1&name=Ua", "不支持变量"},
      {{}, true, "id=4294967295&name=%E5%8A%9F%E7%8E%87%E5%9B%A0%E6%95%B0", "不支持变量"},
  };
  for (const auto& c : cases) {
    Start(c.sim_args);
    if (c.wait_round) {
      ASSERT_TRUE(service_->WaitForRounds(1));
    }
    const CurlReply reply = Get(std::string("/devices/12/value?") + c.query);
    ASSERT_EQ(200, reply.status) << reply.error << reply.body;
    const Json::Value answer = ParseJson(reply.body);
    EXPECT_EQ(c.failure, answer["failure"].asString()) << reply.body;
    EXPECT_FALSE(answer.isMember("value"));
    // With a silent meter the round counter must still be 0 after the answer, which proves that
    // the failure was given without a round to draw on.
    if (!c.wait_round) {
      EXPECT_EQ(0, ParseJson(Get("/devices").body)["devices"][0]["counters"]["rounds"].asInt());
    }
    // Both must be gone before the next Start replaces the simulator whose line they use. It also
    // frees the socket path, which is the same for each case.
    server_.reset();
    service_.reset();
  }
}

TEST_F(ControlEndpoint, DevicesSnapshotAndRequestsShowTheLine) {
  Start({"--freeze"});
  ASSERT_TRUE(service_->WaitForRounds(1));
  const Json::Value devices = ParseJson(Get("/devices").body)["devices"];
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ(12u, devices[0]["dataId"].asUInt());
  EXPECT_EQ("online", devices[0]["state"].asString());
  EXPECT_EQ(sim_->path(), devices[0]["line"].asString());
  EXPECT_TRUE(devices[0]["hasRound"].asBool());
  EXPECT_GE(devices[0]["counters"]["rounds"].asInt(), 1);

  // The text is the plug-in's own: the same as request 801 through the request path.
  const CurlReply snapshot = Get("/devices/12/snapshot");
  ASSERT_EQ(200, snapshot.status);
  const Json::Value doc = ParseJson(snapshot.body);
  // These are 24 numbers and the update time. The metrics test relies on the same 24.
  EXPECT_EQ(25u, doc.size()) << snapshot.body;
  // The first line feed must be the last character, so the document is one line and ends with
  // exactly one line feed.
  EXPECT_EQ(snapshot.body.find('\n'), snapshot.body.size() - 1) << snapshot.body;
  const Json::Value r801 = ParseJson(Post("/devices/12/request", R"({"code":801})").body);
  EXPECT_EQ(0, r801["result"].asInt());
  // A round may complete between the two (one every 50 ms): the frozen meter's numbers are the
  // same, the update time may be a second on.
  Json::Value numbers = doc;
  // The answer carries the document as a string inside its own JSON, so it has to be parsed a
  // second time.
  Json::Value numbers801 = ParseJson(r801["text"].asString());
  numbers.removeMember("更新时间");
  numbers801.removeMember("更新时间");
  EXPECT_EQ(24u, numbers.size());
  EXPECT_EQ(numbers, numbers801);

  // Request 0 reports the write outcome: none yet.
  const Json::Value r0 = ParseJson(Post("/devices/12/request", R"({"code":0})").body);
  // Before any write the outcome is -1. ALateLinesAnswerGoesToNoOne sees the same request give 1
  // after a confirmed write.
  EXPECT_EQ(-1, r0["outcome"].asInt());
  EXPECT_EQ(4, r0["outUsed"].asInt());
  // Request 310: a text the plug-in rejects gives -1, a parsed one the controller's result.
  const Json::Value bad = ParseJson(Post("/devices/12/request", R"({"code":310,"json":"{\"unclosed\":"})").body);
  EXPECT_EQ(-1, bad["result"].asInt());
  const Json::Value good = ParseJson(Post("/devices/12/request", R"({"code":310,"json":{"signal_id":3}})").body);
  EXPECT_EQ(310, good["request"].asInt());
  EXPECT_TRUE(good.isMember("result"));
}

TEST_F(ControlEndpoint, SnapshotBeforeAnyRoundIsThePluginsNullDocument) {
  // A meter that never answers lets no round complete, so the snapshot stays in this state however
  // long the request takes. That is why no wait is needed here.
  Start({"--fault", "silent"});
  const CurlReply reply = Get("/devices/12/snapshot");
  ASSERT_EQ(200, reply.status) << reply.body;
  EXPECT_EQ("null\n", reply.body);
}

// The metrics parsed by a Prometheus parser, checked against the snapshot and the counters.
TEST_F(ControlEndpoint, MetricsMatchTheSnapshotAndCounters) {
  // The snapshot, the counters and the metrics come from three separate requests and are compared
  // exactly, so no poll may fall between them. The interval of 3600000 ms is one hour, which is
  // also the upper bound for the age below.
  Start({"--freeze"}, "", 3600000);  // one poll, then none during the test
  ASSERT_TRUE(service_->WaitForRounds(1));
  const Json::Value doc = ParseJson(Get("/devices/12/snapshot").body);
  const Json::Value device = ParseJson(Get("/devices").body)["devices"][0];
  const CurlReply metrics = Get("/metrics");
  ASSERT_EQ(200, metrics.status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", metrics.content_type);

  const std::string in = dir_ + "/metrics.txt", out = dir_ + "/samples";
  std::ofstream(in, std::ios::binary) << metrics.body;
  // The macro is a string literal, joined to its neighbours by the preprocessor's usual rule for
  // adjacent literals. The shell feeds the metrics in and collects the samples, and a status of 0
  // means that the parser ran through.
  ASSERT_EQ(0, std::system(("/usr/bin/python3 " QLT507D_PARSE_METRICS " < " + in + " > " + out).c_str()));
  std::map<std::string, double> snapshot, counters, state;
  // A negative start makes the lower bound below fail if the age sample is missing.
  double age = -1;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Each line is one sample as an array: name, labels, value, type.
    const Json::Value s = ParseJson(line);
    const std::string name = s[0].asString();
    EXPECT_EQ("12", s[1]["data_id"].asString()) << line;
    if (name == "qlt507d_snapshot_value") snapshot[s[1]["key"].asString()] = s[2].asDouble();
    if (name == "qlt507d_device_state") state[s[1]["state"].asString()] = s[2].asDouble();
    if (name == "qlt507d_last_round_age_seconds") age = s[2].asDouble();
    // Counters are collected by their declared type, not by name, so one exported with another
    // type is missing from the map and fails the check below.
    if (s[3].asString() == "counter") counters[name] = s[2].asDouble();
  }
  ASSERT_EQ(24u, snapshot.size());
  for (const std::string& key : doc.getMemberNames()) {
    // The update time is text and has no sample, which is why 24 entries are expected and not 25.
    if (!doc[key].isNumeric()) continue;
    // The count comes first because operator[] on the map would add a missing key with the value
    // 0, and a real reading of 0 would then seem to match.
    ASSERT_EQ(1u, snapshot.count(key)) << key;
    EXPECT_EQ(doc[key].asDouble(), snapshot[key]) << key;
  }
  // Each state has its own sample, 1 for the present one and 0 for the others, so the whole map is
  // compared.
  EXPECT_EQ((std::map<std::string, double>{{"offline", 0}, {"online", 1}, {"unknown", 0}}), state);
  EXPECT_GE(age, 0.0);
  EXPECT_LT(age, 3600.0);
  const std::map<std::string, const char*> names = {{"qlt507d_polls_total", "polls"},
                                                    {"qlt507d_rounds_total", "rounds"},
                                                    {"qlt507d_timeouts_total", "timeouts"},
                                                    {"qlt507d_crc_errors_total", "crcErrors"},
                                                    {"qlt507d_line_down_total", "lineDown"}};
  for (const auto& n : names) {
    ASSERT_EQ(1u, counters.count(n.first)) << n.first;
    EXPECT_EQ(device["counters"][n.second].asDouble(), counters[n.first]) << n.first;
  }
}

// Holds the device's line with a job of its own until Release.
class LineHold {
 public:
  // Returns only once the job is running, so the line is certainly busy afterwards and whatever is
  // submitted next has to queue. That wait also keeps the local promise alive while the job refers
  // to it.
  explicit LineHold(TestLineService& service) : released_(release_.get_future().share()) {
    std::promise<void> running;
    // The job takes its own copy of the future, so it does not depend on this object's members
    // while it waits.
    std::shared_future<void> released = released_;
    service.Submit(12, [&running, released](SPModbus&, DeviceStats&) {
      running.set_value();
      released.wait();
    });
    running.get_future().wait();
  }
  // Frees the line when a failed assertion leaves the test early. Without it the line's thread
  // would stay blocked in the job while the fixture is torn down.
  ~LineHold() { Release(); }
  void Release() {
    // A promise may be set only once and throws on a second try. The flag lets a test call Release
    // itself and the destructor call it again.
    if (!done_) release_.set_value();
    done_ = true;
  }

 private:
  // Must stay declared before released_, which is initialised from its future.
  std::promise<void> release_;
  std::shared_future<void> released_;
  bool done_ = false;
};

// Waits until the line has run everything queued before.
void Drain(TestLineService& service) {
  std::promise<void> ran;
  // The result is checked before waiting because a job that was not queued would never set the
  // promise, and the wait below would not end.
  ASSERT_EQ(DeviceService::Submitted::Queued, service.Submit(12, [&ran](SPModbus&, DeviceStats&) { ran.set_value(); }));
  ran.get_future().wait();
}

TEST_F(ControlEndpoint, ALateLinesAnswerGoesToNoOne) {
  // The server's deadline is cut from 30 seconds to 300 ms, so a held line soon runs past it.
  Start({"--freeze"}, "", 50, 8, 300);
  ASSERT_TRUE(service_->WaitForRounds(1));
  // Both requests go through this one client, so an answer delivered late for the first would be
  // read as the answer to the second.
  UnixHttp http(socket_);
  // Taken after the first round and before the write, so the write sits in the queue until the
  // deadline passes and the client gets 504.
  LineHold hold(*service_);
  const UnixHttp::Reply late = http.Send("POST", "/devices/12/write", R"({"address":20,"value":9})");
  EXPECT_EQ(504, late.status) << late.body;
  hold.Release();
  Drain(*service_);

  // The write still ran when the line was free; the connection's next answer is its own.
  bool written = false;
  // The function is tested first, so values[0] is looked at only for writes, never for the logged
  // reads.
  for (const SimProcess::Entry& e : sim_->entries()) written = written || (e.function == 6 && e.values[0] == 9);
  EXPECT_TRUE(written);
  const UnixHttp::Reply next = http.Send("POST", "/devices/12/request", R"({"code":0})");
  ASSERT_EQ(200, next.status) << next.body;
  const Json::Value answer = ParseJson(next.body);
  // The number tells whose answer this is: a stray answer to the write would carry 206. The
  // outcome 1 below then shows that the write was confirmed although its client had been told 504.
  EXPECT_EQ(0, answer["request"].asInt()) << next.body;
  EXPECT_EQ(1, answer["outcome"].asInt()) << next.body;
}

TEST_F(ControlEndpoint, StoppingWithARequestOnTheLineClosesItsConnection) {
  Start({"--freeze"});
  ASSERT_TRUE(service_->WaitForRounds(1));
  LineHold hold(*service_);
  std::string outcome = "no answer yet";
  // Send blocks until an answer or a closed connection, so it needs its own thread while this one
  // stops the server. The exception is caught inside because one that leaves a thread's function
  // ends the whole program.
  std::thread client([this, &outcome] {
    try {
      UnixHttp http(socket_);
      outcome = std::to_string(http.Send("POST", "/devices/12/write", R"({"address":20,"value":3})").status);
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
  });
  // Stopping any earlier could close the connection before the request reached the line, and the
  // test would then cover a different case.
  ASSERT_TRUE(service_->WaitForQueued(1));
  server_->Stop();
  // The join also orders the threads: outcome is written by the client, and reading it is allowed
  // only after this.
  client.join();
  EXPECT_EQ("the connection closed before the answer", outcome);
  // The line runs the write after all; what it answers reaches no one and breaks nothing.
  hold.Release();
  Drain(*service_);
  struct stat st;
  // lstat must fail, since stopping the server removes its socket file.
  EXPECT_NE(0, lstat(socket_.c_str(), &st));
}

TEST_F(ControlEndpoint, AStoppedLineTakesNoRequest) {
  Start({"--freeze"});
  ASSERT_TRUE(service_->WaitForRounds(1));
  // Only the service stops. The server keeps listening, so the client gets a proper 503 and not a
  // refused connection.
  service_->Stop();
  const CurlReply reply = Post("/devices/12/write", R"({"address":20,"value":3})");
  EXPECT_EQ(503, reply.status) << reply.body;
  EXPECT_EQ("the device's line is stopping", ParseJson(reply.body)["error"].asString()) << reply.body;
  // The log may hold the poll's reads, function 3, and nothing else: the rejected write must not
  // have reached the meter.
  for (const SimProcess::Entry& e : sim_->entries()) EXPECT_EQ(3, e.function);
}

TEST_F(ControlEndpoint, ABodyAfterExpectGetsItsContinue) {
  Start({"--freeze"});
  ASSERT_TRUE(service_->WaitForRounds(1));
  // 48 registers from 10, the body spaced out past 1 KiB.
  std::string body = "{\"address\":10,\"values\":[";
  // The values run from 2000 to 2047. Their digits alone make 48 × 4 = 192 bytes, so it is the
  // padding between them that carries the body past 1024, as the assertion below confirms.
  for (int i = 0; i < 48; ++i)
    body += std::string(i ? ",                                " : "") + std::to_string(2000 + i);
  body += "]}";
  ASSERT_GT(body.size(), 1024u);
  const std::string file = dir_ + "/large";
  std::ofstream(file, std::ios::binary) << body;
  // Without the continue, curl would wait past its own time limit.
  const CurlReply reply = Curl({"--unix-socket", socket_, "-H", "Expect: 100-continue", "--expect100-timeout", "120",
                                "--data-binary", "@" + file, "http://localhost/devices/12/write"});
  ASSERT_EQ(200, reply.status) << reply.error << reply.body;
  EXPECT_EQ("confirmed", ParseJson(reply.body)["outcome"].asString()) << reply.body;
}

// One request that must fail and its HTTP status. The test adds the checks that all cases share,
// on the content type and the shape of the error.
struct ErrorCase {
  const char* name;
  const char* method;  // GET or POST
  const char* path;
  std::string body;
  const char* token;  // the token sent, nullptr for none
  bool tcp;
  bool line_held;  // the line busy and its queue full
  int status;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class EndpointError : public ControlEndpoint, public testing::WithParamInterface<ErrorCase> {};

TEST_P(EndpointError, AnsweredWithAOneLineJsonError) {
  const ErrorCase& c = GetParam();
  // A queue capacity of 1 lets a single waiting job fill it for the case with line_held.
  Start({"--freeze"}, kToken, 50, 1);
  ASSERT_TRUE(service_->WaitForRounds(1));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  if (c.line_held) {
    // One job holds the line, one more fills its queue.
    std::promise<void> running;
    ASSERT_EQ(DeviceService::Submitted::Queued, service_->Submit(12, [&running, released](SPModbus&, DeviceStats&) {
      running.set_value();
      released.wait();
    }));
    // The first job has to be running before the second is submitted. While it still waited, it
    // would take up the only place itself.
    running.get_future().wait();
    ASSERT_EQ(DeviceService::Submitted::Queued, service_->Submit(12, [](SPModbus&, DeviceStats&) {}));
  }

  std::vector<std::string> args;
  if (c.tcp) {
    args.push_back("http://127.0.0.1:" + std::to_string(server_->TcpPort()) + c.path);
  } else {
    args = {"--unix-socket", socket_, std::string("http://localhost") + c.path};
  }
  if (c.token != nullptr) args.insert(args.begin(), {"-H", std::string("Authorization: Bearer ") + c.token});
  if (std::string(c.method) == "POST") {
    const std::string file = dir_ + "/body";
    std::ofstream(file, std::ios::binary) << c.body;
    // --data-binary makes curl send POST and GET is its default, so only another method, such as
    // DELETE, has to be named with -X below.
    args.insert(args.begin(), {"--data-binary", "@" + file, "-H", "Content-Type: application/json"});
  } else if (std::string(c.method) != "GET") {
    args.insert(args.begin(), {"-X", c.method});
  }
  const CurlReply reply = Curl(args);
  // Released before the checks, so a failed assertion cannot leave the line blocked. When the line
  // is not held, no one waits on this and it has no effect.
  release.set_value();

  EXPECT_EQ(c.status, reply.status) << reply.error << reply.body;
  EXPECT_EQ("application/json", reply.content_type);
  ASSERT_FALSE(reply.body.empty());
  EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << reply.body;
  const Json::Value answer = ParseJson(reply.body);
  EXPECT_TRUE(answer["error"].isString()) << reply.body;
  // "error" must be the only member, so no partial result goes out with it.
  EXPECT_EQ(1u, answer.size()) << reply.body;
}

// Builds a write of n ones from address 0: Values(3) gives {"address":0,"values":[1,1,1]}. Modbus
// allows at most 123 registers in one such write, so 124 is the first count to be rejected.
std::string Values(int n) {
  std::string text = "{\"address\":0,\"values\":[";
  for (int i = 0; i < n; ++i) text += (i ? ",1" : "1");
  return text + "]}";
}

const char* const T = kToken;

// The misspelt "adress" is deliberate: it is the unknown member. In past_65536 each number is
// valid alone, but two registers from 65535 would need address 65536. The oversized body is 65537
// spaces, which is no JSON either, so 413 instead of 400 shows that size is judged before content.
// The queue_full row is a valid write that fails only because the line is held. A new row needs
// its own name, as names become test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointError,
    testing::Values(
        ErrorCase{"not_json", "POST", "/devices/12/write", "{\"address\":", T, false, false, 400},
        ErrorCase{"not_an_object", "POST", "/devices/12/write", "[1,2]", T, false, false, 400},
        // The reader throws past its stack limit: a body it cannot read, not the end of the host.
        ErrorCase{"nested_too_deep", "POST", "/devices/12/write", "{\"address\":" + std::string(3000, '['), T, false,
                  false, 400},
        ErrorCase{"request_nested_too_deep", "POST", "/devices/12/request",
                  "{\"code\":310,\"json\":" + std::string(3000, '['), T, false, false, 400},
        ErrorCase{"no_value", "POST", "/devices/12/write", R"({"address":1})", T, false, false, 400},
        ErrorCase{"value_and_values", "POST", "/devices/12/write", R"({"address":1,"value":1,"values":[1]})", T, false,
                  false, 400},
        ErrorCase{"unknown_member", "POST", "/devices/12/write", R"({"adress":1,"value":1})", T, false, false, 400},
        ErrorCase{"address_too_big", "POST", "/devices/12/write", R"({"address":65536,"value":1})", T, false, false,
                  400},
        ErrorCase{"address_negative", "POST", "/devices/12/write", R"({"address":-1,"value":1})", T, false, false, 400},
        ErrorCase{"value_too_big", "POST", "/devices/12/write", R"({"address":1,"value":65536})", T, false, false, 400},
        ErrorCase{"value_not_whole", "POST", "/devices/12/write", R"({"address":1,"value":1.5})", T, false, false, 400},
        ErrorCase{"value_as_text", "POST", "/devices/12/write", R"({"address":1,"value":"7"})", T, false, false, 400},
        ErrorCase{"no_values", "POST", "/devices/12/write", R"({"address":1,"values":[]})", T, false, false, 400},
        ErrorCase{"124_values", "POST", "/devices/12/write", Values(124), T, false, false, 400},
        ErrorCase{"past_65536", "POST", "/devices/12/write", R"({"address":65535,"values":[1,2]})", T, false, false,
                  400},
        ErrorCase{"write_as_request", "POST", "/devices/12/request", R"({"code":206})", T, false, false, 400},
        ErrorCase{"pointer_request", "POST", "/devices/12/request", R"({"code":803})", T, false, false, 400},
        ErrorCase{"json_request_without_json", "POST", "/devices/12/request", R"({"code":310})", T, false, false, 400},
        ErrorCase{"value_without_name", "GET", "/devices/12/value?id=1", "", T, false, false, 400},
        ErrorCase{"value_bad_id", "GET", "/devices/12/value?id=x&name=Ua", "", T, false, false, 400},
        ErrorCase{"no_token", "GET", "/devices", "", nullptr, false, false, 401},
        ErrorCase{"wrong_token", "GET", "/devices", "", "t0ken-for-test", false, false, 401},
        ErrorCase{"no_token_tcp", "GET", "/metrics", "", nullptr, true, false, 401},
        ErrorCase{"wrong_token_tcp", "POST", "/devices/12/write", R"({"address":1,"value":1})", "t0ken-for-testS", true,
                  false, 401},
        ErrorCase{"unknown_device", "POST", "/devices/13/write", R"({"address":1,"value":1})", T, false, false, 404},
        ErrorCase{"device_not_a_number", "GET", "/devices/x/snapshot", "", T, false, false, 404},
        ErrorCase{"unknown_path", "GET", "/devices/12/other", "", T, false, false, 404},
        ErrorCase{"unknown_top_path", "GET", "/nothing", "", T, true, false, 404},
        ErrorCase{"get_a_write", "GET", "/devices/12/write", "", T, false, false, 405},
        ErrorCase{"post_metrics", "POST", "/metrics", "{}", T, false, false, 405},
        ErrorCase{"delete_devices", "DELETE", "/devices", "", T, false, false, 405},
        ErrorCase{"body_over_64k", "POST", "/devices/12/write", std::string(64 * 1024 + 1, ' '), T, false, false, 413},
        ErrorCase{"queue_full", "POST", "/devices/12/write", R"({"address":1,"value":1})", T, false, true, 503}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST_F(ControlEndpoint, TheTokenOpensBothListeners) {
  Start({"--freeze"}, kToken);
  ASSERT_TRUE(service_->WaitForRounds(1));
  const std::string tcp = "http://127.0.0.1:" + std::to_string(server_->TcpPort());
  const CurlReply devices = Curl({"-H", std::string("Authorization: Bearer ") + kToken, tcp + "/devices"});
  EXPECT_EQ(200, devices.status) << devices.error;
  // No content type is given, so curl labels the body as a form. The write must be accepted all
  // the same.
  const CurlReply write = Curl({"-H", std::string("Authorization: Bearer ") + kToken, "--data-binary",
                                R"({"address":20,"value":5})", tcp + "/devices/12/write"});
  EXPECT_EQ("confirmed", ParseJson(write.body)["outcome"].asString()) << write.body;
  EXPECT_EQ(200, Get("/metrics", kToken).status);
  // HTTP takes the scheme's name in any case, so "bearer" has to work. The token itself is
  // compared exactly, as the wrong_token_tcp case shows.
  const CurlReply lower = Curl({"-H", std::string("Authorization: bearer ") + kToken, tcp + "/devices"});
  EXPECT_EQ(200, lower.status) << lower.body;
}

}  // namespace
