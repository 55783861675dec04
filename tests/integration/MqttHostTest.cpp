// qlt507d-host reporting to a real Mosquitto broker on 127.0.0.1: the meter is qlt507d-sim on
// a pty, the subscribers are libmosquitto clients of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <json/json.h>

#include "HostTest.h"
#include "ParseJson.h"
#include "Loopback.h"
#include "MosquittoBroker.h"
#include "MqttClient.h"
#include "TcpProxy.h"

namespace {

// Runs the host as a separate process against a real broker and compares what subscribers receive
// with what the host itself printed. A test starts the broker first, because the configuration
// written for the host carries the broker's port; the host then polls a simulated meter and
// publishes each completed round, while a test client collects the messages. The polled rounds in
// the host's --json output are the reference: their number is taken after the process has ended,
// when it can no longer grow, and is matched with the "seq" of the messages. Other tests break the
// connection, kill the host, send it requests or give it bad settings. The last one replaces the
// broker with a listener that stays silent.
std::string Compact(const Json::Value& v) {
  Json::FastWriter writer;
  std::string text = writer.write(v);
  // FastWriter ends its text with a newline; left in place, it would keep the text from being
  // found inside a payload or from equalling an expected value.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

using Messages = std::vector<MqttClient::Message>;

using Args = std::vector<std::string>;
// Takes its left side by value, so the list passed in stays as it was. Args is an alias of a std
// type, so argument-dependent lookup does not search this namespace; the operator is found because
// its uses stand in the same namespace.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares whole topics and knows no wildcards. A count taken before a publish serves as the mark
// that a later count must pass.
size_t Count(const Messages& messages, const std::string& topic) {
  size_t n = 0;
  for (const MqttClient::Message& m : messages) n += m.topic == topic ? 1 : 0;
  return n;
}

// The payload must match byte for byte; position and repeats do not matter.
bool Has(const Messages& messages, const std::string& topic, const std::string& payload) {
  for (const MqttClient::Message& m : messages)
    if (m.topic == topic && m.payload == payload) return true;
  return false;
}

// The host's polled rounds that completed, from its --json lines.
std::vector<Json::Value> CompletedRounds(const HostProcess& host) {
  // Built anew from the host's output at each call, so it can be polled inside WaitFor. Failed
  // rounds are left out because the tests take the size of this list as the highest "seq"
  // published.
  std::vector<Json::Value> rounds;
  for (const Json::Value& r : host.Lines("round"))
    if (r["ok"].asBool()) rounds.push_back(r);
  return rounds;
}

// The host and the clients are locals of the test body, so they are gone before the fixture
// destroys the broker, and the broker is gone before the base class is.
class MqttHostTest : public HostTest {
 protected:
  // Meant to be called once in a test: reset() builds the new broker before it destroys an old
  // one, and both would work in the same directory. `extra` is added configuration text for the
  // broker, one setting per line.
  void StartBroker(bool persistent, const std::string& extra = "") {
    broker_.reset(new MosquittoBroker(dir_, persistent, extra));
  }
  // A configuration: `devices` (a JSON array, or empty for none) and the "mqtt" members.
  std::string Config(const std::string& devices, const std::string& mqtt_members) const {
    std::string text = "{";
    if (!devices.empty()) text += "\"devices\": " + devices + ", ";
    text +=
        "\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(broker_->port()) + ", " + mqtt_members + "}}";
    return WriteFile("config.json", text);
  }
  // A one-element array in the form Config expects. The port path goes in unescaped, so it must
  // hold no quote or backslash.
  static std::string Meter(int data_id, const std::string& port) {
    return "[{\"dataId\": " + std::to_string(data_id) + ", \"portSetting\": {\"device\": \"" + port + "\"}}]";
  }

  // Null until StartBroker; Config dereferences it without a check.
  std::unique_ptr<MosquittoBroker> broker_;
};

// One command shows a simulated meter in a broker: every round in order with request 801's
// text, the states and the status retained, discovery for 24 sensors.
TEST_F(MqttHostTest, SimulatedMeterShowsUpInTheBroker) {
  StartBroker(false);
  // Rounds are not retained, so the subscriber has to be there before the host runs.
  MqttClient live(broker_->port(), "#");
  const std::string config = Config("", "\"topicPrefix\": \"bench/a\", \"clientId\": \"host-under-test\"");
  const HostRun run = HostRun::Of({"--simulate", "--config", config, "--plugin", HostProcess::Plugin(), "--store",
                                   Path("store.db"), "--rounds", "5", "--interval", "100", "--json"},
                                  dir_, true);
  ASSERT_EQ(run.status, 0) << run.err;
  // The same filter as CompletedRounds, repeated because this is a finished HostRun and not a
  // running HostProcess.
  std::vector<Json::Value> polled;
  for (const Json::Value& r : run.lines)
    if (r["type"] == "round" && r["ok"].asBool()) polled.push_back(r);
  ASSERT_EQ(polled.size(), 5u) << run.err;

  // The host said "offline" on its way out, after everything else it had.
  ASSERT_TRUE(live.WaitFor([](const Messages& m) { return Has(m, "bench/a/status", "offline"); })) << run.err;
  const Messages status = live.On("bench/a/status");
  // At least two, so that the first and the last below are different messages.
  ASSERT_GE(status.size(), 2u);
  EXPECT_EQ(status.front().payload, "online");
  EXPECT_EQ(status.back().payload, "offline");

  const Messages rounds = live.On("bench/a/1/round");
  // One message for each completed round, neither lost nor doubled; the loop relies on it to pair
  // message i with printed round i.
  ASSERT_EQ(rounds.size(), polled.size());
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(rounds[i].payload);
    const Json::Value p = ParseJson(rounds[i].payload);
    EXPECT_EQ(p["seq"].asUInt64(), i + 1);
    EXPECT_EQ(p["dataId"].asUInt(), 1u);
    EXPECT_EQ(p["source"].asString(), "poll");
    EXPECT_EQ(p["time"].asString().back(), 'Z');
    EXPECT_FALSE(p["localTime"].asString().empty());
    // The plug-in's text itself, member for member and digit for digit.
    EXPECT_NE(rounds[i].payload.find("\"snapshot\":" + Compact(polled[i]["snapshot"])), std::string::npos);
    EXPECT_FALSE(rounds[i].retain);
  }
  EXPECT_TRUE(Has(live.Messages(), "bench/a/1/state", "online"));
  // Without "commands" the host takes no requests.
  EXPECT_EQ(broker_->Log().find("Received SUBSCRIBE from host-under-test"), std::string::npos);

  // A subscriber that comes later finds the status, the meter's state and its discovery.
  MqttClient late(broker_->port(), "#");
  // 26 is one status, one meter state and 24 sensor discoveries.
  ASSERT_TRUE(late.WaitFor([](const Messages& m) { return m.size() >= 26; }));
  const Messages kept = late.Messages();
  EXPECT_TRUE(Has(kept, "bench/a/status", "offline"));
  EXPECT_TRUE(Has(kept, "bench/a/1/state", "online"));
  // The last live round stands in for the meter's members: the discovery templates below are
  // checked against its names.
  const Json::Value snapshot = ParseJson(rounds.back().payload)["snapshot"];
  size_t configs = 0;
  for (const MqttClient::Message& m : kept) {
    // A broker sets the retain flag on what it had stored before the subscription, so a message
    // without it would be one that was published just now.
    EXPECT_TRUE(m.retain) << m.topic;
    // 21 is the length of "homeassistant/sensor/"; the status and state messages are passed over
    // here.
    if (m.topic.compare(0, 21, "homeassistant/sensor/") != 0) continue;
    ++configs;
    const Json::Value c = ParseJson(m.payload);
    EXPECT_EQ(c["state_topic"].asString(), "bench/a/1/round");
    // Each sensor reads a member the meter's snapshot has.
    const std::string t = c["value_template"].asString();
    // 10 is the length of snapshot[' so `open` is the first character of the member's name. For a
    // template with snapshot['abc'] the substring runs up to the closing '] and gives abc.
    const std::string::size_type open = t.find("snapshot['") + 10;
    EXPECT_TRUE(snapshot.isMember(t.substr(open, t.find("']", open) - open))) << t;
  }
  EXPECT_EQ(configs, 24u);
}

// A restarted host hands the meter its cached record first: that round goes out as "cache".
TEST_F(MqttHostTest, RoundFromTheRecordCacheSaysSo) {
  StartBroker(false);
  const std::string config = Config("", "\"topicPrefix\": \"again\"");
  // Both runs use the same arguments, above all the same store, which is how the second one finds
  // the record the first one left.
  const Args run = {"--simulate", "--config",       config,     "--plugin", HostProcess::Plugin(),
                    "--store",    Path("store.db"), "--rounds", "1",        "--json"};
  ASSERT_EQ(HostRun::Of(run, dir_, true).status, 0);
  // Subscribed between the two runs: the first run's round is not retained and so is not delivered
  // here, which makes message 0 the first of the second run.
  MqttClient sub(broker_->port(), "again/1/round");
  const HostRun second = HostRun::Of(run, dir_, true);
  ASSERT_EQ(second.status, 0) << second.err;
  // Two messages although the run asks for one round: the round from the cache does not count
  // towards --rounds.
  ASSERT_TRUE(sub.WaitFor([](const Messages& m) { return m.size() >= 2; })) << second.err;
  const Json::Value cached = ParseJson(sub.Messages()[0].payload);
  const Json::Value polled = ParseJson(sub.Messages()[1].payload);
  EXPECT_EQ(cached["source"].asString(), "cache");
  // Numbering starts again at 1 with each process, and the cached round takes a number of its own,
  // so the polled one is 2.
  EXPECT_EQ(cached["seq"].asUInt64(), 1u);
  EXPECT_TRUE(cached["snapshot"].isObject());
  EXPECT_EQ(polled["source"].asString(), "poll");
  EXPECT_EQ(polled["seq"].asUInt64(), 2u);
}

// The broker stops and comes back while the meter is polled: every round arrives, in order.
TEST_F(MqttHostTest, BrokerRestartLosesNothingThatFitsTheQueue) {
  StartBroker(true);
  SimProcess sim;
  // MQTT finds a kept session by its client id, hence a fixed name for this subscriber.
  std::unique_ptr<MqttClient> sub(new MqttClient(broker_->port(), "site/7/round", "restart-subscriber"));
  HostProcess host(
      Base(Config(Meter(7, sim.path()), "\"topicPrefix\": \"site\"")) + Args{"--json", "--interval", "100"}, dir_);
  ASSERT_TRUE(sub->WaitFor([](const Messages& m) { return m.size() >= 3; })) << host.Err();

  broker_->Stop();
  // The broker kept the subscriber's session: what comes while the subscriber is away waits.
  struct stat saved;
  ASSERT_EQ(stat(Path("mosquitto.db").c_str(), &saved), 0) << broker_->Log();
  // The mark is taken once the broker is down, so the five further rounds are completed with
  // nobody to take them and have to wait in the host's queue.
  const size_t at_stop = CompletedRounds(host).size();
  ASSERT_TRUE(host.WaitFor([&] { return CompletedRounds(host).size() >= at_stop + 5; })) << host.Err();
  broker_->Start();
  // The host's error text keeps growing and still holds the first connection, so a second
  // occurrence is what proves the reconnect.
  ASSERT_TRUE(host.WaitFor([&] { return Occurrences(host.Err(), "mqtt: connected") >= 2; })) << host.Err();
  const size_t at_restart = CompletedRounds(host).size();
  // Rounds made after the reconnect must line up behind those that waited, which the order check
  // at the end covers.
  ASSERT_TRUE(host.WaitFor([&] { return CompletedRounds(host).size() >= at_restart + 3; })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(host.Wait(), 0) << host.Err();
  // Read after the process has ended; taken earlier, the total could miss a last round that was
  // still published.
  const size_t total = CompletedRounds(host).size();
  EXPECT_NE(host.Err().find("connection lost"), std::string::npos) << host.Err();

  // At least once: a round whose acknowledgement the stop cut off may come twice, never
  // out of order and never missing.
  auto distinct = [](const Messages& m) {
    // Keeps the first arrival of each number in arrival order: 1, 2, 3, 3, 4 becomes 1, 2, 3, 4,
    // while 1, 3, 2 stays as it is and fails the comparison below at its second element.
    std::vector<uint64_t> seqs;
    std::set<uint64_t> seen;
    for (const MqttClient::Message& x : m) {
      const uint64_t seq = ParseJson(x.payload)["seq"].asUInt64();
      if (seen.insert(seq).second) seqs.push_back(seq);
    }
    return seqs;
  };
  ASSERT_TRUE(sub->WaitFor([&](const Messages& m) { return distinct(m).size() >= total; }))
      << host.Err() << broker_->Log();
  const std::vector<uint64_t> seqs = distinct(sub->Messages());
  // The wait above is content with more than `total`; this line is not.
  ASSERT_EQ(seqs.size(), total);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

// A broker away for longer than the queue holds: the oldest messages go, the newest wait, and
// the counters say how many went.
TEST_F(MqttHostTest, FullQueueDropsTheOldestAndCountsThem) {
  StartBroker(true);
  std::unique_ptr<MqttClient> sub(new MqttClient(broker_->port(), "small/#", "queue-subscriber"));
  // The subscription is made while the broker runs, so its session outlives the stop. The host
  // then starts with no broker to reach, and its messages pile up from the first one.
  broker_->Stop();
  SimProcess sim;
  // Discovery is off because its messages would compete with the rounds for the four places in the
  // queue.
  HostProcess host(Base(Config(Meter(2, sim.path()),
                               "\"topicPrefix\": \"small\", \"queueMax\": 4, "
                               "\"countersIntervalS\": 1, \"discovery\": false")) +
                       Args{"--json", "--interval", "100"},
                   dir_);
  ASSERT_TRUE(host.WaitFor([&] { return host.Err().find("mqtt: queue full (4 messages)") != std::string::npos; }))
      << host.Err();
  // Ten rounds cannot fit in four places, so several must have been dropped by the time the broker
  // returns.
  ASSERT_TRUE(host.WaitFor([&] { return CompletedRounds(host).size() >= 10; })) << host.Err();
  broker_->Start();
  // Counters are sent again and again, so one message with a drop count above zero is enough. This
  // topic is the host's own; the device's counters, checked at the end, have the data id in
  // theirs.
  ASSERT_TRUE(sub->WaitFor([](const Messages& m) {
    for (const MqttClient::Message& x : m)
      if (x.topic == "small/counters" && ParseJson(x.payload)["mqtt"]["dropped"].asUInt64() > 0) return true;
    return false;
  })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(host.Wait(), 0) << host.Err();
  const size_t total = CompletedRounds(host).size();
  // Searches all messages and not just the last, because counters and states come in under the
  // same wildcard and may follow the final round.
  ASSERT_TRUE(sub->WaitFor([&](const Messages& m) {
    for (const MqttClient::Message& x : m)
      if (x.topic == "small/2/round" && ParseJson(x.payload)["seq"].asUInt64() == total) return true;
    return false;
  })) << host.Err();
  // What arrived is the newest rounds, without a gap after the first of them.
  std::vector<uint64_t> seqs;
  for (const MqttClient::Message& x : sub->On("small/2/round")) {
    const uint64_t seq = ParseJson(x.payload)["seq"].asUInt64();
    // A resent round must not look like a gap: 7, 8, 8, 9 is kept as 7, 8, 9. A missing number
    // still shows, since 7, 9 fails the step-by-step check below.
    if (seqs.empty() || seq > seqs.back()) seqs.push_back(seq);
  }
  ASSERT_FALSE(seqs.empty());
  // Round 1 was the oldest in the queue, so it must be among those that went.
  EXPECT_GT(seqs.front(), 1u);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  // The device's counters went out too.
  const Messages counters = sub->On("small/2/counters");
  ASSERT_FALSE(counters.empty());
  EXPECT_EQ(ParseJson(counters.back().payload)["dataId"].asUInt(), 2u);
  EXPECT_GE(ParseJson(counters.back().payload)["counters"]["rounds"].asInt(), 1);
}

// The connection breaks with messages sent that the broker never got: they go again, in order.
TEST_F(MqttHostTest, MessagesLostOnABrokenConnectionAreSentAgain) {
  StartBroker(false);
  TcpProxy proxy(broker_->port());
  SimProcess sim;
  // Connected to the broker directly, so that cutting the proxy breaks the host's connection and
  // not the subscriber's.
  MqttClient sub(broker_->port(), "cut/3/round");
  // Written by hand because Config would put in the broker's port and bypass the proxy.
  const std::string config =
      WriteFile("config.json", "{\"devices\": " + Meter(3, sim.path()) +
                                   ", \"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(proxy.port()) +
                                   ", \"topicPrefix\": \"cut\"}}");
  HostProcess host(Base(config) + Args{"--json", "--interval", "100"}, dir_);
  ASSERT_TRUE(sub.WaitFor([](const Messages& m) { return m.size() >= 3; })) << host.Err();
  proxy.Hold();
  // Counted after Hold, so the three rounds waited for are completed while the proxy holds back
  // the traffic.
  const size_t at_hold = CompletedRounds(host).size();
  ASSERT_TRUE(host.WaitFor([&] { return CompletedRounds(host).size() >= at_hold + 3; })) << host.Err();
  proxy.Drop();
  ASSERT_TRUE(host.WaitFor([&] { return Occurrences(host.Err(), "mqtt: connected") >= 2; })) << host.Err();
  const size_t at_reconnect = CompletedRounds(host).size();
  // Two fresh rounds after the reconnect have to come behind the resent ones.
  ASSERT_TRUE(host.WaitFor([&] { return CompletedRounds(host).size() >= at_reconnect + 2; })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(host.Wait(), 0) << host.Err();
  const size_t total = CompletedRounds(host).size();
  ASSERT_TRUE(sub.WaitFor([&](const Messages& m) {
    return !m.empty() && ParseJson(m.back().payload)["seq"].asUInt64() == total;
  })) << host.Err();
  std::vector<uint64_t> seqs;
  std::set<uint64_t> seen;
  for (const MqttClient::Message& m : sub.Messages()) {
    const uint64_t seq = ParseJson(m.payload)["seq"].asUInt64();
    if (seen.insert(seq).second) seqs.push_back(seq);
  }
  ASSERT_EQ(seqs.size(), total);
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

TEST_F(MqttHostTest, LastWillWhenTheHostIsKilled) {
  StartBroker(false);
  SimProcess sim;
  MqttClient sub(broker_->port(), "will/#");
  HostProcess host(
      Base(Config(Meter(3, sim.path()), "\"topicPrefix\": \"will\"")) + Args{"--json", "--interval", "100"}, dir_);
  // Waits for a round as well as "online", so the host is killed in the middle of normal work.
  ASSERT_TRUE(sub.WaitFor([](const Messages& m) {
    return Has(m, "will/status", "online") && Count(m, "will/3/round") > 0;
  })) << host.Err();
  // Looked at before the kill, so that the "offline" found later can be put down to it.
  EXPECT_FALSE(Has(sub.Messages(), "will/status", "offline"));
  // SIGKILL cannot be caught, so the host has no chance to publish anything; "offline" has to come
  // from the broker, as the will left with it at connection.
  host.Signal(SIGKILL);
  // A death by signal is reported the way a shell does it: 128 + 9 = 137.
  EXPECT_EQ(host.Wait(), 128 + SIGKILL);
  ASSERT_TRUE(sub.WaitFor([](const Messages& m) { return Has(m, "will/status", "offline"); })) << broker_->Log();
  // Kept for those who subscribe later.
  MqttClient late(broker_->port(), "will/status");
  ASSERT_TRUE(late.WaitFor([](const Messages& m) { return !m.empty(); }));
  EXPECT_EQ(late.Messages().front().payload, "offline");
  EXPECT_TRUE(late.Messages().front().retain);
}

// One request and its answer. A non-empty `error` means a refusal, and `expect` is then not looked
// at; otherwise each member in `expect` is compared as compact JSON, so a string carries its
// quotes: "confirmed" with them, 1 without.
struct CommandCase {
  const char* name;
  // Text, because it becomes part of the topic.
  std::string data_id;
  // Published as it stands, so it may be broken JSON.
  std::string body;
  bool retain;
  std::vector<std::pair<std::string, std::string> > expect;  // member, its compact text
  std::string error;                                         // part of "error", when the request is refused
};

TEST_F(MqttHostTest, CommandTopicRunsControlRequestsOnTheLine) {
  // The cases run in this order on one host, and the order matters: WriteOutcome asks for the
  // outcome that the writing case before it left, and the meter's list of writes is compared in
  // sequence at the end. A request with "value" is answered as 206, one with "values" as 210.
  const std::vector<CommandCase> cases = {
      {"Empty", "5", "{}", false, {}, "\"code\" is missing"},
      {"Write",
       "5",
       "{\"address\":40,\"value\":7}",
       false,
       {{"request", "206"}, {"outcome", "\"confirmed\""}, {"outcomeCode", "1"}},
       ""},
      {"WriteOutcome", "5", "{\"code\":0}", false, {{"request", "0"}, {"outcome", "1"}}, ""},
      {"WriteMulti", "5", "{\"address\":41,\"values\":[1,2,3]}", false, {{"request", "210"}, {"outcomeCode", "1"}}, ""},
      {"Snapshot", "5", "{\"code\":801}", false, {{"request", "801"}, {"result", "0"}}, ""},
      {"NotJson", "5", "{\"code\":", false, {}, "not JSON"},
      {"PointerRequest", "5", "{\"code\":803}", false, {}, "803"},
      {"UnknownMember", "5", "{\"code\":0,\"extra\":1}", false, {}, "unknown member"},
      // Past the reader's stack limit: refused, and the host goes on with the next request.
      {"NestedTooDeep", "5", "{\"address\":" + std::string(3000, '['), false, {}, "nested deeper than 1000 levels"},
      // The plug-in's own reader throws on request 310's text: answered, not left unanswered.
      {"DeviceThrew",
       "5",
       "{\"code\":310,\"json\":\"" + std::string(2000, '[') + std::string(2000, ']') + "\"}",
       false,
       {},
       "the device threw: "},
      {"UnknownDevice", "99", "{\"code\":0}", false, {}, "no device with dataId 99"},
  };
  StartBroker(false);
  SimProcess sim;
  MqttClient sub(broker_->port(), "cmd/#");
  // Left on the broker from before: a retained request would run at every connection.
  sub.Publish("cmd/5/cmd", "{\"address\":50,\"value\":9}", true);
  // Seeing its own message come back tells the test that the broker has it before the host
  // connects.
  ASSERT_TRUE(sub.WaitFor([](const Messages& m) { return Count(m, "cmd/5/cmd") > 0; }));
  HostProcess host(Base(Config(Meter(5, sim.path()),
                               "\"topicPrefix\": \"cmd\", \"commands\": true, "
                               "\"clientId\": \"cmd-host\"")) +
                       Args{"--json", "--interval", "100"},
                   dir_);
  // The round shows that polling works; the result is the answer to the retained request, as
  // nothing else has been asked yet.
  ASSERT_TRUE(sub.WaitFor([](const Messages& m) {
    return Count(m, "cmd/5/round") > 0 && Count(m, "cmd/5/cmd/result") > 0;
  })) << host.Err();
  EXPECT_NE(broker_->Log().find("Received SUBSCRIBE from cmd-host"), std::string::npos);
  EXPECT_NE(ParseJson(sub.On("cmd/5/cmd/result").front().payload)["error"].asString().find("retained"),
            std::string::npos);
  // The retained request leaves the broker; the empty message that clears it asks nothing.
  sub.Publish("cmd/5/cmd", "", true);
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string result = "cmd/" + c.data_id + "/cmd/result";
    // Taken before the publish: an answer quick enough to be counted here would leave the wait
    // below without an end to reach.
    const size_t before = Count(sub.Messages(), result);
    sub.Publish("cmd/" + c.data_id + "/cmd", c.body, c.retain);
    ASSERT_TRUE(sub.WaitFor([&](const Messages& m) { return Count(m, result) > before; })) << host.Err();
    // Requests go out one at a time, so the newest result belongs to this case.
    const Json::Value answer = ParseJson(sub.On(result).back().payload);
    if (!c.error.empty()) {
      EXPECT_NE(answer["error"].asString().find(c.error), std::string::npos) << answer;
      continue;
    }
    EXPECT_FALSE(answer.isMember("error")) << answer;
    for (const auto& e : c.expect) EXPECT_EQ(Compact(answer[e.first]), e.second) << answer;
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Err();
  // The meter saw the writes asked for, and not the retained one.
  std::vector<std::pair<int, std::vector<uint16_t> > > writes;
  // Modbus functions 6 and 16 write one register and several; the reads of the polling are left
  // out.
  for (const SimProcess::Entry& e : sim.entries())
    if (e.function == 6 || e.function == 16) writes.push_back({e.address, e.values});
  const std::vector<std::pair<int, std::vector<uint16_t> > > expected = {{40, {7}}, {41, {1, 2, 3}}};
  // The retained request would show up as address 50 with value 9.
  EXPECT_EQ(writes, expected);
}

TEST_F(MqttHostTest, PasswordFromAFileIsUsedAndNeverShown) {
  // The process id makes the text unlikely to turn up in the output by chance.
  const std::string secret = "pw-" + std::to_string(getpid()) + "-meter";
  const std::string passwords = Path("passwords");
  // -c creates the file and -b takes the password from the command line, so nothing waits for
  // input.
  ASSERT_EQ(std::system(("/usr/bin/mosquitto_passwd -c -b " + passwords + " meter " + secret + " >/dev/null").c_str()),
            0);
  chmod(passwords.c_str(), 0600);
  StartBroker(false, "allow_anonymous false\npassword_file " + passwords + "\n");
  // The file ends in a newline that is not part of the password the broker knows, so the host has
  // to drop it to be accepted.
  const std::string right = WriteFile("right", secret + "\n");
  // Contains the right password as its beginning, so the search for `secret` below catches this
  // one in the output too.
  const std::string wrong = WriteFile("wrong", secret + "-not\n");
  // The host refuses a password file that others may read, as the check of a 0644 file further
  // down shows.
  chmod(right.c_str(), 0600);
  chmod(wrong.c_str(), 0600);
  SimProcess sim;
  struct Try {
    std::string file;
    bool accepted;
  };
  for (const Try& t : {Try{right, true}, Try{wrong, false}}) {
    SCOPED_TRACE(t.file);
    const std::string config = Config(Meter(9, sim.path()),
                                      "\"topicPrefix\": \"auth\", \"username\": \"meter\", "
                                      "\"passwordFile\": \"" +
                                          t.file + "\"");
    // The debug level makes the search for the password cover the more talkative output.
    HostProcess host(Base(config) + Args{"--json", "--interval", "100", "--log-level", "debug"}, dir_);
    ASSERT_TRUE(host.WaitFor([&] {
      return host.Err().find(t.accepted ? "mqtt: connected" : "refused the connection") != std::string::npos;
    })) << host.Err();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Err();
    // Searched after the exit, so what is written while shutting down is covered too.
    EXPECT_EQ(host.Err().find(secret), std::string::npos);
    EXPECT_EQ(host.Out().find(secret), std::string::npos);
  }
}

// TLS: the broker's certificate is verified against the configured CA, and its address.
TEST_F(MqttHostTest, TlsConnectsOnlyToABrokerTheCaSigned) {
  const std::string make =
      "cd " + dir_ +
      " && exec >openssl.log 2>&1 && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=test-ca && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.pem "
      "-days 2 -subj /CN=other-ca && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=broker && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile san.cnf";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  StartBroker(false, "cafile " + Path("ca.pem") + "\ncertfile " + Path("server.pem") + "\nkeyfile " +
                         Path("server.key") + "\n");
  SimProcess sim;
  struct Try {
    const char* ca;
    const char* expect;
  };
  // The broker keeps the same certificate in both tries; what changes is the authority the host is
  // told to believe.
  for (const Try& t : {Try{"ca.pem", "mqtt: connected"}, Try{"other.pem", "TLS"}}) {
    SCOPED_TRACE(t.ca);
    const std::string config =
        Config(Meter(6, sim.path()), "\"topicPrefix\": \"tls\", \"tls\": {\"ca\": \"" + Path(t.ca) + "\"}");
    HostProcess host(Base(config) + Args{"--json", "--interval", "100", "--log-level", "info"}, dir_);
    ASSERT_TRUE(host.WaitFor([&] { return host.Err().find(t.expect) != std::string::npos; })) << host.Err();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Err();
    // Compared as a std::string because `ca` is a plain pointer, and != on it would compare
    // addresses. A mention of TLS alone would not prove the refusal, so the absence of a
    // connection is checked as well.
    if (std::string(t.ca) != "ca.pem") {
      EXPECT_EQ(host.Err().find("mqtt: connected"), std::string::npos) << host.Err();
    }
  }
}

TEST_F(MqttHostTest, CheckConfigRefusesABadMqttObject) {
  // Needed for the port that Config reads.
  StartBroker(false);
  const std::string open_secret = WriteFile("open", "pw\n");
  // Set explicitly, since the umask in force could have created the file with a stricter mode and
  // the case would then test nothing.
  chmod(open_secret.c_str(), 0644);
  struct Bad {
    std::string members;
    std::string error;
  };
  // A QoS beyond MQTT's highest level of 2, TLS without an authority, and a password file open to
  // others; the second text is the part of the message that names the fault.
  for (const Bad& b : {Bad{"\"qos\": 3", "mqtt.qos"}, Bad{"\"tls\": {}", "mqtt.tls.ca"},
                       Bad{"\"username\": \"u\", \"passwordFile\": \"" + open_secret + "\"", "others may read"}}) {
    const HostRun run =
        HostRun::Of(Base(Config(Meter(1, "/dev/null"), b.members)) + Args{"--check-config"}, dir_, false);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(b.error), std::string::npos) << run.err;
    // One newline means the refusal is a single line, with no further errors behind it.
    EXPECT_EQ(Occurrences(run.err, "\n"), 1) << run.err;
  }
}

}  // namespace

namespace {

// Something on the broker's port that takes connections and never answers.
class SilentListener {
 public:
  // Nothing calls accept: the kernel completes the handshake for a listening socket, so the host's
  // connection succeeds and its request stays unread. The call also fills port_, and it stands in
  // the body because port_ is declared after fd_: in an initializer list, the default 0 would be
  // stored over the port afterwards.
  SilentListener() { fd_ = ListenOnLoopback(port_); }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Built on HostTest because no broker is wanted, so the configuration is written by hand. Both
// unnamed namespaces in a source file are the same one, which is why Args and CompletedRounds can
// be used here.
TEST_F(HostTest, MqttServerThatNeverAnswersIsLeftAndTriedAgain) {
  SilentListener silent;
  SimProcess sim;
  const std::string config = WriteFile(
      "config.json", "{\"devices\": [{\"dataId\": 4, \"portSetting\": {\"device\": \"" + sim.path() +
                         "\"}}], \"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(silent.port()) +
                         ", \"keepAliveS\": 5}}");
  HostProcess host(Base(config) + Args{"--json", "--interval", "100"}, dir_);
  ASSERT_TRUE(host.WaitFor([&] { return host.Err().find("no answer to the connection request") != std::string::npos; }))
      << host.Err();
  // The meter is polled all the while.
  EXPECT_FALSE(CompletedRounds(host).empty());
  host.Signal(SIGTERM);
  // Messages left undelivered do not turn an ordered stop into a failure: the exit status stays 0
  // and the loss is reported in the error text.
  EXPECT_EQ(host.Wait(), 0) << host.Err();
  EXPECT_NE(host.Err().find("messages not delivered at the end"), std::string::npos) << host.Err();
}

}  // namespace
