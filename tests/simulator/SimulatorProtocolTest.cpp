// The simulator as a Modbus slave, seen by a libmodbus master over a pseudo-terminal and TCP.

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include "ModbusMaster.h"
#include "PlausibleReadings.h"
#include "SimProcess.h"

namespace {

using Words = std::vector<std::uint16_t>;

// Reads registers 10 to 57, so words[i] holds register 10 + i: register 50 is words[40] and
// register 57 is words[47]. A failed read is recorded without ending the test, and the caller
// still gets a vector back.
Words ReadAll(ModbusMaster& master) {
  Words words;
  int error = master.Read(10, 48, words);
  EXPECT_EQ(error, 0) << modbus_strerror(error);
  return words;
}

// The size check comes first so that a short read is reported as such. ASSERT_EQ leaves only this
// helper, so the calling test carries on after a failure here.
void ExpectPlausible(const Words& words) {
  ASSERT_EQ(words.size(), 48u);
  for (const auto& problem : PlausibleReadings::Problems(words)) ADD_FAILURE() << problem;
}

}  // namespace

TEST(SimulatorProtocolTest, ReadOfAllRegistersIsPlausibleAndLogged) {
  SimProcess sim({"--freeze"});
  ModbusMaster master(sim.path());
  Words words = ReadAll(master);
  ExpectPlausible(words);
  EXPECT_EQ(words[40], 1) << "device address register";

  // The single read above must have produced exactly one entry; the ASSERT also keeps log[0] from
  // being used on an empty log.
  auto log = sim.entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].sequence, 1);
  EXPECT_EQ(log[0].unit, 1);
  EXPECT_EQ(log[0].function, 3);
  EXPECT_EQ(log[0].address, 10);
  EXPECT_EQ(log[0].count, 48);
  EXPECT_EQ(log[0].outcome, "ok");
  EXPECT_EQ(log[0].words, words);
}

TEST(SimulatorProtocolTest, ReadingsDriftUnlessFrozen) {
  // Readings are a function of the seed and the time since start: frozen at start, two
  // simulators with one seed agree, and a different seed reads differently.
  SimProcess a({"--freeze", "--seed", "7"}), b({"--freeze", "--seed", "7"}), c({"--freeze", "--seed", "8"});
  ModbusMaster ma(a.path()), mb(b.path()), mc(c.path());
  Words first = ReadAll(ma);
  // A second read of the same simulator must match the first, which shows that --freeze holds the
  // readings still between requests.
  EXPECT_EQ(ReadAll(ma), first);
  EXPECT_EQ(ReadAll(mb), first);
  EXPECT_NE(ReadAll(mc), first);
}

TEST(SimulatorProtocolTest, PartialReadsServeTheirSliceOfTheRegisters) {
  SimProcess sim({"--freeze"});
  ModbusMaster master(sim.path());
  Words all = ReadAll(master);
  // The spans cover both ends of the range: register 10 alone, register 57 alone, and 40 + 18 - 1
  // = 57, which finishes exactly on the last register.
  for (auto [address, count] : {std::pair{10, 1}, {57, 1}, {22, 5}, {30, 4}, {40, 18}}) {
    Words part;
    ASSERT_EQ(master.Read(address, count, part), 0) << address;
    // Subtracting 10 turns a register address into an index: address 22 with count 5 is compared
    // with all[12] to all[16].
    EXPECT_EQ(part, Words(all.begin() + (address - 10), all.begin() + (address - 10 + count)))
        << address << "+" << count;
  }
}

// One request that must be refused. The count is also what the log is expected to show, so a
// single-register write carries 1 although WriteOne takes no count.
struct IllegalCase {
  const char* name;
  int function;
  int address;
  int count;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter in failure messages, instead of dumping the struct's bytes.
void PrintTo(const IllegalCase& c, std::ostream* os) {
  *os << "fn " << c.function << " at " << c.address << " count " << c.count;
}

class SimulatorIllegalAddressTest : public testing::TestWithParam<IllegalCase> {};

TEST_P(SimulatorIllegalAddressTest, AnswersIllegalDataAddress) {
  const auto& c = GetParam();
  SimProcess sim({"--freeze"});
  ModbusMaster master(sim.path());
  int error = 0;
  Words words;
  if (c.function == 3)
    error = master.Read(c.address, c.count, words);
  else if (c.function == 6)
    error = master.WriteOne(c.address, 1);
  else
    error = master.WriteMany(c.address, Words(static_cast<std::size_t>(c.count), 1));
  EXPECT_EQ(error, EMBXILADD) << modbus_strerror(error);

  // The meter is still there, and nothing was written.
  Words after;
  // This read succeeds and is logged second, so below front() is the refused request and back() is
  // this one.
  ASSERT_EQ(master.Read(10, 48, after), 0);
  SimProcess::Entry entry = sim.entries().front();
  EXPECT_EQ(entry.outcome, "illegal");
  EXPECT_EQ(entry.address, c.address);
  EXPECT_EQ(entry.count, c.count);
  EXPECT_EQ(sim.entries().back().words, after);
}

// Registers 10 to 57 exist, and a span must lie wholly inside them. Some cases are entirely
// outside; others only cross an edge: 56 + 3 - 1 = 58 is one past the end, as is 10 + 49 - 1 = 58,
// and a read of 2 from 9 starts one too early. The lambda makes each name the suffix of its test's
// name.
INSTANTIATE_TEST_SUITE_P(OutsideTenToFiftySeven, SimulatorIllegalAddressTest,
                         testing::Values(IllegalCase{"ReadAt9", 3, 9, 1}, IllegalCase{"ReadFrom9", 3, 9, 2},
                                         IllegalCase{"ReadAt58", 3, 58, 1}, IllegalCase{"ReadTo58", 3, 57, 2},
                                         IllegalCase{"ReadOf49", 3, 10, 49}, IllegalCase{"ReadAt0", 3, 0, 10},
                                         IllegalCase{"WriteOneAt9", 6, 9, 1}, IllegalCase{"WriteOneAt58", 6, 58, 1},
                                         IllegalCase{"WriteManyTo58", 16, 56, 3},
                                         IllegalCase{"WriteManyFrom8", 16, 8, 4}),
                         [](const testing::TestParamInfo<IllegalCase>& info) { return info.param.name; });

TEST(SimulatorProtocolTest, OtherFunctionsAreIllegal) {
  SimProcess sim({"--freeze"});
  ModbusMaster master(sim.path());
  std::uint16_t words[4];
  std::uint8_t bits[8];
  EXPECT_EQ(modbus_read_input_registers(master.Context(), 10, 4, words), -1);
  // errno has to be checked before modbus_flush, since a later library call may overwrite it.
  EXPECT_EQ(errno, EMBXILFUN);
  modbus_flush(master.Context());
  EXPECT_EQ(modbus_read_bits(master.Context(), 10, 8, bits), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  modbus_flush(master.Context());
  EXPECT_EQ(modbus_write_bit(master.Context(), 10, 1), -1);
  EXPECT_EQ(errno, EMBXILFUN);
  modbus_flush(master.Context());
  // A count out of range is an illegal value, whatever the address.
  std::vector<std::uint8_t> answer;
  // Function 3 at address 10 with count 0. The refusal carries the function code with its top bit
  // set, 0x03 + 0x80 = 0x83, followed by exception code 3, illegal data value.
  ASSERT_EQ(master.ExchangeRaw({0x03, 0, 10, 0, 0}, answer), 0);
  EXPECT_EQ(answer[1], 0x83);
  EXPECT_EQ(answer[2], 3);

  auto log = sim.entries();
  // Three unsupported functions plus the request with count 0.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& e : log) EXPECT_EQ(e.outcome, "illegal") << e.function;
}

TEST(SimulatorProtocolTest, WritesChangeWhatLaterReadsReturn) {
  // Not frozen: a written register keeps its value while the others drift.
  SimProcess sim;
  ModbusMaster master(sim.path());
  ASSERT_EQ(master.WriteOne(10, 2345), 0);
  ASSERT_EQ(master.WriteMany(40, {7, 8, 9}), 0);
  ASSERT_EQ(master.WriteOne(57, 0xFFFF), 0);
  // Repeated reads show that the written values persist and are not replaced by drifting readings.
  // Register 40 is index 30, so the three words written there appear at 30 to 32.
  for (int round = 0; round < 3; ++round) {
    Words words = ReadAll(master);
    EXPECT_EQ(words[0], 2345);
    EXPECT_EQ(words[30], 7);
    EXPECT_EQ(words[31], 8);
    EXPECT_EQ(words[32], 9);
    EXPECT_EQ(words[47], 0xFFFF);
  }
  auto log = sim.entries();
  // Only a lower bound, because the reads in the loop are logged after the three writes.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].outcome, "ok");
  EXPECT_EQ(log[0].values, Words{2345});
  EXPECT_EQ(log[1].function, 16);
  EXPECT_EQ(log[1].count, 3);
  // The extra parentheses keep the macro from splitting the braced list at its commas; Words{2345}
  // above has none and needs no such care.
  EXPECT_EQ(log[1].values, (Words{7, 8, 9}));
}

TEST(SimulatorProtocolTest, SetOptionPresetsRegisters) {
  // Addresses and values are accepted in decimal and in hexadecimal: 20 is index 10, and 0x39 is
  // register 57, index 47.
  SimProcess sim({"--set", "20=1234", "--set", "0x39=0xBEEF"});
  ModbusMaster master(sim.path());
  Words words = ReadAll(master);
  EXPECT_EQ(words[10], 1234);
  EXPECT_EQ(words[47], 0xBEEF);
}

TEST(SimulatorProtocolTest, RequestsForAnotherUnitGetNoAnswer) {
  SimProcess sim({"--unit", "5", "--freeze"});
  ModbusMaster other(sim.path(), 1);
  Words words;
  // Each time: the meter stays silent, and answers its own unit's next request.
  for (int unit : {1, 4, 6, 247}) {
    modbus_set_slave(other.Context(), unit);
    // Silence shows up at the master as a time-out, so each pass waits out the response time-out
    // once.
    EXPECT_EQ(other.Read(10, 4, words), ETIMEDOUT) << unit;
    modbus_set_slave(other.Context(), 5);
    ASSERT_EQ(other.Read(10, 48, words), 0) << "after a request for unit " << unit;
    EXPECT_EQ(words[40], 5) << "device address register";
  }
  auto log = sim.entries();
  // One entry for each of the four passes, from the read addressed to unit 5.
  ASSERT_EQ(log.size(), 4u) << "requests for another unit are not the meter's";
  for (const auto& e : log) EXPECT_EQ(e.unit, 5);
}

TEST(SimulatorProtocolTest, BroadcastWriteIsCarriedOutUnanswered) {
  SimProcess sim({"--freeze"});
  ModbusMaster master(sim.path(), 0);
  // Sent raw: libmodbus 3.1.6 waits for an answer even to a broadcast, and times out.
  const std::uint8_t write[] = {0x00, 0x06, 0x00, 25, 0x10, 0xE1};
  // libmodbus appends the two CRC bytes to the six given here, hence 8 bytes sent.
  ASSERT_EQ(modbus_send_raw_request(master.Context(), write, sizeof write), 8);
  // The master must leave address 0 before reading, because only a request to the meter's own unit
  // gets an answer.
  modbus_set_slave(master.Context(), 1);
  Words words;
  ASSERT_EQ(master.Read(25, 1, words), 0);
  EXPECT_EQ(words[0], 0x10E1);
  auto log = sim.entries();
  ASSERT_EQ(log.size(), 2u);
  // The log keeps the unit as it was addressed, 0 for a broadcast, not the meter's own number.
  EXPECT_EQ(log[0].unit, 0);
  EXPECT_EQ(log[0].outcome, "ok");
  EXPECT_EQ(log[0].values, Words{0x10E1});
}

TEST(SimulatorProtocolTest, ServesModbusTcp) {
  SimProcess sim({"--tcp", "0", "--freeze", "--unit", "3"});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(sim.path().rfind("127.0.0.1:", 0), 0u) << sim.path();
  ModbusMaster master(sim.path(), 3);
  Words words = ReadAll(master);
  ExpectPlausible(words);
  EXPECT_EQ(words[40], 3);
  ASSERT_EQ(master.WriteMany(12, {2222, 2223}), 0);
  ASSERT_EQ(master.Read(12, 2, words), 0);
  EXPECT_EQ(words, (Words{2222, 2223}));
  EXPECT_EQ(master.Read(58, 1, words), EMBXILADD);

  ModbusMaster other(sim.path(), 4);
  EXPECT_EQ(other.Read(10, 1, words), ETIMEDOUT);
  // The full read, the write, the read back and the refused read make four; the request to unit 4
  // leaves no entry.
  EXPECT_EQ(sim.entries().size(), 4u);
}

// A broken frame gets no answer and is not logged; once the simulator has dropped it, the next
// request is answered as usual.
TEST(SimulatorProtocolTest, BrokenRequestsAreDroppedAndTheNextIsAnswered) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"bad CRC", {1, 0x03, 0, 10, 0, 2, 0x00, 0x00}, "bad request: Invalid CRC"},
      {"half a request", {1, 0x03, 0, 10}, "bad request: incomplete frame: 4 of 8 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh simulator for each case, so that the log holds just the one good request sent
    // afterwards.
    SimProcess sim({"--freeze"});
    ModbusMaster master(sim.path());
    int fd = modbus_get_socket(master.Context());
    // Writing to the descriptor directly bypasses libmodbus, which would otherwise complete the
    // frame and add a correct CRC.
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size())) << c.name;
    // Wait until the simulator reports the drop before sending more; bytes sent earlier could be
    // taken as the rest of the half request. The ASSERT after the loop tells a found message from
    // an expired deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sim.errorText().find(c.says) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(sim.errorText().find(c.says), std::string::npos) << c.name << ": " << sim.errorText();
    Words words;
    EXPECT_EQ(master.Read(10, 2, words), 0) << c.name;
    ASSERT_EQ(sim.entries().size(), 1u) << c.name;
    EXPECT_EQ(sim.entries()[0].count, 2) << c.name;
  }
}
