#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Reads one Modbus RTU request frame from a serial line or pty, whatever its unit id: its
// length follows from the function code (and byte count) as libmodbus frames requests, and
// its CRC is checked only for a unit that is served, as a slave on a shared line does.
class RtuReader {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Result { Frame, Foreign, Broken, Closed };

  // `byteTimeout`: how long a frame's next byte may take, as libmodbus's byte time-out.
  RtuReader(int fd, std::chrono::milliseconds byte_timeout);

  // Call when `fd` is readable. Frame: `frame` holds a whole request with a good CRC for a
  // unit `served` says yes to (or broadcast, unit 0). Foreign: a request for another unit
  // (not checked). Broken: `why` says what was wrong. Closed: the other end hung up.
  // `firstByte`: when the frame's first byte was seen.
  template <typename Served>
  Result Read(std::vector<std::uint8_t>& frame, Clock::time_point& first_byte, std::string& why, Served served) {
    Result r = ReadFrame(frame, first_byte, why);
    if (r != Result::Frame) return r;
    if (frame[0] != 0 && !served(frame[0])) return Result::Foreign;
    return CheckCrc(frame, why);
  }

  // Bytes in a request frame, from its first `have` bytes: the total if they tell it, or
  // how many bytes are needed before they do (always more than `have`).
  static std::size_t FrameLength(const std::uint8_t* frame, std::size_t have);

 private:
  Result ReadFrame(std::vector<std::uint8_t>& frame, Clock::time_point& first_byte, std::string& why);
  static Result CheckCrc(const std::vector<std::uint8_t>& frame, std::string& why);

  int fd_;
  std::chrono::milliseconds byte_timeout_;
};
