// Each fault the simulated meter injects, on the poll's read and on each kind of write: the
// rounds the host completes and stores (only answered polls), the counter the fault lands in,
// the write outcome, and the poll right after the last faulty one completing its round.
// HostFaultTest has one faulty read of each kind, HostWriteTest the confirmed and wrong-echo
// writes, a refused single write and an unanswered multiple one; these are the rest.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

// The simulator's late answers come this long after the request: far past the host's time-out
// (timeoutMs 100) and far ahead of the next poll (kLateInterval), which the link's flush before
// every request keeps the late answer from.
const char kDelayMs[] = "500";
const int kLateInterval = 1500;
const int kInterval = 20;

const char kNoAnswer[] = "no answer (time-out)";
const char kBadCrc[] = "answer with a bad CRC";
const char kException[] = "exception answer: exception 4 (Slave device or server failure)";

struct LineFault {
  const char* name;
  const char* fault;                 // the simulator's --fault
  std::vector<std::string> request;  // a write option and its value, or none
  int interval_ms;
  const char* polls;  // each poll in order: 'o' completes a round, 'x' does not
  const char* error;  // what each failed poll's line gives as its cause
  const char* counter;
  int count;          // the counter's value at the end; every other fault counter stays 0
  int outcome;        // the write outcome reported right after the write
  bool carried_out;   // whether the next read shows the written values
  const char* state;  // at the end
};

void PrintTo(const LineFault& c, std::ostream* os) { *os << c.name; }

// The kind of fault, as the simulator's log names its outcome.
std::string Kind(const char* fault) {
  const char* colon = std::strchr(fault, ':');
  return colon != nullptr ? std::string(fault, colon) : std::string(fault);
}

struct WrittenRegisters {
  int function = 0;
  int address = 0;
  std::vector<uint16_t> values;
};

// The registers a write option asks for: {"--write", "40=7"} or {"--write-multi", "41=1,2,3"}.
WrittenRegisters Parse(const std::vector<std::string>& request) {
  WrittenRegisters w;
  if (request.empty()) return w;
  w.function = request[0] == "--write" ? 6 : 16;
  const std::string& value = request[1];
  const std::string::size_type eq = value.find('=');
  w.address = std::stoi(value.substr(0, eq));
  for (std::string::size_type at = eq + 1; at <= value.size();) {
    std::string::size_type comma = value.find(',', at);
    if (comma == std::string::npos) comma = value.size();
    w.values.push_back(static_cast<uint16_t>(std::stoi(value.substr(at, comma - at))));
    at = comma + 1;
  }
  return w;
}

class HostLineFault : public HostTest, public testing::WithParamInterface<LineFault> {};

TEST_P(HostLineFault, OnlyAnsweredPollsMakeRoundsAndTheNextCleanPollDoes) {
  const LineFault& c = GetParam();
  const WrittenRegisters write = Parse(c.request);
  const bool writes = write.function != 0;
  // Frozen readings, so a read after the write shows exactly what the write changed.
  std::vector<std::string> sim_args{"--fault", c.fault, "--delay-ms", kDelayMs};
  if (writes) sim_args.push_back("--freeze");
  SimProcess sim(sim_args);
  const int polls = static_cast<int>(std::strlen(c.polls));
  std::vector<std::string> options = {"--offline-after", "2"};
  options.insert(options.end(), c.request.begin(), c.request.end());
  const HostRun run = RunOneMeter(sim.path(), polls, c.interval_ms, options);
  ASSERT_EQ(0, run.status) << run.err;

  // The meter's view: one read per poll, the write after the first round.
  const std::vector<SimProcess::Entry> log = sim.entries();
  ASSERT_EQ(static_cast<size_t>(polls + (writes ? 1 : 0)), log.size());
  std::vector<SimProcess::Entry> reads;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].function == 3) {
      reads.push_back(log[i]);
      continue;
    }
    SCOPED_TRACE("the write");
    EXPECT_EQ(1u, i);
    EXPECT_EQ(write.function, log[i].function);
    EXPECT_EQ(write.address, log[i].address);
    EXPECT_EQ(write.values, log[i].values);
    EXPECT_EQ(Kind(c.fault), log[i].outcome);
  }
  ASSERT_EQ(static_cast<size_t>(polls), reads.size());
  for (int i = 0; i < polls; ++i)
    EXPECT_EQ(c.polls[i] == 'o' ? "ok" : Kind(c.fault), reads[static_cast<size_t>(i)].outcome) << "read " << i + 1;

  // The host's view: a round exactly where the meter answered.
  const std::vector<Json::Value> rounds = run.Lines("round");
  const std::vector<Json::Value> requests = run.Lines("request");
  ASSERT_EQ(static_cast<size_t>(polls), rounds.size());
  int answered = 0;
  for (int i = 0; i < polls; ++i) {
    SCOPED_TRACE("poll " + std::to_string(i + 1));
    const Json::Value& r = rounds[static_cast<size_t>(i)];
    EXPECT_EQ(i + 1, r["poll"].asInt());
    const bool ok = c.polls[i] == 'o';
    answered += ok ? 1 : 0;
    EXPECT_EQ(ok, r["ok"].asBool());
    EXPECT_EQ(answered, r["rounds"].asInt());
    if (!ok) {
      EXPECT_EQ(c.error, r["error"].asString());
    }
  }
  const int failed_exchanges = polls - answered + (writes ? 1 : 0);
  EXPECT_EQ(failed_exchanges, Occurrences(run.err, "SPModbus get error\n"));

  const Json::Value& end = run.lines.back();
  ASSERT_EQ("counters", end["type"].asString());
  EXPECT_EQ(c.state, end["state"].asString());
  const Json::Value& counters = end["counters"];
  EXPECT_EQ(polls, counters["polls"].asInt());
  EXPECT_EQ(answered, counters["rounds"].asInt());
  for (const char* name : {"timeouts", "crcErrors", "exceptions", "malformed", "lineDown", "reconnects"})
    EXPECT_EQ(std::string(c.counter) == name ? c.count : 0, counters[name].asInt()) << name;

  // Stored: one row per answered read, holding the words it was answered with.
  const std::vector<std::vector<uint16_t> > served = ServedReads(sim);
  ASSERT_EQ(static_cast<size_t>(answered), served.size());
  const StoreContents store = Store();
  ASSERT_EQ(served.size(), store.history.size());
  for (size_t i = 0; i < served.size(); ++i)
    EXPECT_EQ(served[i], MeterRecord::Decode(store.history[i].record).regs) << "history row " << i;

  if (!writes) {
    EXPECT_TRUE(requests.empty());
    return;
  }
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(write.function == 6 ? 206 : 210, requests[0]["request"].asInt());
  EXPECT_EQ(0, requests[0]["result"].asInt());
  EXPECT_EQ(c.outcome, requests[0]["outcome"].asInt());
  ASSERT_EQ(2u, served.size());
  for (size_t i = 0; i < write.values.size(); ++i) {
    const size_t word = static_cast<size_t>(write.address - 10) + i;
    EXPECT_EQ(c.carried_out ? write.values[i] : served[0][word], served[1][word])
        << "register " << write.address + static_cast<int>(i);
  }
}

const std::vector<std::string> kNone;
const std::vector<std::string> kWrite{"--write", "40=7"};
const std::vector<std::string> kWriteMulti{"--write-multi", "41=11,12,13"};

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLineFault,
    testing::Values(
        // Reads.
        LineFault{"ReadNoAnswerTwice", "silent:first=2", kNone, kInterval, "xxo", kNoAnswer, "timeouts", 2, 0, false,
                  "online"},
        LineFault{"ReadBadCrcEverySecond", "crc:every=2", kNone, kInterval, "oxoxo", kBadCrc, "crcErrors", 2, 0, false,
                  "online"},
        LineFault{"ReadExceptionTwice", "exception:first=2", kNone, kInterval, "xxo", kException, "exceptions", 2, 0,
                  false, "online"},
        // A late answer is no answer: the read times out.
        LineFault{"ReadLateAnswer", "delay:first=1", kNone, kLateInterval, "xo", kNoAnswer, "timeouts", 1, 0, false,
                  "online"},
        LineFault{"ReadNoAnswerAfterTheFirst", "silent:after=1", kNone, kInterval, "oxx", kNoAnswer, "timeouts", 2, 0,
                  false, "offline"},
        // Writes: no outcome without an answer that echoes the write; the next poll is answered.
        LineFault{"WriteNoAnswer", "silent:fn=6", kWrite, kInterval, "oo", nullptr, "timeouts", 1, -1, false, "online"},
        LineFault{"WriteBadCrc", "crc:fn=6", kWrite, kInterval, "oo", nullptr, "crcErrors", 1, -1, true, "online"},
        LineFault{"WriteLateAnswer", "delay:fn=6", kWrite, kLateInterval, "oo", nullptr, "timeouts", 1, -1, true,
                  "online"},
        LineFault{"WriteMultiBadCrc", "crc:fn=16", kWriteMulti, kInterval, "oo", nullptr, "crcErrors", 1, -1, true,
                  "online"},
        LineFault{"WriteMultiException", "exception:fn=16", kWriteMulti, kInterval, "oo", nullptr, "exceptions", 1, -1,
                  false, "online"},
        LineFault{"WriteMultiLateAnswer", "delay:fn=16", kWriteMulti, kLateInterval, "oo", nullptr, "timeouts", 1, -1,
                  true, "online"}),
    [](const testing::TestParamInfo<LineFault>& info) { return std::string(info.param.name); });

// A write that is not confirmed names its own failure, not that of an earlier poll.
struct WriteCause {
  const char* name;
  std::vector<std::string> faults;
  int polls;
  const char* cause;
};

void PrintTo(const WriteCause& c, std::ostream* os) { *os << c.name; }

class HostWriteCause : public HostTest, public testing::WithParamInterface<WriteCause> {};

TEST_P(HostWriteCause, IsTheWritesOwnFailure) {
  const WriteCause& c = GetParam();
  SimProcess sim(c.faults);
  const HostRun run = RunOneMeter(sim.path(), c.polls, kInterval, {"--write", "40=7"});
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<Json::Value> requests = run.Lines("request");
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(-1, requests[0]["outcome"].asInt());
  EXPECT_EQ(c.cause, requests[0]["cause"].asString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostWriteCause,
    testing::Values(WriteCause{"AfterCleanPolls", {"--fault", "exception:fn=6"}, 2, kException},
                    WriteCause{"AfterAFailedPoll", {"--fault", "crc:first=1", "--fault", "silent:fn=6"}, 3, kNoAnswer}),
    [](const testing::TestParamInfo<WriteCause>& info) { return std::string(info.param.name); });

}  // namespace
