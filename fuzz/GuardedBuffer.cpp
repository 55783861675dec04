/*
 * Keeps the buffer and its guard in one vector, so a write just past the size lands in the guard
 * and shows up in a comparison.
 */
#include "GuardedBuffer.h"

#include <algorithm>
#include <cstring>

namespace {

// The pattern varies by position, so a run of one repeated value cannot match it.
uint8_t GuardByte(size_t i) { return static_cast<uint8_t>(0xA5 ^ i); }

}  // namespace

const size_t GuardedBuffer::kGuardBytes;

GuardedBuffer::GuardedBuffer(size_t size, const std::vector<uint8_t>& contents)
    : size_(size), storage_(size + kGuardBytes, 0) {
  std::copy(contents.begin(), contents.begin() + std::min(size, contents.size()), storage_.begin());
  for (size_t i = 0; i < kGuardBytes; ++i) storage_[size + i] = GuardByte(i);
  original_.assign(storage_.begin(), storage_.begin() + size);
}

bool GuardedBuffer::GuardIntact() const {
  for (size_t i = 0; i < kGuardBytes; ++i)
    if (storage_[size_ + i] != GuardByte(i)) return false;
  return true;
}

bool GuardedBuffer::UnchangedFrom(size_t from) const {
  // Also keeps size_ - from from wrapping.
  if (from >= size_) return true;
  return std::memcmp(storage_.data() + from, original_.data() + from, size_ - from) == 0;
}
