// The MQTT reporter's parts without a broker: the queue, the configuration, the discovery
// messages and the round payload.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ParseJson.h"
#include "TempDir.h"
#include "base/Clock.h"
#include "mqtt/HomeAssistantDiscovery.h"
#include "mqtt/MqttConfig.h"
#include "mqtt/MqttPayloads.h"
#include "mqtt/MqttQueue.h"
#include "store/HistoryStore.h"

namespace {

// ---- MqttQueue ----

struct QueueCase {
  const char* name;
  // The most messages the queue holds; a push beyond it drops the oldest.
  size_t max;
  std::vector<std::string> ops;   // "push T", "send MID" (the next unsent), "ack MID", "unsend"
  std::vector<std::string> left;  // the topics still owed, oldest first
  // What Dropped() and Delivered() must give after the operations and before the queue is emptied
  // for the check of `left`.
  uint64_t dropped;
  uint64_t delivered;
};

class MqttQueueTest : public testing::TestWithParam<QueueCase> {};

TEST_P(MqttQueueTest, KeepsWhatTheBrokerHasNotAcknowledged) {
  const QueueCase& c = GetParam();
  MqttQueue q(c.max);
  for (const std::string& op : c.ops) {
    std::istringstream in(op);
    std::string verb, arg;
    in >> verb >> arg;
    if (verb == "push") {
      MqttQueue::Message m;
      m.topic = arg;
      q.Push(m);
    } else if (verb == "send") {
      MqttQueue::Message m;
      // Sending takes two calls: NextUnsent gives the oldest message not yet sent, and MarkSent
      // ties it to the id the broker will acknowledge. A case with more sends than unsent messages
      // stops here.
      ASSERT_TRUE(q.NextUnsent(m)) << op;
      q.MarkSent(std::atoi(arg.c_str()));
    } else if (verb == "ack") {
      q.Acknowledged(std::atoi(arg.c_str()));
    } else {
      // Any other verb lands here, so a misspelt operation in the table would act as "unsend".
      q.Unsend();
    }
  }
  // The counts are compared first, because emptying the queue below acknowledges messages and so
  // changes Delivered and Size.
  EXPECT_EQ(q.Dropped(), c.dropped);
  EXPECT_EQ(q.Delivered(), c.delivered);
  EXPECT_EQ(q.Size(), c.left.size());
  // Everything owed goes out again in order once the connection is new.
  q.Unsend();
  std::vector<std::string> order;
  MqttQueue::Message m;
  // Ids from 1000 up stay clear of the small ones in the table. Each message is acknowledged as
  // soon as it is sent, so the loop both notes the order and leaves the queue empty.
  for (int mid = 1000; q.NextUnsent(m); ++mid) {
    order.push_back(m.topic);
    q.MarkSent(mid);
    q.Acknowledged(mid);
  }
  EXPECT_EQ(order, c.left);
  EXPECT_EQ(q.Size(), 0u);
}

// In "DroppedWhileInFlight" a and b are out as 1 and 2 when c arrives at a queue of two. a is
// dropped, so "ack 1" finds nothing and "ack 2" delivers b: one dropped, one delivered, c left. In
// the case of the earlier connection "unsend" takes the id 1 away from a, so the late "ack 1" must
// not remove a message that has to be sent again.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttQueueTest,
    testing::Values(
        QueueCase{"InOrder", 10, {"push a", "push b", "push c"}, {"a", "b", "c"}, 0, 0},
        QueueCase{"FullDropsTheOldest", 2, {"push a", "push b", "push c"}, {"b", "c"}, 1, 0},
        QueueCase{"AcknowledgedLeaves", 10, {"push a", "push b", "send 1", "send 2", "ack 1"}, {"b"}, 0, 1},
        QueueCase{"AcknowledgedOutOfOrder",
                  10,
                  {"push a", "push b", "push c", "send 1", "send 2", "send 3", "ack 2"},
                  {"a", "c"},
                  0,
                  1},
        QueueCase{"LostConnectionSendsAgainInPlace",
                  10,
                  {"push a", "push b", "push c", "send 1", "send 2", "unsend", "push d"},
                  {"a", "b", "c", "d"},
                  0,
                  0},
        QueueCase{"UnknownAcknowledgementIgnored", 10, {"push a", "send 1", "ack 7"}, {"a"}, 0, 0},
        QueueCase{
            "AcknowledgementFromAnEarlierConnectionIgnored", 10, {"push a", "send 1", "unsend", "ack 1"}, {"a"}, 0, 0},
        QueueCase{"DroppedWhileInFlight",
                  2,
                  {"push a", "push b", "send 1", "send 2", "push c", "ack 1", "ack 2"},
                  {"c"},
                  1,
                  1},
        QueueCase{"AcknowledgedTwiceCountsOnce", 10, {"push a", "push b", "send 1", "ack 1", "ack 1"}, {"b"}, 0, 1}),
    [](const testing::TestParamInfo<QueueCase>& info) { return std::string(info.param.name); });

// ---- MqttConfig ----

class MqttConfigTest : public testing::Test {
 protected:
  // Writes a file into the test's folder and gives its path. The mode matters: the configuration
  // refuses a password file that others may read.
  std::string File(const std::string& name, const std::string& text, mode_t mode) const {
    return temp_.Write(name, text, mode);
  }
  // Declared before dir_, which is set from its path.
  TempDir temp_{"qlt507d-mqtt-config"};
  const std::string dir_ = temp_.path();
};

TEST_F(MqttConfigTest, DefaultsForAnEmptyObject) {
  MqttConfig c;
  std::string error;
  // An object without keys is a valid configuration; the checks below pin each default, so
  // changing one has to be done here as well.
  ASSERT_TRUE(MqttConfig::FromJson(Json::Value(Json::objectValue), c, error)) << error;
  EXPECT_EQ(c.port, 1883);
  EXPECT_EQ(c.qos, 1);
  EXPECT_EQ(c.queue_max, 10000);
  EXPECT_FALSE(c.commands);
  EXPECT_TRUE(c.discovery);
  EXPECT_EQ(c.topic_prefix, "qlt507d");
  EXPECT_EQ(c.counters_interval_s, 60);
  // Only the first 8 characters are compared; what follows the prefix is left open.
  EXPECT_EQ(c.client_id.compare(0, 8, "qlt507d-"), 0) << c.client_id;
  EXPECT_FALSE(c.tls);
}

TEST_F(MqttConfigTest, TlsWithItsFilesAndAPasswordFromAPrivateFile) {
  // The three TLS files hold just "x", so this test passes only as long as reading the
  // configuration does not look into the certificates.
  const std::string ca = File("ca.pem", "x", 0644);
  const std::string cert = File("c.pem", "x", 0644);
  const std::string key = File("k.pem", "x", 0600);
  const std::string password = File("password", "s3cret word\nsecond line\n", 0600);
  // The paths are pasted into the JSON as they are, which works while the folder's name has no
  // quote or backslash.
  const Json::Value v =
      ParseJson("{\"host\":\"broker\",\"username\":\"meter\",\"passwordFile\":\"" + password + "\",\"tls\":{\"ca\":\"" +
                ca + "\",\"cert\":\"" + cert + "\",\"key\":\"" + key + "\"}}");
  MqttConfig c;
  std::string error;
  ASSERT_TRUE(MqttConfig::FromJson(v, c, error)) << error;
  EXPECT_TRUE(c.tls);
  // No port is given: TLS moves the default from 1883 to 8883.
  EXPECT_EQ(c.port, 8883);
  EXPECT_EQ(c.ca_file, ca);
  EXPECT_EQ(c.username, "meter");
  // The password is the first line of the file without its line break. The space inside it stays
  // and the second line is ignored.
  EXPECT_EQ(c.password, "s3cret word");
}

struct BadConfig {
  const char* name;
  std::string json;  // "$DIR" is the test's folder
  // A part of the message, mostly the full name of the key, so that the user can find the place in
  // the configuration.
  const char* error;
};

// Takes WithParamInterface and not TestWithParam, because the latter is a testing::Test itself and
// the fixture already brings one.
class MqttConfigRefusedTest : public MqttConfigTest, public testing::WithParamInterface<BadConfig> {};

TEST_P(MqttConfigRefusedTest, NamesTheKey) {
  // Two files with the same secret that differ in their mode: others may read the first, only the
  // owner the second.
  File("open", "s3cret", 0644);
  File("private", "s3cret", 0600);
  File("ca.pem", "x", 0644);
  std::string json = GetParam().json;
  // Each pass replaces the first "$DIR" and searches from the start again, so a case may name
  // several files.
  for (std::string::size_type at; (at = json.find("$DIR")) != std::string::npos;) json.replace(at, 4, dir_);
  MqttConfig c;
  std::string error;
  EXPECT_FALSE(MqttConfig::FromJson(ParseJson(json), c, error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  // The files hold this text, and an error message may end up in a log: it may name the file but
  // must not quote what is in it.
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

// Each case is meant to fail for one reason. "TlsCertWithoutKey" names a certificate file that
// exists, so the complaint is about the pair and not about a missing file. "PortText" has the
// right number as a string, which is refused too: the type counts, not just the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttConfigRefusedTest,
    testing::Values(
        BadConfig{"NotAnObject", "[1]", "mqtt: must be an object"},
        BadConfig{"UnknownKey", "{\"hots\":\"x\"}", "mqtt.hots: unknown key"},
        BadConfig{"QosThree", "{\"qos\":3}", "mqtt.qos"}, BadConfig{"PortZero", "{\"port\":0}", "mqtt.port"},
        BadConfig{"PortText", "{\"port\":\"1883\"}", "mqtt.port"},
        BadConfig{"QueueMaxZero", "{\"queueMax\":0}", "mqtt.queueMax"},
        BadConfig{"CommandsText", "{\"commands\":\"yes\"}", "mqtt.commands"},
        BadConfig{"PrefixWildcard", "{\"topicPrefix\":\"site/#\"}", "mqtt.topicPrefix"},
        BadConfig{"PrefixEmptyLevel", "{\"topicPrefix\":\"a//b\"}", "mqtt.topicPrefix"},
        BadConfig{"PrefixTrailingSlash", "{\"topicPrefix\":\"a/\"}", "mqtt.topicPrefix"},
        BadConfig{"TlsWithoutCa", "{\"tls\":{}}", "mqtt.tls.ca"},
        BadConfig{"TlsUnknownKey", "{\"tls\":{\"ca\":\"$DIR/ca.pem\",\"insecure\":true}}", "mqtt.tls.insecure"},
        BadConfig{"TlsCertWithoutKey", "{\"tls\":{\"ca\":\"$DIR/ca.pem\",\"cert\":\"$DIR/ca.pem\"}}", "go together"},
        BadConfig{"TlsCaMissing", "{\"tls\":{\"ca\":\"$DIR/none.pem\"}}", "mqtt.tls.ca"},
        BadConfig{"PasswordFileOthersRead", "{\"username\":\"u\",\"passwordFile\":\"$DIR/open\"}",
                  "others may read or write it"},
        BadConfig{"PasswordFileMissing", "{\"username\":\"u\",\"passwordFile\":\"$DIR/none\"}", "mqtt.passwordFile"},
        BadConfig{"PasswordWithoutUser", "{\"passwordFile\":\"$DIR/private\"}", "needs a user name"},
        BadConfig{"UserTwice", "{\"username\":\"u\",\"usernameFile\":\"$DIR/private\"}", "not both"}),
    [](const testing::TestParamInfo<BadConfig>& info) { return std::string(info.param.name); });

// ---- HomeAssistantDiscovery ----

TEST(HomeAssistantDiscoveryTest, OneDeviceWith24SensorsOnTheRoundTopic) {
  MqttConfig config;
  // A prefix of two levels, to show both uses: topics keep the slash ("site/7/12/round"), while
  // ids, which may not contain one, get an underscore ("site_7_12").
  config.topic_prefix = "site/7";
  const std::vector<HomeAssistantDiscovery::Config> configs = HomeAssistantDiscovery::Configs(config, 12);
  ASSERT_EQ(configs.size(), 24u);
  std::set<std::string> topics, ids, keys;
  for (const HomeAssistantDiscovery::Config& c : configs) {
    const Json::Value& p = c.payload;
    SCOPED_TRACE(c.topic);
    // <discovery prefix>/sensor/<node id>/<object id>/config, ids of [a-zA-Z0-9_-] only.
    EXPECT_EQ(c.topic.compare(0, 27, "homeassistant/sensor/site_7"), 0);
    // The last 7 characters, the length of "/config".
    EXPECT_EQ(c.topic.substr(c.topic.size() - 7), "/config");
    EXPECT_EQ(
        p["unique_id"].asString().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos);
    // Gathered in sets, where a duplicate vanishes; the sizes after the loop therefore prove that
    // the 24 entries differ in topic, id and snapshot key.
    topics.insert(c.topic);
    ids.insert(p["unique_id"].asString());
    EXPECT_EQ(p["state_topic"].asString(), "site/7/12/round");
    EXPECT_TRUE(p["name"].isString());
    EXPECT_TRUE(p["state_class"].isString());
    EXPECT_EQ(p["device"]["identifiers"][0].asString(), "site_7_12");
    EXPECT_TRUE(p["device"]["name"].isString());
    EXPECT_TRUE(p["device"]["manufacturer"].isString());
    EXPECT_TRUE(p["device"]["model"].isString());
    ASSERT_EQ(p["availability"].size(), 2u);
    EXPECT_EQ(p["availability"][0]["topic"].asString(), "site/7/status");
    EXPECT_EQ(p["availability"][1]["topic"].asString(), "site/7/12/state");
    EXPECT_EQ(p["availability"][1]["payload_available"].asString(), "online");
    // With "all", Home Assistant shows a sensor as available only while both topics say so: the
    // reporter's own status and the state of this meter.
    EXPECT_EQ(p["availability_mode"].asString(), "all");
    const std::string t = p["value_template"].asString();
    const std::string::size_type open = t.find("value_json.snapshot['");
    ASSERT_NE(open, std::string::npos) << t;
    // Cuts the key out of the template. 21 is the length of "value_json.snapshot['", so for
    // "value_json.snapshot['Ua']" the text up to the closing quote and bracket is "Ua".
    keys.insert(t.substr(open + 21, t.find("']", open) - open - 21));
  }
  EXPECT_EQ(topics.size(), 24u);
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_EQ(keys.size(), 24u);
  // Another meter of the same host is another device.
  EXPECT_NE(HomeAssistantDiscovery::Configs(config, 13)[0].payload["unique_id"], configs[0].payload["unique_id"]);
}

// The ids and templates a Home Assistant that has the meter already knows it by.
TEST(HomeAssistantDiscoveryTest, EachQuantityKeepsItsObjectIdAndTemplate) {
  // The default prefix, so the ids begin with "qlt507d_" and then the device's number.
  MqttConfig config;
  std::map<std::string, Json::Value> by_id;
  for (const HomeAssistantDiscovery::Config& c : HomeAssistantDiscovery::Configs(config, 12))
    by_id[c.payload["unique_id"].asString()] = c.payload;
  // A choice of the 24 quantities that covers the differing forms: with a factor and without one,
  // with a unit and without, a measured value and a growing total. The texts are written out, not
  // built from the quantity table, so a change in that table shows up here.
  const struct {
    const char* object_id;
    const char* name;
    const char* value_template;
    const char* unit;  // nullptr: none
    const char* state_class;
  } cases[] = {
      {"ua", "Phase A voltage", "{{ (value_json.snapshot['Ua'] * 0.1) | round(3) }}", "V", "measurement"},
      {"uca", "Line voltage C-A", "{{ (value_json.snapshot['Uca'] * 0.1) | round(3) }}", "V", "measurement"},
      {"ib", "Phase B current", "{{ (value_json.snapshot['Ib'] * 0.01) | round(3) }}", "A", "measurement"},
      {"pa", "Phase A active power", "{{ value_json.snapshot['Pa'] }}", "kW", "measurement"},
      {"p_total", "Total active power", "{{ value_json.snapshot['P总'] }}", "kW", "measurement"},
      {"s_total", "Total apparent power", "{{ value_json.snapshot['S总'] }}", "kVA", "measurement"},
      {"power_factor", "Power factor", "{{ (value_json.snapshot['功率因数'] * 0.001) | round(3) }}", nullptr,
       "measurement"},
      {"frequency", "Voltage frequency", "{{ (value_json.snapshot['电压频率'] * 0.01) | round(3) }}", "Hz",
       "measurement"},
      {"capacitive_reactive_energy", "Capacitive reactive energy",
       "{{ (value_json.snapshot['容性无功电能'] * 0.1) | round(3) }}", "kvarh", "total_increasing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object_id);
    const std::string id = std::string("qlt507d_12_") + c.object_id;
    // Must stop the test on a missing id, because by_id[id] below would add an empty entry and
    // compare against that.
    ASSERT_EQ(1u, by_id.count(id));
    const Json::Value& p = by_id[id];
    EXPECT_EQ(id, p["object_id"].asString());
    EXPECT_EQ(c.name, p["name"].asString());
    EXPECT_EQ(c.value_template, p["value_template"].asString());
    // A quantity without a unit has to leave the member out altogether; an empty or null unit
    // would fail here.
    EXPECT_EQ(c.unit != nullptr, p.isMember("unit_of_measurement"));
    if (c.unit != nullptr) {
      EXPECT_EQ(c.unit, p["unit_of_measurement"].asString());
    }
    EXPECT_EQ(c.state_class, p["state_class"].asString());
  }
}

// ---- The round payload ----

struct RoundCase {
  const char* name;
  std::string snapshot;  // as the host has it from request 801
  // Chooses between "cache" and "poll" as the payload's "source".
  bool from_cache;
  std::string expected;  // the payload's "snapshot" member, as text
};

class RoundPayloadTest : public testing::TestWithParam<RoundCase> {};

TEST_P(RoundPayloadTest, CarriesTheSnapshotAsThePlugInWroteIt) {
  const RoundCase& c = GetParam();
  RoundEvent round;
  round.data_id = 12;
  round.from_cache = c.from_cache;
  // A fixed time. The local text depends on the time zone of the machine, so the expected strings
  // come from Clock and are not written out.
  round.utc_ms = 1797585395123;
  round.snapshot = c.snapshot;
  const std::string payload = MqttPayloads::Round(round, 4);
  EXPECT_NE(payload.find("\"snapshot\":" + c.expected), std::string::npos) << payload;
  const Json::Value p = ParseJson(payload);
  EXPECT_EQ(p["dataId"].asUInt(), 12u);
  EXPECT_EQ(p["seq"].asUInt64(), 4u);
  EXPECT_EQ(p["source"].asString(), c.from_cache ? "cache" : "poll");
  EXPECT_EQ(p["time"].asString(), Clock::UtcText(round.utc_ms));
  EXPECT_EQ(p["localTime"].asString(), Clock::LocalText(round.utc_ms));
  // The search above would also match text inside some other member; this shows that the snapshot
  // is a member of its own at the top level.
  EXPECT_EQ(p["snapshot"], ParseJson(c.expected));
}

// The line break at the end of a snapshot is dropped. An empty snapshot becomes null, so the
// member is still there. Text that is not JSON, such as {"Ua": cut short, goes in as a JSON string
// with its quotes escaped, which keeps the payload as a whole parseable.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundPayloadTest,
    testing::Values(
        RoundCase{
            "Polled",
            "{\"Ia\":2735.0,\"Pa\":1.2339999675750732,\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2026-12-18 11:36:35\"}\n",
            false,
            "{\"Ia\":2735.0,\"Pa\":1.2339999675750732,\"\\u66f4\\u65b0\\u65f6\\u95f4\":\"2026-12-18 11:36:35\"}"},
        RoundCase{"FromTheCache", "{\"Ua\":0.0}\n", true, "{\"Ua\":0.0}"},
        RoundCase{"NullDocument", "null\n", false, "null"}, RoundCase{"NoText", "", false, "null"},
        RoundCase{"NotJsonGoesAsText", "{\"Ua\":", false, "\"{\\\"Ua\\\":\""}),
    [](const testing::TestParamInfo<RoundCase>& info) { return std::string(info.param.name); });

}  // namespace
