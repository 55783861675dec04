/*
 * Builds the text that lists the meter's registers for the help output. A constant table gives
 * each register a symbol and a meaning, and Describe walks it from first to last, numbering the
 * lines from kFirstAddress. Only position ties a row to its register, so a row must be added,
 * moved or removed together with its word in the Word enum.
 */
#include "RegisterLayout.h"

#include <cstdio>

namespace {

// Both pointers refer to string literals, so nothing is owned or freed. A table with fewer than
// kCount rows still compiles and leaves null pointers in the last ones, which must not reach the
// %s below.
struct Entry {
  const char* symbol;
  const char* meaning;
};

// Indexed by RegisterLayout::Word.
constexpr Entry kEntries[RegisterLayout::kCount] = {
    {"Ua", "phase voltage L1, 0.1 V (about 2200-2300)"},
    {"Ub", "phase voltage L2, 0.1 V"},
    {"Uc", "phase voltage L3, 0.1 V"},
    {"Uab", "line voltage L1-L2, 0.1 V (about 3810-3990)"},
    {"Ubc", "line voltage L2-L3, 0.1 V"},
    {"Uca", "line voltage L3-L1, 0.1 V"},
    {"Ia", "current L1, 0.01 A"},
    {"Ib", "current L2, 0.01 A"},
    {"Ic", "current L3, 0.01 A"},
    {"Pa", "active power L1, W"},
    {"Pb", "active power L2, W"},
    {"Pc", "active power L3, W"},
    {"P", "total active power, W (Pa+Pb+Pc)"},
    {"Qa", "reactive power L1, var"},
    {"Qb", "reactive power L2, var"},
    {"Qc", "reactive power L3, var"},
    {"Q", "total reactive power, var (Qa+Qb+Qc)"},
    {"S", "total apparent power, VA (sqrt(P^2+Q^2))"},
    {"PF", "total power factor, 0.001 (P/S)"},
    {"F", "frequency, 0.01 Hz (about 5000)"},
    {"Ep+", "forward active energy, 0.1 kWh, low 16 bits"},
    {"Ep-", "reverse active energy, 0.1 kWh, low 16 bits"},
    {"EqL", "inductive reactive energy, 0.1 kvarh, low 16 bits"},
    {"EqC", "capacitive reactive energy, 0.1 kvarh, low 16 bits"},
    {"THDUa", "voltage THD L1, 0.1 %"},
    {"THDUb", "voltage THD L2, 0.1 %"},
    {"THDUc", "voltage THD L3, 0.1 %"},
    {"THDIa", "current THD L1, 0.1 %"},
    {"THDIb", "current THD L2, 0.1 %"},
    {"THDIc", "current THD L3, 0.1 %"},
    {"In", "neutral current, 0.01 A"},
    {"PDmax", "maximum demand, active power, W"},
    {"IDmax", "maximum demand, current, 0.01 A"},
    {"PD", "present demand, active power, W"},
    {"Uunb", "voltage unbalance, 0.1 %"},
    {"Iunb", "current unbalance, 0.1 %"},
    {"T", "meter temperature, 0.1 degC"},
    {"Hours", "running hours, h, low 16 bits"},
    {"CT", "current transformer ratio (setting, 1)"},
    {"PT", "voltage transformer ratio (setting, 1)"},
    {"Addr", "device address (setting, --unit)"},
    {"Baud", "baud code: 0=1200 1=2400 2=4800 3=9600 4=19200 5=38400 6=57600 7=115200"},
    {"Parity", "parity code: 0=none 1=even 2=odd"},
    {"Wiring", "wiring mode: 0=three-phase four-wire"},
    {"DPeriod", "demand period, min (15)"},
    {"FW", "firmware version, 102 = 1.02"},
    {"-", "reserved, 0"},
    {"-", "reserved, 0"},
};

}  // namespace

std::string RegisterLayout::Describe() {
  std::string text;
  // The longest row needs under 100 characters. One that outgrew the buffer would be cut, losing
  // its newline and running into the next line.
  char line[160];
  for (int i = 0; i < kCount; ++i) {
    // Index 0 prints as register 10 and index 47 as 57. Seven columns fit the longest symbol,
    // DPeriod.
    std::snprintf(line, sizeof line, "  %2d  %-7s %s\n", kFirstAddress + i, kEntries[i].symbol, kEntries[i].meaning);
    text += line;
  }
  return text;
}
