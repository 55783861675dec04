/*
 * Turns the meter's raw register words into named values with units, all from one constant table.
 * Words unpacks a record into 48 words; Value then takes the word a table row points to, scales it
 * and rounds it, while SnapshotFactor serves a caller that starts from the snapshot's number
 * instead. The table is built at program start and not changed afterwards, so the pointers and the
 * reference handed out stay valid while the program runs.
 */
#include "base/Quantities.h"

#include <cmath>

namespace {

// The register scaling of the meter: voltages in 0.1 V, currents in 0.01 A, powers in W, var
// and VA, the power factor in thousandths, the frequency in 0.01 Hz, energies in 0.1 kWh or
// kvarh (their registers hold the low 16 bits of the count, so they wrap). The snapshot shows
// each word as it is, the powers divided by 1000.
const std::vector<Quantity> kQuantities = {
    {"Ua", "voltage_a", "Phase A voltage", 0, 0.1, 1, "V", 1, "voltage", "measurement"},
    {"Ub", "voltage_b", "Phase B voltage", 1, 0.1, 1, "V", 1, "voltage", "measurement"},
    {"Uc", "voltage_c", "Phase C voltage", 2, 0.1, 1, "V", 1, "voltage", "measurement"},
    {"Uab", "voltage_ab", "Line voltage A-B", 3, 0.1, 1, "V", 1, "voltage", "measurement"},
    {"Ubc", "voltage_bc", "Line voltage B-C", 4, 0.1, 1, "V", 1, "voltage", "measurement"},
    {"Uca", "voltage_ca", "Line voltage C-A", 5, 0.1, 1, "V", 1, "voltage", "measurement"},
    {"Ia", "current_a", "Phase A current", 6, 0.01, 1, "A", 2, "current", "measurement"},
    {"Ib", "current_b", "Phase B current", 7, 0.01, 1, "A", 2, "current", "measurement"},
    {"Ic", "current_c", "Phase C current", 8, 0.01, 1, "A", 2, "current", "measurement"},
    {"Pa", "active_power_a", "Phase A active power", 9, 0.001, 0.001, "kW", 3, "power", "measurement"},
    {"Pb", "active_power_b", "Phase B active power", 10, 0.001, 0.001, "kW", 3, "power", "measurement"},
    {"Pc", "active_power_c", "Phase C active power", 11, 0.001, 0.001, "kW", 3, "power", "measurement"},
    {"P总", "active_power_total", "Total active power", 12, 0.001, 0.001, "kW", 3, "power", "measurement"},
    {"Qa", "reactive_power_a", "Phase A reactive power", 13, 0.001, 0.001, "kvar", 3, "reactive_power", "measurement"},
    {"Qb", "reactive_power_b", "Phase B reactive power", 14, 0.001, 0.001, "kvar", 3, "reactive_power", "measurement"},
    {"Qc", "reactive_power_c", "Phase C reactive power", 15, 0.001, 0.001, "kvar", 3, "reactive_power", "measurement"},
    {"Q总", "reactive_power_total", "Total reactive power", 16, 0.001, 0.001, "kvar", 3, "reactive_power",
     "measurement"},
    {"S总", "apparent_power_total", "Total apparent power", 17, 0.001, 0.001, "kVA", 3, "apparent_power",
     "measurement"},
    {"功率因数", "power_factor", "Power factor", 18, 0.001, 1, "", 3, "power_factor", "measurement"},
    {"电压频率", "frequency", "Voltage frequency", 19, 0.01, 1, "Hz", 2, "frequency", "measurement"},
    {"正向有功电能", "forward_active_energy", "Forward active energy", 20, 0.1, 1, "kWh", 1, "energy",
     "total_increasing"},
    {"反向有功电能", "reverse_active_energy", "Reverse active energy", 21, 0.1, 1, "kWh", 1, "energy",
     "total_increasing"},
    {"感性无功电能", "inductive_reactive_energy", "Inductive reactive energy", 22, 0.1, 1, "kvarh", 1,
     "reactive_energy", "total_increasing"},
    {"容性无功电能", "capacitive_reactive_energy", "Capacitive reactive energy", 23, 0.1, 1, "kvarh", 1,
     "reactive_energy", "total_increasing"},
};

// 4 bytes of data id and 48 words of 2 bytes make 100; the 7 bytes after them are not read here.
const size_t kRecordBytes = 107;
const size_t kWordsAt = 4;

}  // namespace

namespace Quantities {

const std::vector<Quantity>& All() { return kQuantities; }

// Compares row by row, exact to the case; an unknown name gives a null pointer, which the caller
// must check for.
const Quantity* ByName(const std::string& name) {
  for (const Quantity& q : kQuantities)
    if (name == q.name) return &q;
  return nullptr;
}

const Quantity* ByKey(const std::string& key) {
  for (const Quantity& q : kQuantities)
    if (key == q.key) return &q;
  return nullptr;
}

// The length is checked first, as the loop reads up to byte 4 + 95 = 99 without a further check.
// On false the words are left as they were.
bool Words(const std::string& record, uint16_t (&words)[48]) {
  if (record.size() != kRecordBytes) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(record.data()) + kWordsAt;
  // The low byte comes first: FD 08 gives 0x08FD = 2301, which is 230.1 V. The bytes are read as
  // unsigned, since a signed char of 0x80 or more would set the upper bits of the word too.
  for (int i = 0; i < 48; ++i) words[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return true;
}

double Value(const Quantity& quantity, const uint16_t (&words)[48], double factor) {
  const double scale = std::pow(10.0, quantity.decimals);
  const double value = words[quantity.word] * (factor != 0 ? factor : quantity.factor);
  // Rounding takes off the noise of the binary product: word 3 at 0.1 V is 0.30000000000000004
  // before it and 0.3 after it.
  return std::round(value * scale) / scale;
}

// A voltage is shown as the bare word, which gives 0.1 / 1 = 0.1; a power is shown already divided
// by 1000, which gives 0.001 / 0.001 = 1. A row's shown must therefore not be 0.
double SnapshotFactor(const Quantity& quantity) { return quantity.factor / quantity.shown; }

}  // namespace Quantities
