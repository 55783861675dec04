// A round has one time: its history row, its MQTT message, the device's view (GET /devices) and
// /metrics give the same millisecond, for a polled round and for one restored from the record
// cache by the next run on the same store. The host polls the simulator, reports to a Mosquitto
// broker, and its endpoint is read with curl over the Unix socket.
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Curl.h"
#include "HostTest.h"
#include "ParseJson.h"
#include "MosquittoBroker.h"
#include "MqttClient.h"
#include "base/Clock.h"

namespace {

const char kRoundTopic[] = "stamp/12/round";

// A round's time as each place gives it, in milliseconds since 1970 UTC.
struct Stamps {
  int64_t view = -1;
  std::string view_local;
  int64_t metrics = -1;
  int64_t mqtt = -1;
  std::string mqtt_local;
  std::string mqtt_source;
};

class RoundStamp : public HostTest {
 protected:
  RoundStamp() : broker_(dir_, false) {}

  std::string Config(const std::string& port) const {
    return WriteFile("stamp.json", "{\"devices\": [{\"dataId\": 12, \"portSetting\": {\"device\": \"" + port +
                                       "\", \"timeoutMs\": 100}}], \"mqtt\": {\"host\": \"127.0.0.1\", \"port\": " +
                                       std::to_string(broker_.port()) +
                                       ", \"topicPrefix\": \"stamp\", \"discovery\": false}}");
  }
  CurlReply Get(const std::string& path) const {
    return Curl({"--unix-socket", Path("store.db.sock"), "http://localhost" + path});
  }

  // Once the host's last round is settled: no round can complete any more, and its message is in.
  Stamps Read(const MqttClient& sub) const {
    Stamps s;
    const CurlReply devices = Get("/devices");
    EXPECT_EQ(200, devices.status) << devices.error;
    const Json::Value device = ParseJson(devices.body)["devices"][0];
    EXPECT_TRUE(device["hasRound"].asBool()) << devices.body;
    s.view = device["lastRoundUtcMs"].asInt64();
    s.view_local = device["lastRoundLocal"].asString();

    // Read to the digit as written: "qlt507d_last_round_timestamp_seconds{data_id="12"} 1797619995.626".
    const CurlReply metrics = Get("/metrics");
    EXPECT_EQ(200, metrics.status) << metrics.error;
    const std::string name = "\nqlt507d_last_round_timestamp_seconds{data_id=\"12\"} ";
    const std::string::size_type at = metrics.body.find(name);
    if (at != std::string::npos) {
      const std::string::size_type from = at + name.size();
      std::string digits = metrics.body.substr(from, metrics.body.find('\n', from) - from);
      const std::string::size_type dot = digits.find('.');
      EXPECT_EQ(digits.size() - 4, dot) << digits;  // three decimals: the milliseconds
      if (dot != std::string::npos) digits.erase(dot, 1);
      s.metrics = std::stoll(digits);
    }
    EXPECT_NE(std::string::npos, at) << metrics.body;

    const std::vector<MqttClient::Message> rounds = sub.On(kRoundTopic);
    if (!rounds.empty()) {
      const Json::Value last = ParseJson(rounds.back().payload);
      EXPECT_TRUE(Clock::ParseTime(last["time"].asString(), s.mqtt)) << last;
      s.mqtt_local = last["localTime"].asString();
      s.mqtt_source = last["source"].asString();
    }
    return s;
  }

  // The host's polls that completed a round, from its --json lines.
  static size_t Completed(const HostProcess& host) {
    size_t n = 0;
    for (const Json::Value& r : host.Lines("round")) n += r["ok"].asBool() && r["source"] == "poll" ? 1 : 0;
    return n;
  }
  // Whether a poll failed after the first `after` polls.
  static bool FailedSince(const HostProcess& host, size_t after) {
    const std::vector<Json::Value> rounds = host.Lines("round");
    for (size_t i = after; i < rounds.size(); ++i)
      if (!rounds[i]["ok"].asBool()) return true;
    return false;
  }
  static uint64_t LastSeq(const std::vector<MqttClient::Message>& messages) {
    uint64_t seq = 0;
    for (const MqttClient::Message& m : messages)
      if (m.topic == kRoundTopic) seq = ParseJson(m.payload)["seq"].asUInt64();
    return seq;
  }

  MosquittoBroker broker_;
};

TEST_F(RoundStamp, HistoryMqttViewAndMetricsGiveOneTimeForAPolledAndARestoredRound) {
  MqttClient sub(broker_.port(), "stamp/#");
  SimProcess sim({"--freeze"});
  const std::string config = Config(sim.path());
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--json", "--interval", "100"}) args.push_back(a);

  // The polled round: the meter stops answering after a few, and the last of them stays the last.
  Stamps polled;
  {
    HostProcess host(args, dir_);
    ASSERT_TRUE(host.WaitFor([&] { return Completed(host) >= 2 && !sub.On(kRoundTopic).empty(); })) << host.Err();
    sim.mute();
    const size_t polls = host.Lines("round").size();
    ASSERT_TRUE(host.WaitFor([&] { return FailedSince(host, polls); })) << host.Err();
    const size_t completed = Completed(host);
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<MqttClient::Message>& m) { return LastSeq(m) == completed; }))
        << host.Err();
    polled = Read(sub);
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.Wait()) << host.Err();
  }
  const StoreContents first = Store();
  ASSERT_FALSE(first.history.empty());
  const StoreContents::Row& stored = first.history.back();
  EXPECT_EQ("poll", stored.source);
  EXPECT_EQ("poll", polled.mqtt_source);
  EXPECT_GT(polled.view, 0);
  EXPECT_EQ(stored.utc_ms, polled.view);
  EXPECT_EQ(stored.utc_ms, polled.metrics);
  EXPECT_EQ(stored.utc_ms, polled.mqtt);
  EXPECT_EQ(stored.time, polled.view_local);
  EXPECT_EQ(stored.time, polled.mqtt_local);

  // The restored round: the next run, the meter still silent, has only the cached record.
  const size_t messages = sub.On(kRoundTopic).size();
  Stamps restored;
  {
    HostProcess host(args, dir_);
    ASSERT_TRUE(host.WaitFor([&] { return sub.On(kRoundTopic).size() > messages && FailedSince(host, 0); }))
        << host.Err();
    EXPECT_EQ(0u, Completed(host));
    restored = Read(sub);
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.Wait()) << host.Err();
  }
  const StoreContents second = Store();
  ASSERT_EQ(first.history.size() + 1, second.history.size());
  const StoreContents::Row& again = second.history.back();
  EXPECT_EQ("cache", again.source);
  // The same readings, stamped with the restore's local time.
  EXPECT_EQ(MeterRecord::Decode(stored.record).regs, MeterRecord::Decode(again.record).regs);
  EXPECT_EQ("cache", restored.mqtt_source);
  // Its time is the restore's, not the first run's round's.
  EXPECT_GT(again.utc_ms, stored.utc_ms);
  EXPECT_EQ(again.utc_ms, restored.view);
  EXPECT_EQ(again.utc_ms, restored.metrics);
  EXPECT_EQ(again.utc_ms, restored.mqtt);
  EXPECT_EQ(again.time, restored.view_local);
  EXPECT_EQ(again.time, restored.mqtt_local);
}

}  // namespace
