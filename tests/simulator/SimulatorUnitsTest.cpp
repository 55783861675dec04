// Several unit ids on one line (--units): each its own meter, seen by one libmodbus master.

#include <gtest/gtest.h>
#include <map>
#include <string>

#include "ModbusMaster.h"
#include "SimProcess.h"

namespace {

using Words = std::vector<std::uint16_t>;

constexpr int kAddressRegister = 40;  // index of register 50, the device address

Words ReadAs(ModbusMaster& master, int unit, int address = 10, int count = 48) {
  modbus_set_slave(master.Context(), unit);
  Words words;
  int error = master.Read(address, count, words);
  EXPECT_EQ(error, 0) << "unit " << unit << ": " << modbus_strerror(error);
  return words;
}

}  // namespace

TEST(SimulatorUnitsTest, EachListedUnitAnswersAsItsOwnMeter) {
  for (const char* transport : {"pty", "tcp"}) {
    std::vector<std::string> args{"--units", "1,3,5-7", "--freeze", "--seed", "40"};
    if (std::string(transport) == "tcp") args.insert(args.end(), {"--tcp", "0"});
    SimProcess sim(args);
    ModbusMaster master(sim.path());
    std::map<int, Words> seen;
    for (int unit : {1, 3, 5, 6, 7}) {
      seen[unit] = ReadAs(master, unit);
      ASSERT_EQ(seen[unit].size(), 48u);
      EXPECT_EQ(seen[unit][kAddressRegister], unit) << transport;
    }
    // Silence is what is expected here: no need to wait the full time-out for it.
    modbus_set_response_timeout(master.Context(), 0, 300000);
    for (int unit : {2, 4, 8, 247}) {
      modbus_set_slave(master.Context(), unit);
      Words words;
      EXPECT_EQ(master.Read(10, 4, words), ETIMEDOUT) << transport << " unit " << unit;
    }
    // Each unit's own readings: no two the same, apart from the address register.
    for (auto& a : seen)
      for (auto& b : seen)
        if (a.first < b.first) {
          Words x = a.second, y = b.second;
          x[kAddressRegister] = y[kAddressRegister] = 0;
          EXPECT_NE(x, y) << transport << ": units " << a.first << " and " << b.first;
        }
    // The log names each request's unit, in order, and holds nothing for the others.
    std::vector<int> logged;
    for (const auto& e : sim.entries()) {
      logged.push_back(e.unit);
      EXPECT_EQ(e.words, seen[e.unit]) << transport << " unit " << e.unit;
    }
    EXPECT_EQ(logged, (std::vector<int>{1, 3, 5, 6, 7})) << transport;
  }
}

// Unit U of --units reads as a simulator of that unit alone with seed --seed + U - lowest.
TEST(SimulatorUnitsTest, EachUnitReadsWithItsOwnSeed) {
  SimProcess shared({"--units", "4-6", "--freeze", "--seed", "10"});
  ModbusMaster master(shared.path());
  for (int unit : {4, 5, 6}) {
    SimProcess alone({"--unit", std::to_string(unit), "--freeze", "--seed", std::to_string(10 + unit - 4)});
    ModbusMaster own(alone.path(), unit);
    EXPECT_EQ(ReadAs(master, unit), ReadAs(own, unit)) << "unit " << unit;
  }
}

TEST(SimulatorUnitsTest, EachUnitKeepsItsOwnRegisters) {
  SimProcess sim({"--units", "2-3", "--freeze", "--set", "20=1111"});
  ModbusMaster master(sim.path(), 2);
  Words before3 = ReadAs(master, 3);
  modbus_set_slave(master.Context(), 2);
  ASSERT_EQ(master.WriteMany(30, {7, 8}), 0);
  EXPECT_EQ(ReadAs(master, 2, 30, 2), (Words{7, 8}));
  EXPECT_EQ(ReadAs(master, 3), before3) << "a write to unit 2 leaves unit 3";
  EXPECT_EQ(ReadAs(master, 3, 20, 1), Words{1111}) << "--set presets every unit";

  // A broadcast write is carried out by every unit.
  const std::uint8_t write[] = {0x00, 0x06, 0x00, 25, 0x12, 0x34};
  modbus_set_slave(master.Context(), 0);
  ASSERT_EQ(modbus_send_raw_request(master.Context(), write, sizeof write), 8);
  EXPECT_EQ(ReadAs(master, 2, 25, 1), Words{0x1234});
  EXPECT_EQ(ReadAs(master, 3, 25, 1), Words{0x1234});
}

// A rule with :unit=N is that unit's alone; one without it applies to every unit, each unit
// counting its own requests.
TEST(SimulatorUnitsTest, FaultsNameTheirUnit) {
  SimProcess sim({"--units", "1-3", "--freeze", "--fault", "silent:unit=2", "--fault", "exception:every=2"});
  ModbusMaster master(sim.path());
  std::map<int, std::string> seen;
  for (int round = 0; round < 4; ++round) {
    for (int unit : {1, 2, 3}) {
      modbus_set_slave(master.Context(), unit);
      Words words;
      int error = master.Read(10, 2, words);
      seen[unit] += error == 0 ? '.' : error == EMBXSFAIL ? 'e' : error == ETIMEDOUT ? 's' : '?';
    }
  }
  // Unit 2: its silent rule, given first, wins over the exception every second request.
  EXPECT_EQ(seen[1], ".e.e");
  EXPECT_EQ(seen[2], "ssss");
  EXPECT_EQ(seen[3], ".e.e");
  std::map<int, std::string> logged;
  for (const auto& e : sim.entries()) logged[e.unit] += e.outcome + " ";
  EXPECT_EQ(logged[1], "ok exception ok exception ");
  EXPECT_EQ(logged[2], "silent silent silent silent ");
  EXPECT_EQ(logged[3], "ok exception ok exception ");
}
