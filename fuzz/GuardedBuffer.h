#ifndef QLT507D_FUZZ_GUARDEDBUFFER_H
#define QLT507D_FUZZ_GUARDEDBUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A caller's buffer of a known size followed by guard bytes, so a write past its end shows
// even in a build without AddressSanitizer. It remembers its contents to tell which bytes
// a call changed.
class GuardedBuffer {
 public:
  static const size_t kGuardBytes = 32;

  // size bytes of the given contents (zero padded or cut to size), then the guard.
  GuardedBuffer(size_t size, const std::vector<uint8_t>& contents);

  uint8_t* data() { return storage_.data(); }
  const uint8_t* data() const { return storage_.data(); }
  size_t size() const { return size_; }

  bool GuardIntact() const;
  // Whether bytes [from, size) still hold what they held at construction.
  bool UnchangedFrom(size_t from) const;

 private:
  size_t size_;
  std::vector<uint8_t> storage_;
  std::vector<uint8_t> original_;
};

#endif
