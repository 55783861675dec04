#pragma once

#include <cstddef>
#include <string>

// The meter's holding registers: 48 words from address 10. Word i is register kFirstAddress + i.
class RegisterLayout {
 public:
  static constexpr int kFirstAddress = 10;
  static constexpr int kCount = 48;
  static constexpr int kLastAddress = kFirstAddress + kCount - 1;

  // Word offsets (register address minus kFirstAddress).
  enum Word : std::size_t {
    Ua,
    Ub,
    Uc,  // phase voltages, 0.1 V
    Uab,
    Ubc,
    Uca,  // line voltages, 0.1 V
    Ia,
    Ib,
    Ic,  // currents, 0.01 A
    Pa,
    Pb,
    Pc,
    Ptotal,  // active power, W
    Qa,
    Qb,
    Qc,
    Qtotal,            // reactive power, var
    Stotal,            // apparent power, VA
    PowerFactor,       // 0.001
    Frequency,         // 0.01 Hz
    ForwardEnergy,     // 0.1 kWh, low 16 bits
    ReverseEnergy,     // 0.1 kWh, low 16 bits
    InductiveEnergy,   // 0.1 kvarh, low 16 bits
    CapacitiveEnergy,  // 0.1 kvarh, low 16 bits
    ThdUa,
    ThdUb,
    ThdUc,  // 0.1 %
    ThdIa,
    ThdIb,
    ThdIc,             // 0.1 %
    NeutralCurrent,    // 0.01 A
    MaxDemandPower,    // W
    MaxDemandCurrent,  // 0.01 A
    DemandPower,       // W
    VoltageUnbalance,  // 0.1 %
    CurrentUnbalance,  // 0.1 %
    Temperature,       // 0.1 degC
    RunningHours,      // h, low 16 bits
    CtRatio,
    PtRatio,
    DeviceAddress,
    BaudCode,
    ParityCode,
    WiringMode,
    DemandPeriod,  // min
    FirmwareVersion,
    Reserved46,
    Reserved47,
  };

  static bool Contains(int address) { return address >= kFirstAddress && address <= kLastAddress; }

  // Whether [address, address + count) lies inside the meter's registers.
  static bool ContainsRange(int address, int count) {
    return count >= 1 && address >= kFirstAddress && address + count - 1 <= kLastAddress;
  }

  // One line per register ("  10  Ua  phase voltage L1, 0.1 V"), for the help text.
  static std::string Describe();
};
