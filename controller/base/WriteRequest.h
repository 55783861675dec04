#ifndef QOR_CONTROLLER_BASE_WRITEREQUEST_H
#define QOR_CONTROLLER_BASE_WRITEREQUEST_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A register write as the command line and the front ends take it: one register (request 206)
// or 1 to 123 consecutive ones (request 210, one 0x10 write). Addresses and values are 16-bit
// words, and every register written exists: address + count <= 65536. Each reader checks its
// own syntax and these rules, in its own words.
struct WriteRequest {
  static const long kLastWord = 65535;   // the highest address and value
  static const size_t kMaxValues = 123;  // in one 0x10 write

  int address = 0;
  std::vector<uint16_t> values;
  bool multi = false;  // request 210, even with one value

  int Code() const { return multi ? 210 : 206; }
  // 1 for request 206, kMaxValues for 210.
  size_t MaxValues() const { return multi ? kMaxValues : 1; }
  // 1 to MaxValues().
  bool CountFits(size_t count) const { return count >= 1 && count <= MaxValues(); }

  // An address or a value.
  static bool IsWord(long long n) { return n >= 0 && n <= kLastWord; }
  // The `count` registers from `address` on all exist.
  static bool Exist(long long address, size_t count) {
    return address + static_cast<long long>(count) <= kLastWord + 1;
  }
};

#endif
