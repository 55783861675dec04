#include "RtuReader.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "ModbusFrame.h"

RtuReader::RtuReader(int fd, std::chrono::milliseconds byte_timeout) : fd_(fd), byte_timeout_(byte_timeout) {}

std::size_t RtuReader::FrameLength(const std::uint8_t* frame, std::size_t have) {
  // unit, function, then what the function carries, then the CRC.
  if (have < 2) return 2;
  std::size_t fixed = 0;     // bytes after the function code before any data
  std::size_t count_at = 0;  // index of the byte count, 0: none
  switch (frame[1]) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
      fixed = 4;
      break;
    case 0x0F:
    case 0x10:
      fixed = 5;
      count_at = 6;
      break;
    case 0x16:
      fixed = 6;
      break;
    case 0x17:
      fixed = 9;
      count_at = 10;
      break;
    default:
      break;
  }
  std::size_t head = 2 + fixed;
  if (count_at == 0) return head + 2;
  if (have < head) return head;
  return head + frame[count_at] + 2;
}

RtuReader::Result RtuReader::ReadFrame(std::vector<std::uint8_t>& frame, Clock::time_point& first_byte,
                                       std::string& why) {
  frame.clear();
  first_byte = Clock::now();
  std::uint8_t buffer[512];
  for (;;) {
    std::size_t need = FrameLength(frame.data(), frame.size());
    if (frame.size() >= need) return Result::Frame;
    struct pollfd more = {fd_, POLLIN, 0};
    int ready = ::poll(&more, 1, static_cast<int>(byte_timeout_.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      why = "incomplete frame: " + std::to_string(frame.size()) + " of " + std::to_string(need) + " bytes";
      return Result::Broken;
    }
    // Exactly what the frame still lacks: the next frame's bytes stay on the line.
    ssize_t n = ::read(fd_, buffer, need - frame.size());
    if (n > 0) {
      frame.insert(frame.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Readable but nothing there, or EIO: the other end of the line is gone.
    if (n == 0 || errno == EIO) return Result::Closed;
    why = std::string("read: ") + std::strerror(errno);
    return Result::Broken;
  }
}

RtuReader::Result RtuReader::CheckCrc(const std::vector<std::uint8_t>& frame, std::string& why) {
  std::size_t body = frame.size() - 2;
  std::uint16_t crc = ModbusFrame::Crc16(frame.data(), body);
  std::uint16_t sent = static_cast<std::uint16_t>(frame[body] | (frame[body + 1] << 8));
  if (crc != sent) {
    why = "Invalid CRC";
    return Result::Broken;
  }
  return Result::Frame;
}
