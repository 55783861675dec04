// qlt507d-host with several lines and schedules: lines polled at the same time, a dead meter
// backed off while the live ones on its line keep their turns, a period per device, and the
// command-line requests on the line's thread.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

// A device object for a configuration; `extra` adds members (JSON, without braces), `port`
// keys to its portSetting. The default time-out is short: a dead meter costs little.
std::string Device(int data_id, const std::string& port, int unit, const std::string& extra = "",
                   const std::string& port_keys = "\"timeoutMs\": 40") {
  std::string d = "{\"dataId\": " + std::to_string(data_id) + ", \"portSetting\": {\"device\": \"" + port +
                  "\", \"unit\": " + std::to_string(unit) + ", " + port_keys + "}";
  if (!extra.empty()) d += ", " + extra;
  return d + "}";
}

// A paced meter's answer comes byte by byte at line speed: time-outs that a loaded machine's
// scheduling delays cannot reach.
const char* const kPacedPort = "\"timeoutMs\": 1000";
// With short waits a dead meter's try and the silence drained after it (t3.5 + both
// time-outs) fit in a period of 400 ms, with room for a loaded machine's delays.
const char* const kQuickPort = "\"timeoutMs\": 100, \"byteTimeoutMs\": 30";

std::string Devices(const std::vector<std::string>& devices) {
  std::string text = "{\"devices\": [";
  for (size_t i = 0; i < devices.size(); ++i) text += (i > 0 ? ", " : "") + devices[i];
  return text + "]}";
}

std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Whether this build's simulator answers several unit ids on one line (--units FIRST-LAST).
bool SimulatorServesUnits() {
  const std::string command = SimProcess::program() + " --help 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> help(popen(command.c_str(), "r"), pclose);
  if (!help) return false;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, help.get())) > 0;) text.append(buffer, n);
  return text.find("--units") != std::string::npos;
}

struct Poll {
  uint32_t data_id;
  int64_t start;
  int64_t end;
  bool ok;
};

std::vector<Poll> Polls(const std::vector<Json::Value>& rounds) {
  std::vector<Poll> polls;
  for (const Json::Value& r : rounds)
    if (r["source"] == "poll")
      polls.push_back(Poll{r["dataId"].asUInt(), r["startMs"].asInt64(), r["endMs"].asInt64(), r["ok"].asBool()});
  return polls;
}

class HostLines : public HostTest {};

TEST_F(HostLines, LinesArePolledAtTheSameTime) {
  // Each simulator takes a real 9600-baud line's time: 120.8 ms per read.
  std::vector<std::unique_ptr<SimProcess> > sims;
  std::vector<std::string> devices;
  for (int id = 1; id <= 3; ++id) {
    sims.emplace_back(new SimProcess({"--pace", "10"}));
    devices.push_back(Device(id, sims.back()->path(), 1, "", kPacedPort));
  }
  const std::string config = WriteFile("lines.json", Devices(devices));
  const int kRounds = 6;
  const HostRun run =
      HostRun::Of(With(Base(config), {"--rounds", std::to_string(kRounds), "--interval", "0", "--json"}), dir_, true);
  ASSERT_EQ(0, run.status) << run.err;

  const std::vector<Json::Value> rounds = run.Lines("round");
  const std::vector<Poll> polls = Polls(rounds);
  ASSERT_EQ(static_cast<size_t>(3 * kRounds), polls.size());
  std::map<uint32_t, std::vector<Poll> > by_device;
  for (const Poll& p : polls) {
    EXPECT_TRUE(p.ok);
    EXPECT_LE(p.start, p.end);
    by_device[p.data_id].push_back(p);
  }
  ASSERT_EQ(3u, by_device.size());

  // On one line the polls of its devices never overlap; on lines of their own every pair of
  // devices has polls running at the same time.
  for (uint32_t a = 1; a <= 3; ++a) {
    for (uint32_t b = a + 1; b <= 3; ++b) {
      int overlapping = 0;
      for (const Poll& pa : by_device[a])
        for (const Poll& pb : by_device[b])
          if (pa.start < pb.end && pb.start < pa.end) ++overlapping;
      EXPECT_GT(overlapping, 0) << "devices " << a << " and " << b;
    }
  }
  // The polls' time adds up to about three times the run's: one poll at a time would make
  // it one time at most.
  int64_t busy = 0;
  int64_t first = polls.front().start;
  int64_t last = polls.front().end;
  for (const Poll& p : polls) {
    busy += p.end - p.start;
    first = std::min(first, p.start);
    last = std::max(last, p.end);
  }
  EXPECT_GT(static_cast<double>(busy), 1.5 * static_cast<double>(last - first));

  // Every line's rounds are in the store, whole.
  const StoreContents store = Store();
  std::map<int, int> history;
  for (const StoreContents::Row& row : store.history) {
    ++history[row.data_id];
    EXPECT_EQ(107u, row.record.size());
  }
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(kRounds, history[id]) << "device " << id;
  EXPECT_EQ(3u, store.cache.size());
}

TEST_F(HostLines, EachRoundsTableBlockIsWrittenWholeWhileLinesPollAtOnce) {
  std::vector<std::unique_ptr<SimProcess> > sims;
  std::vector<std::string> devices;
  for (int id = 1; id <= 3; ++id) {
    sims.emplace_back(new SimProcess());
    devices.push_back(Device(id, sims.back()->path(), 1));
  }
  const std::string config = WriteFile("lines.json", Devices(devices));
  const HostRun run = HostRun::Of(With(Base(config), {"--rounds", "20", "--interval", "0"}), dir_, false);
  ASSERT_EQ(0, run.status) << run.err;

  // A block: "device N  poll P  round R  online  ...", the table's lines (indented), then the
  // counters line ("  polls ..."). Nothing else gets between them.
  std::vector<std::string> lines;
  for (size_t at = 0; at < run.out.size();) {
    const size_t end = run.out.find('\n', at);
    lines.push_back(run.out.substr(at, end - at));
    at = end == std::string::npos ? run.out.size() : end + 1;
  }
  std::map<std::string, int> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 7, "device ") != 0 || lines[i].find("  poll ") == std::string::npos) continue;
    ++blocks[lines[i].substr(0, 8)];
    size_t j = i + 1;
    for (; j < lines.size() && lines[j].compare(0, 8, "  polls ") != 0; ++j)
      ASSERT_EQ(0u, lines[j].compare(0, 2, "  ")) << "inside the block of \"" << lines[i] << "\": " << lines[j];
    ASSERT_LT(j, lines.size()) << lines[i];
    EXPECT_EQ(10u, j - i) << lines[i];  // the nine table lines between
    i = j;
  }
  EXPECT_EQ((std::map<std::string, int>{{"device 1", 20}, {"device 2", 20}, {"device 3", 20}}), blocks);
  // The plug-in's own lines, written in pieces on three threads, stay whole too.
  int round_lines = 0;
  for (const std::string& line : lines) {
    if (line.find("rvSize is") != std::string::npos) {
      EXPECT_EQ("rvSize is 0", line);
      ++round_lines;
    }
    if (line.find("DeviceIoControl") != std::string::npos) {
      EXPECT_EQ("QLT507D::DeviceIoControl 801", line);
    }
  }
  EXPECT_EQ(60, round_lines);
}

TEST_F(HostLines, ADeadMeterIsTriedLessOftenAndTheLiveOnesKeepTheirTurns) {
  // One simulator: unit 1, and unit 2 too where it serves several units. Unit 7 never answers.
  const bool units = SimulatorServesUnits();
  SimProcess sim(units ? std::vector<std::string>{"--units", "1-2"} : std::vector<std::string>{});
  std::vector<std::string> devices = {Device(1, sim.path(), 1, "", kQuickPort)};
  std::vector<uint32_t> live = {1};
  if (units) {
    devices.push_back(Device(2, sim.path(), 2, "", kQuickPort));
    live.push_back(2);
  }
  const uint32_t kDead = 7;
  // At most 4 periods between two tries.
  devices.push_back(Device(kDead, sim.path(), 7, "\"offlineRetryMaxMs\": 1600", kQuickPort));
  const std::string config = WriteFile("line.json", Devices(devices));

  HostProcess host(With(Base(config), {"--interval", "400", "--offline-after", "1", "--json"}), dir_);
  auto dead_polls = [&] {
    int n = 0;
    for (const Json::Value& r : host.Lines("round")) n += r["dataId"].asUInt() == kDead ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(host.WaitFor([&] { return dead_polls() >= 5; })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  // The live devices' polls between two tries of the dead one: k periods' worth, k doubling
  // from 2 up to the 4 periods that 1600 ms allow.
  std::vector<int> between;
  int count = -1;
  for (const Json::Value& r : host.Lines("round")) {
    const uint32_t id = r["dataId"].asUInt();
    if (id == kDead) {
      EXPECT_FALSE(r["ok"].asBool());
      if (count >= 0) between.push_back(count);
      count = 0;
    } else {
      EXPECT_TRUE(r["ok"].asBool()) << "device " << id;
      if (count >= 0) ++count;
    }
  }
  ASSERT_GE(between.size(), 4u);
  between.resize(4);
  const int n = static_cast<int>(live.size());
  EXPECT_EQ((std::vector<int>{2 * n, 4 * n, 4 * n, 4 * n}), between);

  std::map<uint32_t, Json::Value> counters;
  for (const Json::Value& c : host.Lines("counters")) counters[c["dataId"].asUInt()] = c;
  EXPECT_EQ("offline", counters[kDead]["state"].asString());
  EXPECT_GE(counters[kDead]["counters"]["skipped"].asInt(), 1 + 3 + 3 + 3);
  for (uint32_t id : live) {
    SCOPED_TRACE("device " + std::to_string(id));
    EXPECT_EQ("online", counters[id]["state"].asString());
    EXPECT_EQ(0, counters[id]["counters"]["skipped"].asInt());
    EXPECT_EQ(0, counters[id]["counters"]["overruns"].asInt());
    EXPECT_EQ(counters[id]["counters"]["polls"], counters[id]["counters"]["rounds"]);
  }
  EXPECT_EQ(1, Occurrences(host.Err(), "device 7: offline:"));
}

// A port under two names, a symlink and the device it leads to, is one line: its meters are
// polled one after the other, never at once, and the name each device gives is the one its
// messages use.
TEST_F(HostLines, ASymlinkAndItsTargetAreOneLine) {
  SimProcess sim({"--units", "1-2"});
  const std::string alias = Path("meter-alias");
  ASSERT_EQ(0, symlink(sim.path().c_str(), alias.c_str()));
  const std::string config =
      WriteFile("line.json", Devices({Device(1, sim.path(), 1, "", kPacedPort), Device(2, alias, 2, "", kPacedPort)}));
  const HostRun run = HostRun::Of(With(Base(config), {"--rounds", "10", "--interval", "0", "--json"}), dir_, true);
  ASSERT_EQ(0, run.status) << run.err;
  int polls = 0;
  for (const Json::Value& c : run.lines) {
    if (c["type"] != "counters") continue;
    SCOPED_TRACE("device " + c["dataId"].asString());
    const Json::Value& n = c["counters"];
    EXPECT_EQ(10, n["rounds"].asInt());
    EXPECT_EQ(0, n["timeouts"].asInt() + n["crcErrors"].asInt() + n["malformed"].asInt() + n["stale"].asInt());
    ++polls;
  }
  EXPECT_EQ(2, polls);

  const std::string same_unit =
      WriteFile("same.json", Devices({Device(1, sim.path(), 1, "", kPacedPort), Device(2, alias, 1, "", kPacedPort)}));
  const HostRun refused = HostRun::Of(With(Base(same_unit), {"--rounds", "1"}), dir_, false);
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ(1, Occurrences(refused.err, "qlt507d-host: device 2: unit 1 on " + alias + " is already device 1\n"))
      << refused.err;
}

TEST_F(HostLines, EachDeviceKeepsItsOwnInterval) {
  SimProcess fast_sim;
  SimProcess slow_sim;
  const std::string config = WriteFile("two.json", Devices({Device(1, fast_sim.path(), 1, "\"intervalMs\": 100"),
                                                            Device(2, slow_sim.path(), 1, "\"intervalMs\": 400")}));
  HostProcess host(With(Base(config), {"--interval", "1000", "--json"}), dir_);
  auto polls_of = [&](uint32_t id) {
    std::vector<Poll> mine;
    for (const Poll& p : Polls(host.Lines("round")))
      if (p.data_id == id) mine.push_back(p);
    return mine;
  };
  ASSERT_TRUE(host.WaitFor([&] { return polls_of(2).size() >= 4; })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  // Three periods of the slow device are twelve of the fast one; the run's --interval would
  // give three.
  const std::vector<Poll> slow = polls_of(2);
  int fast = 0;
  for (const Poll& p : polls_of(1)) fast += p.start >= slow[0].start && p.start < slow[3].start ? 1 : 0;
  EXPECT_GE(fast, 9);
  EXPECT_LE(fast, 15);
}

TEST_F(HostLines, ALineThatCannotKeepItsPeriodsSaysSoOnceAndCountsTheMissedOnes) {
  // 120.8 ms a read, asked for every 50 ms.
  SimProcess sim({"--pace", "10"});
  const std::string config = WriteFile("meter.json", Devices({Device(12, sim.path(), 1, "\"intervalMs\": 50")}));
  const HostRun run = HostRun::Of(With(Base(config), {"--rounds", "4", "--json"}), dir_, true);
  ASSERT_EQ(0, run.status) << run.err;
  EXPECT_EQ(1, Occurrences(run.err, "its devices' periods do not fit")) << run.err;
  const Json::Value& counters = run.lines.back()["counters"];
  EXPECT_EQ(4, counters["polls"].asInt());
  EXPECT_EQ(4, counters["rounds"].asInt());
  // Each poll after the first starts at least one whole period late.
  EXPECT_GE(counters["overruns"].asInt(), 3);
  EXPECT_EQ(0, counters["skipped"].asInt());
}

TEST_F(HostLines, SigUsr1PrintsTheCountersWhileTheLinesGoOn) {
  SimProcess sim;
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  HostProcess host(With(Base(config), {"--interval", "20", "--json"}), dir_);
  ASSERT_TRUE(host.WaitFor([&] { return host.Lines("round").size() >= 2; })) << host.Err();
  host.Signal(SIGUSR1);
  ASSERT_TRUE(host.WaitFor([&] { return host.Lines("counters").size() == 1; })) << host.Err();
  const int rounds_then = host.Lines("counters")[0]["counters"]["rounds"].asInt();
  EXPECT_GE(rounds_then, 2);
  ASSERT_TRUE(host.WaitFor([&] { return static_cast<int>(host.Lines("round").size()) >= rounds_then + 2; }));
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();
  const std::vector<Json::Value> counters = host.Lines("counters");
  ASSERT_EQ(2u, counters.size());
  EXPECT_GT(counters[1]["counters"]["rounds"].asInt(), rounds_then);
  EXPECT_EQ(static_cast<int>(host.Lines("round").size()), counters[1]["counters"]["rounds"].asInt());
  EXPECT_NE(std::string::npos, host.Err().find("signal 15: ending after this poll"));
}

struct CommandLineCase {
  const char* name;
  bool meter_answers;
  std::vector<std::string> requests;
  // The output in order: 'r' a round line, else the request's "what" up to its first
  // character, see the expectations below.
  std::vector<std::string> order;
  int status;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class HostCommandLineRequests : public HostTest, public testing::WithParamInterface<CommandLineCase> {};

// What each line of the output is: "round", or the request's "what".
std::vector<std::string> Kinds(const std::vector<Json::Value>& lines) {
  std::vector<std::string> kinds;
  for (const Json::Value& line : lines) {
    if (line["type"] == "round") kinds.push_back("round");
    if (line["type"] == "request") kinds.push_back(line["what"].asString());
  }
  return kinds;
}

TEST_P(HostCommandLineRequests, GoToTheLineInTheirPlace) {
  const CommandLineCase& c = GetParam();
  SimProcess sim({"--freeze"});
  const std::string config = WriteFile("meter.json", Devices({Device(12, sim.path(), c.meter_answers ? 1 : 9)}));
  const HostRun run =
      HostRun::Of(With(With(Base(config), {"--rounds", "2", "--interval", "0", "--json"}), c.requests), dir_, true);
  ASSERT_EQ(c.status, run.status) << run.err;
  EXPECT_EQ(c.order, Kinds(run.lines));

  for (const Json::Value& r : run.lines) {
    if (r["type"] != "request") continue;
    const std::string what = r["what"].asString();
    SCOPED_TRACE(what);
    if (what.compare(0, 10, "Get_Value(") == 0) {
      // Before any round the meter says its data is not ready.
      EXPECT_EQ(-1, r["result"].asInt());
      EXPECT_EQ("\xE6\x95\xB0\xE6\x8D\xAE\xE6\x9C\xAA\xE5\xB0\xB1\xE7\xBB\xAA", r["text"].asString());  // 数据未就绪
    } else if (c.meter_answers) {
      EXPECT_EQ(1, r["outcome"].asInt());
    } else {
      EXPECT_FALSE(r["sent"].asBool());
      EXPECT_EQ("no round completed", r["cause"].asString());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostCommandLineRequests,
                         testing::Values(
                             // A value query starts no transaction: it goes at once; the write after the first round.
                             CommandLineCase{"ValueQueryFirstWriteAfterTheRound",
                                             true,
                                             {"--get-value", "7:Ua", "--write", "40=7"},
                                             {"Get_Value(7, Ua)", "round", "write 40=7", "round"},
                                             0},
                             // No round ever: the write is not sent, the value query is still answered.
                             CommandLineCase{"DeadMeterValueQueryAnsweredWriteNotSent",
                                             false,
                                             {"--write", "40=7", "--get-value", "7:Ua"},
                                             {"round", "round", "write 40=7", "Get_Value(7, Ua)"},
                                             3}),
                         [](const testing::TestParamInfo<CommandLineCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(HostLines, ARequestWhoseHandlingThrowsIsReportedAsSentWithTheError) {
  SimProcess sim({"--freeze"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  // Nested deeper than the JSON reader allows: the plug-in's request 310 throws.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const HostRun run = HostRun::Of(
      With(Base(config), {"--rounds", "2", "--interval", "0", "--json", "--json-request", deep, "--code", "0"}), dir_,
      true);
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<Json::Value> requests = run.Lines("request");
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(310, requests[0]["request"].asInt());
  EXPECT_TRUE(requests[0]["sent"].asBool());
  EXPECT_FALSE(requests[0]["error"].asString().empty());
  // It reached the device: request 310 had set the write outcome to pending.
  EXPECT_EQ(-1, requests[1]["outcome"].asInt());
  EXPECT_FALSE(requests[1].isMember("sent"));
}

}  // namespace
