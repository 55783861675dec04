/*
 * Decodes numbers and byte strings by advancing one shared position, with the wider reads built
 * from U8.
 */
#include "FuzzInput.h"

#include <cstring>

FuzzInput::FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size), pos_(0) {}

uint8_t FuzzInput::U8() { return Empty() ? 0 : data_[pos_++]; }

// The low byte gets its own statement to fix the read order: 34 12 gives 0x1234, a lone 34 gives
// 0x0034.
uint16_t FuzzInput::U16() {
  const uint16_t lo = U8();
  return static_cast<uint16_t>(lo | (U8() << 8));
}

uint32_t FuzzInput::U32() {
  const uint32_t lo = U16();
  return lo | (static_cast<uint32_t>(U16()) << 16);
}

int32_t FuzzInput::I32() {
  const uint32_t u = U32();
  int32_t i;
  std::memcpy(&i, &u, sizeof i);
  return i;
}

std::vector<uint8_t> FuzzInput::Bytes(size_t n) {
  std::vector<uint8_t> bytes(n, 0);
  const size_t take = n < Remaining() ? n : Remaining();
  if (take > 0) std::memcpy(bytes.data(), data_ + pos_, take);
  pos_ += take;
  return bytes;
}

std::vector<uint8_t> FuzzInput::Rest() { return Bytes(Remaining()); }
