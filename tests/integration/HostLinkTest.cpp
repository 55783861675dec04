// qlt507d-host's line as the meter sees it: an answer that comes after its request timed out
// is never stored as a later poll's round (RTU and Modbus TCP), writes over Modbus TCP, and a
// serial port one host polls refused to a second one, while the first goes on undisturbed.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

struct LateAnswers {
  const char* name;
  bool tcp;
};

void PrintTo(const LateAnswers& c, std::ostream* os) { *os << c.name; }

class HostLateAnswers : public HostTest, public testing::WithParamInterface<LateAnswers> {};

// Every third request is answered 400 ms after it came, 100 ms after the host's time-out: on
// RTU while the link drains the line, on TCP while the next request waits for its answer.
// With no interval between polls, a late answer taken for the next request's would shift
// every round after it.
TEST_P(HostLateAnswers, AreCountedAsStaleAndNeverStoredAsAnotherPollsRound) {
  const LateAnswers& c = GetParam();
  std::vector<std::string> sim_args{"--fault", "delay:every=3", "--delay-ms", "400"};
  if (c.tcp) sim_args.insert(sim_args.begin(), {"--tcp", "0"});
  SimProcess sim(sim_args);
  const std::string where = std::string(c.tcp ? "\"tcp\"" : "\"device\"") + ": \"" + sim.path() + "\"";
  const std::string config = WriteFile(
      "meter.json", "{\"devices\": [{\"dataId\": 12, \"portSetting\": {" + where + ", \"timeoutMs\": 300}}]}");
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--rounds", "8", "--interval", "0", "--json"}) args.push_back(a);
  const HostRun run = HostRun::Of(args, dir_, true);
  ASSERT_EQ(0, run.status) << run.err;

  const char kPolls[] = "ooxooxoo";
  const std::vector<SimProcess::Entry> log = sim.entries();
  ASSERT_EQ(8u, log.size());
  const std::vector<Json::Value> rounds = run.Lines("round");
  ASSERT_EQ(8u, rounds.size());
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    const bool ok = kPolls[i] == 'o';
    EXPECT_EQ(ok ? "ok" : "delay", log[i].outcome);
    EXPECT_EQ(ok, rounds[i]["ok"].asBool());
    if (!ok) {
      EXPECT_EQ("no answer (time-out)", rounds[i]["error"].asString());
    }
  }
  const Json::Value& end = run.lines.back();
  ASSERT_EQ("counters", end["type"].asString());
  const Json::Value& counters = end["counters"];
  EXPECT_EQ(6, counters["rounds"].asInt());
  EXPECT_EQ(2, counters["timeouts"].asInt());
  EXPECT_EQ(2, counters["stale"].asInt());
  for (const char* name : {"crcErrors", "exceptions", "malformed", "lineDown", "reconnects"})
    EXPECT_EQ(0, counters[name].asInt()) << name;

  // Stored: each answered poll's own words, in order.
  const std::vector<std::vector<uint16_t> > served = ServedReads(sim);
  ASSERT_EQ(6u, served.size());
  const StoreContents store = Store();
  ASSERT_EQ(served.size(), store.history.size());
  for (size_t i = 0; i < served.size(); ++i)
    EXPECT_EQ(served[i], MeterRecord::Decode(store.history[i].record).regs) << "history row " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostLateAnswers, testing::Values(LateAnswers{"Rtu", false}, LateAnswers{"Tcp", true}),
                         [](const testing::TestParamInfo<LateAnswers>& info) { return std::string(info.param.name); });

// Writes over Modbus TCP, framed by the link itself: what the meter got, the outcome judged
// from the echo, and the next poll reading the registers back.
struct TcpWrite {
  const char* name;
  std::vector<std::string> sim_args;
  std::vector<std::string> request;
  int function;
  int address;
  std::vector<uint16_t> values;
  int outcome;
};

void PrintTo(const TcpWrite& c, std::ostream* os) { *os << c.name; }

class HostTcpWrite : public HostTest, public testing::WithParamInterface<TcpWrite> {};

TEST_P(HostTcpWrite, ReachesTheMeterAndIsJudgedByItsEcho) {
  const TcpWrite& c = GetParam();
  std::vector<std::string> sim_args{"--tcp", "0", "--freeze", "--unit", "5"};
  sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
  SimProcess sim(sim_args);
  const std::string config = WriteFile("meter.json", "{\"devices\": [{\"dataId\": 12, \"portSetting\": {\"tcp\": \"" +
                                                         sim.path() + "\", \"unit\": 5}}]}");
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--rounds", "2", "--interval", "20", "--json"}) args.push_back(a);
  args.insert(args.end(), c.request.begin(), c.request.end());
  const HostRun run = HostRun::Of(args, dir_, true);
  ASSERT_EQ(0, run.status) << run.err;

  const std::vector<SimProcess::Entry> log = sim.entries();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(5, log[1].unit);
  EXPECT_EQ(c.function, log[1].function);
  EXPECT_EQ(c.address, log[1].address);
  EXPECT_EQ(c.values, log[1].values);
  const std::vector<Json::Value> requests = run.Lines("request");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(c.outcome, requests[0]["outcome"].asInt());
  const StoreContents store = Store();
  ASSERT_EQ(2u, store.history.size());
  const std::vector<uint16_t> after = MeterRecord::Decode(store.history[1].record).regs;
  EXPECT_EQ(log[2].words, after);
  for (size_t i = 0; i < c.values.size(); ++i)
    EXPECT_EQ(c.values[i], after[static_cast<size_t>(c.address - 10) + i]) << "register " << c.address + i;
  EXPECT_EQ(0, run.lines.back()["counters"]["stale"].asInt());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostTcpWrite,
    testing::Values(TcpWrite{"Single", {}, {"--write", "40=7"}, 6, 40, {7}, 1},
                    TcpWrite{"Multiple", {}, {"--write-multi", "41=11,12,13"}, 16, 41, {11, 12, 13}, 1},
                    TcpWrite{"SingleWrongEcho", {"--fault", "echo"}, {"--write", "40=300"}, 6, 40, {300}, 3}),
    [](const testing::TestParamInfo<TcpWrite>& info) { return std::string(info.param.name); });

int OkRounds(const HostProcess& host) {
  int ok = 0;
  for (const Json::Value& line : host.Lines("round")) ok += line["ok"].asBool() ? 1 : 0;
  return ok;
}

TEST_F(HostTest, ASecondHostOnThePortIsRefusedWithThePidOfTheFirstWhichGoesOn) {
  SimProcess sim;
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  std::vector<std::string> first_args = Base(config);
  for (const char* a : {"--interval", "20", "--json"}) first_args.push_back(a);
  HostProcess first(first_args, dir_);
  ASSERT_TRUE(first.WaitFor([&] { return OkRounds(first) >= 1; })) << first.Err();

  std::vector<std::string> second_args{
      "--plugin", HostProcess::Plugin(), "--store", Path("second.db"), "--config", config, "--rounds",
      "3",        "--interval",          "20",      "--json"};
  const HostRun second = HostRun::Of(second_args, dir_, true);
  // Its only device never completed a round.
  EXPECT_EQ(3, second.status) << second.err;
  const std::string refused = "qlt507d-host: device 12: port " + sim.path() +
                              " (9600 8N1) does not open: port in use by pid " + std::to_string(first.pid()) +
                              " (retrying at every poll)\n";
  EXPECT_EQ(1, Occurrences(second.err, refused)) << second.err;
  for (const Json::Value& line : second.lines) {
    if (line["type"] == "round") {
      EXPECT_FALSE(line["ok"].asBool());
    }
  }

  // The first goes on polling, every poll answered.
  const int before = OkRounds(first);
  ASSERT_TRUE(first.WaitFor([&] { return OkRounds(first) >= before + 3; })) << first.Err();
  first.Signal(SIGTERM);
  ASSERT_EQ(0, first.Wait()) << first.Err();
  const std::vector<Json::Value> rounds = first.Lines("round");
  for (const Json::Value& line : rounds) EXPECT_TRUE(line["ok"].asBool()) << line.toStyledString();
  const std::vector<Json::Value> end = first.Lines("counters");
  ASSERT_EQ(1u, end.size());
  for (const char* name : {"timeouts", "crcErrors", "exceptions", "malformed", "lineDown", "reconnects", "stale"})
    EXPECT_EQ(0, end[0]["counters"][name].asInt()) << name;
  // Every request the meter saw was the first host's, and answered.
  const std::vector<SimProcess::Entry> log = sim.entries();
  EXPECT_EQ(rounds.size(), log.size());
  for (const SimProcess::Entry& e : log) EXPECT_EQ("ok", e.outcome) << e.sequence;
  EXPECT_EQ(std::string::npos, first.Err().find("does not open")) << first.Err();
}

}  // namespace
