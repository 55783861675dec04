/*
 * Holds the mapping that libmodbus reads and writes, and a flag per register that Write() and
 * Pin() set and Follow() respects. Nothing clears a flag, so a written register ignores the model
 * for the life of the bank.
 */
#include "RegisterBank.h"

#include <cerrno>
#include <stdexcept>
#include <string>

RegisterBank::RegisterBank()
    : mapping_(
          modbus_mapping_new_start_address(0, 0, 0, 0, RegisterLayout::kFirstAddress, RegisterLayout::kCount, 0, 0)) {
  if (!mapping_) throw std::runtime_error(std::string("cannot allocate the register map: ") + modbus_strerror(errno));
}

RegisterBank::~RegisterBank() { modbus_mapping_free(mapping_); }

void RegisterBank::Follow(const MeterModel::Registers& readings) {
  for (int i = 0; i < RegisterLayout::kCount; ++i)
    if (!pinned_[i]) mapping_->tab_registers[i] = readings[i];
}

void RegisterBank::Write(int address, const std::vector<std::uint16_t>& values) {
  // With a first address of 10, address 12 lands at index 2.
  int first = address - RegisterLayout::kFirstAddress;
  for (std::size_t i = 0; i < values.size(); ++i) mapping_->tab_registers[first + i] = values[i];
  Pin(address, static_cast<int>(values.size()));
}

void RegisterBank::Pin(int address, int count) {
  int first = address - RegisterLayout::kFirstAddress;
  for (int i = 0; i < count; ++i) pinned_[first + i] = true;
}

const std::uint16_t* RegisterBank::From(int address) const {
  // Points into the live mapping, so a later Follow() or Write() changes what it shows.
  return mapping_->tab_registers + (address - RegisterLayout::kFirstAddress);
}
