#ifndef QLT507D_FUZZ_FUZZINPUT_H
#define QLT507D_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Reads a fuzzer's bytes from the front as small numbers and byte strings. Once the bytes
// run out every read gives zeros, so any input, however short, decodes to something.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size);

  bool Empty() const { return pos_ >= size_; }
  size_t Remaining() const { return Empty() ? 0 : size_ - pos_; }

  uint8_t U8();
  uint16_t U16();  // little-endian
  uint32_t U32();  // little-endian
  int32_t I32();
  // Exactly n bytes: as many as are left, then zeros.
  std::vector<uint8_t> Bytes(size_t n);
  std::vector<uint8_t> Rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
};

#endif
