// The simulator stopped right after the first round and started again on its --link: the
// first transaction after the stop (the next poll's read, or a write) meets a dead line, and
// polling picks the new simulator up at the first poll that reaches it. The host is held at
// its first output line while the simulator stops, so that transaction is the one it
// meets the dead line with.
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HeldHost.h"
#include "HostTest.h"

namespace {

struct Restart {
  const char* name;
  std::vector<std::string> request;  // a write option and its value, or none: the next read
};

void PrintTo(const Restart& c, std::ostream* os) { *os << c.name; }

class HostRestart : public HostTest, public testing::WithParamInterface<Restart> {
 protected:
  // 0 while the program is still making the store.
  size_t HistoryRows() const {
    try {
      return Store().history.size();
    } catch (const std::runtime_error&) {
      return 0;
    }
  }
};

TEST_P(HostRestart, TheDeadLineFailsOneTransactionAndTheNewMeterIsPolledAtOnce) {
  const Restart& c = GetParam();
  const bool writes = !c.request.empty();
  const std::string link = Path("meter-link");
  auto first = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
  const std::string config = OneMeter(link);
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--json", "--interval", "20"}) args.push_back(a);
  args.insert(args.end(), c.request.begin(), c.request.end());
  HeldHost host(args, dir_);

  // The first round is stored and the host waits to print it: stop the meter now.
  ASSERT_TRUE(host.WaitFor([&] { return HistoryRows() == 1; })) << host.Err();
  ASSERT_EQ(0, first->stop());
  host.Release();
  if (writes) {
    ASSERT_TRUE(host.WaitFor([&] { return !host.Lines("request").empty(); })) << host.Err();
  } else {
    ASSERT_TRUE(host.WaitFor([&] { return host.Lines("round").size() >= 2; })) << host.Err();
  }

  SimProcess second({"--link", link});
  auto ok_rounds = [&] {
    int n = 0;
    for (const Json::Value& r : host.Lines("round")) n += r["ok"].asBool() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(host.WaitFor([&] { return ok_rounds() >= 3; })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  // The first meter answered the first read and nothing else; no write reached either.
  const std::vector<SimProcess::Entry> before = first->entries();
  ASSERT_EQ(1u, before.size());
  EXPECT_EQ(3, before[0].function);
  EXPECT_EQ("ok", before[0].outcome);
  const std::vector<SimProcess::Entry> after = second.entries();
  ASSERT_FALSE(after.empty());
  for (const SimProcess::Entry& e : after) {
    EXPECT_EQ(3, e.function);
    EXPECT_EQ("ok", e.outcome);
  }

  const std::vector<Json::Value> rounds = host.Lines("round");
  ASSERT_GE(rounds.size(), 2u);
  EXPECT_TRUE(rounds[0]["ok"].asBool());
  size_t last_failed = 0;
  for (size_t i = 1; i < rounds.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i + 1), rounds[i]["poll"].asInt());
    if (!rounds[i]["ok"].asBool()) last_failed = i;
  }
  if (!writes) {
    EXPECT_FALSE(rounds[1]["ok"].asBool());
    EXPECT_EQ(0u, rounds[1]["error"].asString().find("port " + link)) << rounds[1]["error"].asString();
  }
  // Every poll from the restart on completed a round: one per read the second meter answered.
  EXPECT_EQ(after.size(), rounds.size() - 1 - last_failed);
  const int failed_polls = static_cast<int>(last_failed);
  for (size_t i = 1; i <= last_failed; ++i) EXPECT_FALSE(rounds[i]["ok"].asBool()) << "poll " << i + 1;

  const std::vector<Json::Value> requests = host.Lines("request");
  if (writes) {
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0, requests[0]["result"].asInt());
    EXPECT_EQ(-1, requests[0]["outcome"].asInt());
  } else {
    EXPECT_TRUE(requests.empty());
  }
  EXPECT_EQ(failed_polls + (writes ? 1 : 0), Occurrences(host.Err(), "SPModbus get error\n"));
  EXPECT_NE(std::string::npos, host.Err().find("device 12: port " + link + " (9600 8N1) open again"));

  const std::vector<Json::Value> counters = host.Lines("counters");
  ASSERT_EQ(1u, counters.size());
  const Json::Value& n = counters[0]["counters"];
  EXPECT_EQ(static_cast<int>(rounds.size()), n["polls"].asInt());
  EXPECT_EQ(static_cast<int>(1 + after.size()), n["rounds"].asInt());
  EXPECT_EQ(1, n["reconnects"].asInt());
  EXPECT_GE(n["lineDown"].asInt(), 1);
  for (const char* name : {"timeouts", "crcErrors", "exceptions", "malformed"}) EXPECT_EQ(0, n[name].asInt()) << name;

  // Stored: the first meter's read, then each of the second's, nothing else.
  std::vector<std::vector<uint16_t> > served = ServedReads(*first);
  for (const std::vector<uint16_t>& words : ServedReads(second)) served.push_back(words);
  const StoreContents store = Store();
  ASSERT_EQ(served.size(), store.history.size());
  for (size_t i = 0; i < served.size(); ++i)
    EXPECT_EQ(served[i], MeterRecord::Decode(store.history[i].record).regs) << "history row " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostRestart,
                         testing::Values(Restart{"Read", {}}, Restart{"Write", {"--write", "40=7"}},
                                         Restart{"WriteMulti", {"--write-multi", "41=1,2,3"}}),
                         [](const testing::TestParamInfo<Restart>& info) { return std::string(info.param.name); });

}  // namespace
