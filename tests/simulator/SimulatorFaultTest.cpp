// Injected faults, as a libmodbus master reports them.

#include <gtest/gtest.h>

#include "ModbusMaster.h"
#include "SimProcess.h"

namespace {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> Outcomes(const SimProcess& sim) {
  std::vector<std::string> list;
  for (const auto& e : sim.entries()) list.push_back(e.outcome);
  return list;
}

struct FaultCase {
  const char* name;
  std::vector<std::string> arguments;
  int function;  // what the master sends
  // 0, or the errno value of the failed call: ETIMEDOUT when no answer came in time, otherwise a
  // libmodbus code.
  int expected_error;
  const char* expected_outcome;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SimulatorFaultKindTest : public testing::TestWithParam<FaultCase> {};

}  // namespace

TEST_P(SimulatorFaultKindTest, MasterSeesTheFault) {
  const auto& c = GetParam();
  SimProcess sim(c.arguments);
  // A late answer is one after libmodbus's default time-out.
  ModbusMaster master(sim.path(), 1, std::chrono::milliseconds(500));
  Words words;
  // A function other than 3 and 6 becomes a write of two registers; the cases use only 16 for it.
  int error = c.function == 3   ? master.Read(10, 48, words)
              : c.function == 6 ? master.WriteOne(20, 1)
                                : master.WriteMany(20, {1, 2});
  EXPECT_EQ(error, c.expected_error) << "got " << modbus_strerror(error);
  auto log = sim.entries();
  // One entry: the master sent the request once and did not retry after an error.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, c.expected_outcome);
  EXPECT_EQ(log[0].function, c.function);
  EXPECT_EQ(sim.stop(), 0) << sim.errorText();
}

// Three cases put one rule, silent:fn=6, against functions 3, 6 and 16, and only the 6 goes
// unanswered. An expected error of 0 with the outcome "echo" is a fault that was injected but that
// the master did not report.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SimulatorFaultKindTest,
    testing::Values(FaultCase{"SilentRead", {"--fault", "silent"}, 3, ETIMEDOUT, "silent"},
                    FaultCase{"CrcRead", {"--fault", "crc"}, 3, EMBBADCRC, "crc"},
                    FaultCase{"CrcWrite", {"--fault", "crc"}, 6, EMBBADCRC, "crc"},
                    FaultCase{"ExceptionRead", {"--fault", "exception"}, 3, EMBXSFAIL, "exception"},
                    FaultCase{"ExceptionWrite", {"--fault", "exception"}, 16, EMBXSFAIL, "exception"},
                    FaultCase{"DelayRead", {"--fault", "delay"}, 3, ETIMEDOUT, "delay"},
                    FaultCase{"DelayWrite", {"--fault", "delay", "--delay-ms", "800"}, 6, ETIMEDOUT, "delay"},
                    // libmodbus compares the echoed count of 0x10 with the request.
                    FaultCase{"EchoWriteMany", {"--fault", "echo"}, 16, EMBBADDATA, "echo"},
                    // ... but not the echoed value of 0x06: modbus_write_register succeeds.
                    FaultCase{"EchoWriteOneUnnoticed", {"--fault", "echo"}, 6, 0, "echo"},
                    FaultCase{"EchoLeavesReads", {"--fault", "echo"}, 3, 0, "ok"},
                    FaultCase{"SilentOnlyForWrites", {"--fault", "silent:fn=6"}, 3, 0, "ok"},
                    FaultCase{"SilentForThisWrite", {"--fault", "silent:fn=6"}, 6, ETIMEDOUT, "silent"},
                    FaultCase{"SilentNotForThatWrite", {"--fault", "silent:fn=6"}, 16, 0, "ok"},
                    FaultCase{"OverTcp", {"--tcp", "0", "--fault", "exception"}, 3, EMBXSFAIL, "exception"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(SimulatorFaultTest, DelayedAnswerArrivesForAPatientMaster) {
  // 300 ms is well inside the master's 5 s, so the fault that times out in the cases above is only
  // a slow answer here.
  SimProcess sim({"--fault", "delay", "--delay-ms", "300", "--freeze"});
  ModbusMaster master(sim.path(), 1, std::chrono::seconds(5));
  Words words;
  ASSERT_EQ(master.Read(10, 48, words), 0);
  auto log = sim.entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].outcome, "delay");
  EXPECT_EQ(log[0].words, words);
}

TEST(SimulatorFaultTest, WrongEchoOfWriteManyCarriesCountPlusOne) {
  SimProcess sim({"--fault", "echo:fn=16"});
  ModbusMaster master(sim.path());
  Bytes answer;
  // Sent raw, because WriteMany would report only EMBBADDATA and not the bytes that caused it. The
  // request starts at the function code; the answer has the unit in front and the CRC behind: 1 +
  // 5 + 2 = 8 bytes.
  ASSERT_EQ(master.ExchangeRaw({0x10, 0, 30, 0, 2, 4, 0x11, 0x22, 0x33, 0x44}, answer), 0);
  ASSERT_EQ(answer.size(), 8u);
  EXPECT_EQ(answer[1], 0x10);
  EXPECT_EQ((answer[2] << 8) | answer[3], 30) << "address echoed as sent";
  EXPECT_EQ((answer[4] << 8) | answer[5], 3) << "count + 1";
  // The write itself was carried out.
  Words words;
  ASSERT_EQ(master.Read(30, 2, words), 0);
  EXPECT_EQ(words, (Words{0x1122, 0x3344}));
  EXPECT_EQ(Outcomes(sim), (std::vector<std::string>{"echo", "ok"}));
}

TEST(SimulatorFaultTest, WrongEchoOfWriteOneCarriesValuePlusOne) {
  SimProcess sim({"--fault", "echo:fn=6"});
  ModbusMaster master(sim.path());
  Bytes answer;
  ASSERT_EQ(master.ExchangeRaw({0x06, 0, 44, 0x01, 0x00}, answer), 0);
  ASSERT_EQ(answer.size(), 8u);
  EXPECT_EQ((answer[2] << 8) | answer[3], 44);
  // 0x0100 was written, so the wrong echo is 0x0101, while the register read below holds the
  // 0x0100 that was asked for.
  EXPECT_EQ((answer[4] << 8) | answer[5], 0x0101);
  Words words;
  ASSERT_EQ(master.Read(44, 1, words), 0);
  EXPECT_EQ(words[0], 0x0100);
}

TEST(SimulatorFaultTest, FaultedWritesAreCarriedOutOnlyWhenTheMeterHeardThem) {
  // silent and exception: the meter did not act; crc, delay and echo: it did, then answered badly.
  SimProcess sim({"--fault", "silent:first=1", "--fault", "exception:every=2", "--fault", "crc:every=3", "--fault",
                  "echo:every=4", "--freeze"});
  ModbusMaster master(sim.path());
  // Errors are ignored here, since the log tells what became of each write. Request n writes n to
  // register 50 + n, so a word read back points to the write that set it.
  for (std::uint16_t value = 1; value <= 4; ++value) master.WriteMany(50 + value, {value});
  Words words;
  ASSERT_EQ(master.Read(51, 4, words), 0);
  Words frozen;
  // A second simulator that gets no writes shows what the registers hold untouched. Both are
  // started frozen and without --seed; the comparison relies on their start values being equal.
  SimProcess reference({"--freeze"});
  ModbusMaster reference_master(reference.path());
  ASSERT_EQ(reference_master.Read(51, 4, frozen), 0);
  // Request 1 silent, 2 exception, 3 crc, 4 exception (every=2 is given before echo).
  EXPECT_EQ(Outcomes(sim), (std::vector<std::string>{"silent", "exception", "crc", "exception", "ok"}));
  // Only the third write, the crc one, changed its register. The read itself is request 5, neither
  // the first nor a multiple of 2, 3 or 4, so no rule touches it.
  EXPECT_EQ(words, (Words{frozen[0], frozen[1], 3, frozen[3]}));
}

struct PatternCase {
  const char* name;
  const char* rule;
  const char* expected;  // per read: '.' answered, 'x' exception
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.rule; }

class SimulatorFaultPatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(SimulatorFaultPatternTest, FaultsHitTheSelectedRequests) {
  const auto& c = GetParam();
  SimProcess sim({"--fault", c.rule});
  ModbusMaster master(sim.path());
  std::string seen;
  for (std::size_t i = 0; i < std::string(c.expected).size(); ++i) {
    Words words;
    int error = master.Read(10, 2, words);
    // A '?' stands for another error, such as a time-out, and fails the comparison.
    seen += error == 0 ? '.' : error == EMBXSFAIL ? 'x' : '?';
  }
  EXPECT_EQ(seen, c.expected);
  // The log is turned into the same marks, so a fault the master saw but the simulator did not
  // record, or the reverse, shows up.
  std::string logged;
  for (const auto& outcome : Outcomes(sim)) logged += outcome == "ok" ? '.' : outcome == "exception" ? 'x' : '?';
  EXPECT_EQ(logged, c.expected);
}

// Requests count from 1: every=3 hits 3 and 6 of eight, first=2 hits 1 and 2, after=4 begins with
// 5. The last rule needs function 16, so these reads do not meet it.
INSTANTIATE_TEST_SUITE_P(Selectors, SimulatorFaultPatternTest,
                         testing::Values(PatternCase{"Every3", "exception:every=3", "..x..x.."},
                                         PatternCase{"First2", "exception:first=2", "xx...."},
                                         PatternCase{"After4", "exception:after=4", "....xx"},
                                         PatternCase{"Never", "exception:p=0", "......"},
                                         PatternCase{"Always", "exception:p=1", "xxxxxx"},
                                         PatternCase{"OtherFunction", "exception:every=2:fn=16", "......"}),
                         [](const testing::TestParamInfo<PatternCase>& info) { return info.param.name; });

TEST(SimulatorFaultTest, ProbabilityFaultsFollowTheSeed) {
  // Each run starts a new simulator, so the pattern depends on the seed and not on requests from
  // an earlier run.
  auto run = [](const char* seed) {
    SimProcess sim({"--seed", seed, "--fault", "exception:p=0.5"});
    ModbusMaster master(sim.path());
    std::string seen;
    for (int i = 0; i < 24; ++i) {
      Words words;
      seen += master.Read(10, 1, words) == 0 ? '.' : 'x';
    }
    return seen;
  };
  std::string first = run("4");
  EXPECT_EQ(run("4"), first);
  EXPECT_NE(run("5"), first);
  // Both marks must occur: a pattern of only answers or only faults would also repeat for the same
  // seed.
  EXPECT_NE(first.find('x'), std::string::npos);
  EXPECT_NE(first.find('.'), std::string::npos);
}

TEST(SimulatorFaultTest, CrcFaultNeedsASerialLine) {
  // Modbus TCP frames have no CRC to spoil, so the simulator refuses these options and the
  // SimProcess constructor throws.
  EXPECT_THROW(SimProcess({"--tcp", "0", "--fault", "crc"}), std::runtime_error);
}
