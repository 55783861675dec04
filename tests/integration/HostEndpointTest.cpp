// The control endpoint of the running host, reached with curl on its default socket: the
// requests go through the host's own lines to the project's simulator.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Curl.h"
#include "HostTest.h"
#include "ParseJson.h"

namespace {

class HostEndpoint : public HostTest {
 protected:
  CurlReply Get(const std::string& path) const {
    return Curl({"--unix-socket", Path("store.db.sock"), "http://localhost" + path});
  }
  CurlReply Post(const std::string& path, const std::string& body) const {
    return Curl({"--unix-socket", Path("store.db.sock"), "-H", "Content-Type: application/json", "--data-binary", body,
                 "http://localhost" + path});
  }
  // Waits until the endpoint answers /devices.
  bool Serving(HostProcess& host) const {
    return host.WaitFor([&] { return Get("/devices").status == 200; });
  }
};

// A meter that answers writes but never a read: no round completes, and yet the value query
// gets the plug-in's own answer and a write is confirmed.
TEST_F(HostEndpoint, AnswersBeforeTheFirstRound) {
  SimProcess sim({"--freeze", "--fault=silent:fn=3"});
  const std::string config =
      WriteFile("meter.json", OneDevice(12, sim.path(), "\"timeoutMs\": 50, \"byteTimeoutMs\": 20"));
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--interval", "200", "--json"}) args.push_back(a);
  HostProcess host(args, dir_);
  ASSERT_TRUE(Serving(host)) << host.Err();

  const CurlReply value = Get("/devices/12/value?id=1&name=Ua");
  ASSERT_EQ(200, value.status) << value.body << value.error;
  EXPECT_EQ("数据未就绪", ParseJson(value.body)["failure"].asString()) << value.body;

  const CurlReply write = Post("/devices/12/write", R"({"address":40,"value":7})");
  ASSERT_EQ(200, write.status) << write.body << write.error;
  EXPECT_EQ("confirmed", ParseJson(write.body)["outcome"].asString()) << write.body;

  const Json::Value devices = ParseJson(Get("/devices").body);
  ASSERT_EQ(1u, devices["devices"].size());
  EXPECT_FALSE(devices["devices"][0]["hasRound"].asBool());
  EXPECT_EQ(0, devices["devices"][0]["counters"]["rounds"].asInt());

  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Err();
  // What the host itself printed agrees: no round, the meter was asked and did not answer.
  for (const Json::Value& round : host.Lines("round")) EXPECT_FALSE(round["ok"].asBool());
}

// A write to a meter that echoes wrongly is refused, the registers read back by the next
// poll; the snapshot the endpoint gives is the one the host printed for a round.
TEST_F(HostEndpoint, WriteRefusedAndSnapshotAsPrinted) {
  SimProcess sim({"--freeze", "--fault=echo:fn=6"});
  const std::string config = OneMeter(sim.path());
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--interval", "100", "--json"}) args.push_back(a);
  HostProcess host(args, dir_);
  ASSERT_TRUE(host.WaitFor([&] {
    const std::vector<Json::Value> rounds = host.Lines("round");
    return !rounds.empty() && rounds.back()["ok"].asBool();
  })) << host.Err();

  const CurlReply write = Post("/devices/12/write", R"({"address":10,"value":2301})");
  ASSERT_EQ(200, write.status) << write.body << write.error;
  EXPECT_EQ("refused", ParseJson(write.body)["outcome"].asString()) << write.body;

  // The meter carried the write out (its echo is what is wrong): a later round shows it.
  ASSERT_TRUE(host.WaitFor([&] {
    const CurlReply snapshot = Get("/devices/12/snapshot");
    return snapshot.status == 200 && ParseJson(snapshot.body)["Ua"].asDouble() == 2301.0;
  })) << host.Err();
  const std::string text = Get("/devices/12/snapshot").body;
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  bool printed = false;
  for (const Json::Value& round : host.Lines("round"))
    printed = printed || (round["ok"].asBool() && round["snapshot"] == ParseJson(text));
  EXPECT_TRUE(printed) << text;
}

// A quiet host takes no snapshot until the endpoint is asked for one: /metrics then carries
// the quantities from the next round on, and they are the round's own.
TEST_F(HostEndpoint, QuietHostTakesSnapshotsOnceMetricsAreAskedFor) {
  SimProcess sim({"--freeze", "--set", "10=2301"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--interval", "100", "--quiet"}) args.push_back(a);
  HostProcess host(args, dir_);
  ASSERT_TRUE(host.WaitFor([&] {
    const CurlReply reply = Get("/devices");
    if (reply.status != 200) return false;
    const Json::Value devices = ParseJson(reply.body);
    return devices["devices"].size() == 1 && devices["devices"][0]["counters"]["rounds"].asInt() >= 2;
  })) << host.Err();
  const std::string gauge = "qlt507d_snapshot_value{data_id=\"12\",key=\"Ua\"} 2301";
  EXPECT_EQ(std::string::npos, Get("/metrics").body.find(gauge)) << "a quiet host took a snapshot unasked";
  ASSERT_TRUE(host.WaitFor([&] { return Get("/metrics").body.find(gauge) != std::string::npos; })) << host.Err();
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Err();
}

TEST_F(HostEndpoint, UnknownDeviceAndBadBody) {
  SimProcess sim({"--freeze"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--interval", "200", "--quiet"}) args.push_back(a);
  HostProcess host(args, dir_);
  ASSERT_TRUE(Serving(host)) << host.Err();
  EXPECT_EQ(404, Get("/devices/13/snapshot").status);
  EXPECT_EQ(400, Post("/devices/12/write", R"({"address":40})").status);
  EXPECT_EQ(400, Post("/devices/12/write", R"({"address":65535,"values":[1,2]})").status);
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Err();
}

}  // namespace
