#ifndef QOR_CONTROLLER_BASE_QUANTITIES_H
#define QOR_CONTROLLER_BASE_QUANTITIES_H

#include <cstdint>
#include <string>
#include <vector>

// The meter's 24 quantities, the one place in the controller that knows them: each snapshot
// key (request 801's member), its plain ASCII name, the register word it comes from, the factor
// from that word to its unit (the meter's register scaling) and to the snapshot's number, the
// decimals worth showing and Home Assistant's classes.
struct Quantity {
  const char* key;    // the snapshot's member, UTF-8: "Ua", "P总"
  const char* name;   // "voltage_a"
  const char* label;  // "Phase A voltage"
  int word;           // the register word in the record: Modbus register 10 + word
  double factor;      // word x factor = the value in `unit`
  double shown;       // word x shown = the snapshot's number: 1, or 0.001 for the powers (in floats)
  const char* unit;   // "V", "A", "kW", "kvar", "kVA", "" (a ratio), "Hz", "kWh", "kvarh"
  int decimals;
  const char* device_class;  // Home Assistant's sensor device class
  const char* state_class;   // "measurement" or "total_increasing"
};

namespace Quantities {

// In the snapshot's order.
const std::vector<Quantity>& All();
const Quantity* ByName(const std::string& name);
const Quantity* ByKey(const std::string& key);

// The record the meter publishes and saves: 107 bytes, the data id (4), then the 48 register
// words little-endian. False for a record of another length.
bool Words(const std::string& record, uint16_t (&words)[48]);
// The quantity's value in its unit, with `factor` in place of the table's when it is not 0,
// rounded to the quantity's decimals.
double Value(const Quantity& quantity, const uint16_t (&words)[48], double factor = 0);
// The factor from the snapshot's number to the value in the quantity's unit.
double SnapshotFactor(const Quantity& quantity);

}  // namespace Quantities

#endif
