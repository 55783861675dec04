#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <modbus/modbus.h>

#include "MeterModel.h"
#include "RegisterLayout.h"

// The registers libmodbus serves (a modbus_mapping_t starting at address 10), and which of them
// were written: a written register keeps its value, the rest follow the model.
class RegisterBank {
 public:
  RegisterBank();
  ~RegisterBank();
  RegisterBank(const RegisterBank&) = delete;
  RegisterBank& operator=(const RegisterBank&) = delete;

  modbus_mapping_t* Mapping() { return mapping_; }

  // Copies the model's readings into every register not written so far.
  void Follow(const MeterModel::Registers& readings);

  // Stores values from `address` on and pins them. The range must lie inside the layout.
  void Write(int address, const std::vector<std::uint16_t>& values);

  // Pins registers that modbus_reply has just written.
  void Pin(int address, int count);

  const std::uint16_t* From(int address) const;

 private:
  modbus_mapping_t* mapping_;
  std::array<bool, RegisterLayout::kCount> pinned_{};
};
