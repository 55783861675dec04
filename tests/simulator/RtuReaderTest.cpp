/*
 * Checks how RtuReader cuts a byte stream into Modbus RTU requests. One test holds FrameLength to
 * the length that the bytes so far imply; the others write frames into a pipe, give the reader its
 * read end and 50 ms, and compare the result, the frame and the reason. Each of them has to write
 * before it calls Read, since both happen on one thread.
 */
#include "ModbusFrame.h"
#include "RtuReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Rtu(int unit, const Bytes& pdu, bool corrupt_crc = false) { return ModbusFrame::Rtu(unit, pdu, corrupt_crc); }

// A pipe stands in for the line: what a test writes is what the reader reads.
class Line {
 public:
  // EXPECT rather than ASSERT, which returns from the function and does not compile in a
  // constructor.
  Line() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Line() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int ReadEnd() const { return fds_[0]; }
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void HangUp() {
    ::close(fds_[1]);
    // The -1 keeps the destructor from closing a descriptor number that may since belong to
    // something else.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct ReadCase {
  const char* name;
  Bytes sent;
  bool hang_up;
  RtuReader::Result expected;
  const char* why;  // part of the reason for Broken
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RtuReaderReadTest : public testing::TestWithParam<ReadCase> {};

}  // namespace

TEST(RtuReaderTest, FrameLengthFollowsTheFunctionCode) {
  struct Case {
    Bytes head;
    std::size_t expected;
  };
  // With fewer than two bytes the answer is 2, enough for unit and function code. 0x17 has two
  // pairs of address and count before its byte count, so 2 + 8 + 1 = 11 bytes come first, and 2
  // data bytes make it 11 + 2 + 2 for the CRC = 15.
  const std::vector<Case> cases = {
      {{}, 2},
      {{1}, 2},
      {{1, 0x03}, 8},
      {{1, 0x01}, 8},
      {{1, 0x06}, 8},
      {{1, 0x10}, 7},                   // the byte count is still to come
      {{1, 0x10, 0, 10, 0, 2, 4}, 13},  // 7 + 4 data + CRC
      {{1, 0x0F, 0, 10, 0, 9, 2}, 11},
      {{1, 0x16}, 10},
      {{1, 0x17}, 11},
      {{1, 0x17, 0, 1, 0, 2, 0, 3, 0, 1, 2}, 15},
      {{1, 0x2B}, 4},  // a function the meter has not: unit, code, CRC
  };
  for (const auto& c : cases)
    EXPECT_EQ(RtuReader::FrameLength(c.head.data(), c.head.size()), c.expected) << "have " << c.head.size();
}

TEST_P(RtuReaderReadTest, TellsFramesApart) {
  const auto& c = GetParam();
  Line line;
  line.Send(c.sent);
  if (c.hang_up) line.HangUp();
  RtuReader reader(line.ReadEnd(), std::chrono::milliseconds(50));
  Bytes frame;
  RtuReader::Clock::time_point first;
  std::string why;
  auto result = reader.Read(frame, first, why, [](int unit) { return unit == 1 || unit == 5; });
  EXPECT_EQ(result, c.expected);
  // A foreign frame is handed back whole too, although its CRC is not judged.
  if (c.expected == RtuReader::Result::Frame || c.expected == RtuReader::Result::Foreign) {
    EXPECT_EQ(frame, c.sent);
  }
  if (c.expected == RtuReader::Result::Broken) {
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

// The Broken cases name bytes received and bytes needed: IncompleteWriteMany announces 4 data
// bytes, so 7 + 4 + 2 = 13 are due and 8 were sent.
INSTANTIATE_TEST_SUITE_P(
    Frames, RtuReaderReadTest,
    testing::Values(
        ReadCase{"ReadForAServedUnit", Rtu(5, {0x03, 0, 10, 0, 48}), false, RtuReader::Result::Frame, ""},
        ReadCase{"WriteManyForAServedUnit", Rtu(1, {0x10, 0, 20, 0, 2, 4, 0, 1, 0, 2}), false, RtuReader::Result::Frame,
                 ""},
        ReadCase{"Broadcast", Rtu(0, {0x06, 0, 25, 0x12, 0x34}), false, RtuReader::Result::Frame, ""},
        ReadCase{"AnotherUnit", Rtu(9, {0x03, 0, 10, 0, 48}), false, RtuReader::Result::Foreign, ""},
        ReadCase{"AnotherUnitsBadCrcIsNotLookedAt", Rtu(9, {0x03, 0, 10, 0, 48}, true), false,
                 RtuReader::Result::Foreign, ""},
        ReadCase{"BadCrc", Rtu(1, {0x03, 0, 10, 0, 48}, true), false, RtuReader::Result::Broken, "CRC"},
        ReadCase{"Incomplete", {1, 0x03, 0, 10}, false, RtuReader::Result::Broken, "4 of 8"},
        ReadCase{"IncompleteWriteMany", {1, 0x10, 0, 20, 0, 2, 4, 0}, false, RtuReader::Result::Broken, "8 of 13"},
        ReadCase{"HungUp", {}, true, RtuReader::Result::Closed, ""}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(RtuReaderTest, ReadsNoFurtherThanItsFrame) {
  Line line;
  Bytes first = Rtu(1, {0x06, 0, 20, 0, 7});
  Bytes second = Rtu(5, {0x10, 0, 30, 0, 1, 2, 0, 9});
  // Both frames, 8 and 11 bytes, enter the pipe in one write, so a reader that took all it could
  // get would swallow the second with the first.
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  line.Send(both);
  RtuReader reader(line.ReadEnd(), std::chrono::milliseconds(50));
  auto served = [](int unit) { return unit == 1 || unit == 5; };
  Bytes frame;
  RtuReader::Clock::time_point at;
  std::string why;
  ASSERT_EQ(reader.Read(frame, at, why, served), RtuReader::Result::Frame);
  EXPECT_EQ(frame, first);
  ASSERT_EQ(reader.Read(frame, at, why, served), RtuReader::Result::Frame);
  EXPECT_EQ(frame, second);
}
