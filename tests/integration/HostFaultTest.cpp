// A poll the meter answers wrongly: the counter it shows in, the cause the round line gives,
// and the next poll completing a round as if nothing had happened.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

// Runs the host for two rounds against a simulator that spoils its first answer, then follows the
// failure through the output. The first round line must give the cause and no snapshot, and the
// second must be complete. The counters on the last line and the record in the store must agree
// with that.
struct ReadFault {
  const char* name;
  const char* fault;
  const char* counter;
  const char* error;
};

void PrintTo(const ReadFault& c, std::ostream* os) { *os << c.name; }

class HostFault : public HostTest, public testing::WithParamInterface<ReadFault> {};

TEST_P(HostFault, CountedAndRecoveredFrom) {
  const ReadFault& c = GetParam();
  SimProcess sim({"--fault", c.fault});
  const HostRun run = RunOneMeter(sim.path(), 2, 20);
  // The failed first round does not spoil the exit status, which is still 0.
  ASSERT_EQ(0, run.status) << run.err;

  const std::vector<Json::Value> rounds = run.Lines("round");
  ASSERT_EQ(2u, rounds.size());
  EXPECT_FALSE(rounds[0]["ok"].asBool());
  EXPECT_EQ(c.error, rounds[0]["error"].asString());
  EXPECT_FALSE(rounds[0].isMember("snapshot"));
  EXPECT_TRUE(rounds[1]["ok"].asBool());
  EXPECT_EQ("online", rounds[1]["state"].asString());
  EXPECT_NE(std::string::npos, run.err.find("SPModbus get error\n"));

  const Json::Value& counters = run.lines.back()["counters"];
  // All five are checked, so a fault counted twice, or under a second cause as well, fails here.
  for (const char* name : {"timeouts", "crcErrors", "exceptions", "malformed", "lineDown"})
    EXPECT_EQ(std::string(c.counter) == name ? 1 : 0, counters[name].asInt()) << name;
  // Counts completed rounds only: two were polled and one succeeded.
  EXPECT_EQ(1, counters["rounds"].asInt());

  const std::vector<std::vector<uint16_t> > served = ServedReads(sim);
  ASSERT_EQ(1u, served.size());
  const StoreContents store = Store();
  ASSERT_EQ(1u, store.history.size());
  // Compares the stored record with the registers the simulator served, so the second round's
  // values are followed from the line to the store.
  EXPECT_EQ(served[0], MeterRecord::Decode(store.history[0].record).regs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostFault,
                         testing::Values(ReadFault{"NoAnswer", "silent:first=1", "timeouts", "no answer (time-out)"},
                                         ReadFault{"BadCrc", "crc:first=1", "crcErrors", "answer with a bad CRC"},
                                         ReadFault{"Exception", "exception:first=1", "exceptions",
                                                   "exception answer: exception 4 (Slave device or server failure)"}),
                         [](const testing::TestParamInfo<ReadFault>& info) { return std::string(info.param.name); });

}  // namespace
