/*
 * Checks the byte-level side of the simulator: building RTU and TCP frames, parsing requests,
 * choosing exception codes, building answers and working out serial line timing. Most request
 * tests wrap a PDU in an RTU frame for unit 1 and parse it back, so they rely on the framing that
 * the first tests compare with known bytes. Expected frames are spelled out byte by byte, with
 * 16-bit fields high byte first and the CRC low byte first.
 */
#include "LineTiming.h"
#include "ModbusFrame.h"
#include "Request.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An RTU request ADU for unit 1.
Bytes RtuRequest(const Bytes& pdu) { return ModbusFrame::Rtu(1, pdu); }

Request ParseRtu(const Bytes& pdu) {
  Bytes adu = RtuRequest(pdu);
  // The last argument is the number of bytes before the function code: 1 for the RTU unit address,
  // 7 for the TCP header.
  return Request::Parse(adu.data(), static_cast<int>(adu.size()), 1);
}

}  // namespace

TEST(ModbusFrameTest, Crc16MatchesKnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(ModbusFrame::Crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x4B37);
  // The read-holding-registers example frame found in every Modbus reference: CRC C5 CD.
  EXPECT_EQ(RtuRequest({0x03, 0x00, 0x00, 0x00, 0x0A}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(ModbusFrameTest, CorruptCrcNeverMatches) {
  Bytes good = ModbusFrame::Rtu(1, {0x06, 0x00, 0x0A, 0x12, 0x34});
  Bytes bad = ModbusFrame::Rtu(1, {0x06, 0x00, 0x0A, 0x12, 0x34}, true);
  ASSERT_EQ(good.size(), bad.size());
  // The corruption must touch the CRC alone, and both of its bytes, while the payload stays equal.
  EXPECT_TRUE(std::equal(good.begin(), good.end() - 2, bad.begin()));
  EXPECT_NE(good[good.size() - 2], bad[bad.size() - 2]);
  EXPECT_NE(good.back(), bad.back());
}

TEST(ModbusFrameTest, TcpFrameCarriesTheTransactionAndLength) {
  // The length field counts the unit byte and the PDU, here 1 + 2 = 3; the two zeros before it are
  // the protocol identifier.
  EXPECT_EQ(ModbusFrame::Tcp(0x1234, 7, {0x83, 0x02}), (Bytes{0x12, 0x34, 0, 0, 0, 3, 7, 0x83, 0x02}));
}

struct CheckCase {
  Bytes pdu;
  int expected_code;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  for (auto b : c.pdu) *os << static_cast<int>(b) << ' ';
  *os << "-> " << c.expected_code;
}

class RequestCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(RequestCheckTest, AnswersLikeTheMeter) {
  EXPECT_EQ(ParseRtu(GetParam().pdu).ExceptionCode(), GetParam().expected_code);
}

// Code 0 means a normal answer. Reading 48 registers from 10 ends at 57 and passes; 49 would reach
// 58 and gives 2. A count of 126 gives 3 although it also runs past 57, so the count is judged
// before the range. A byte count that does not fit the register count gives 3 as well. The lone
// 0x11 gives 1, so the function is judged before any further field is needed.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestCheckTest,
    testing::Values(CheckCase{{0x03, 0, 10, 0, 48}, 0}, CheckCase{{0x03, 0, 57, 0, 1}, 0},
                    CheckCase{{0x03, 0, 9, 0, 1}, 2}, CheckCase{{0x03, 0, 9, 0, 2}, 2},
                    CheckCase{{0x03, 0, 57, 0, 2}, 2}, CheckCase{{0x03, 0, 58, 0, 1}, 2},
                    CheckCase{{0x03, 0, 10, 0, 49}, 2}, CheckCase{{0x03, 0, 10, 0, 0}, 3},
                    CheckCase{{0x03, 0, 10, 0, 126}, 3}, CheckCase{{0x06, 0, 10, 0x12, 0x34}, 0},
                    CheckCase{{0x06, 0, 57, 0, 0}, 0}, CheckCase{{0x06, 0, 9, 0, 0}, 2},
                    CheckCase{{0x06, 0, 58, 0, 0}, 2}, CheckCase{{0x10, 0, 56, 0, 2, 4, 0, 1, 0, 2}, 0},
                    CheckCase{{0x10, 0, 56, 0, 3, 6, 0, 1, 0, 2, 0, 3}, 2}, CheckCase{{0x10, 0, 9, 0, 1, 2, 0, 1}, 2},
                    CheckCase{{0x10, 0, 10, 0, 2, 2, 0, 1}, 3}, CheckCase{{0x10, 0, 10, 0, 0, 0}, 3},
                    CheckCase{{0x04, 0, 10, 0, 1}, 1}, CheckCase{{0x01, 0, 10, 0, 1}, 1},
                    CheckCase{{0x05, 0, 10, 0xFF, 0}, 1}, CheckCase{{0x11}, 1}));

TEST(RequestTest, ParsesWhatEachFunctionCarries) {
  Request read = ParseRtu({0x03, 0, 20, 0, 5});
  EXPECT_EQ(read.unit, 1);
  EXPECT_EQ(read.function, 3);
  EXPECT_EQ(read.address, 20);
  EXPECT_EQ(read.count, 5);
  EXPECT_TRUE(read.values.empty());

  // Function 6 carries no count on the wire, so the parser has to supply 1.
  Request one = ParseRtu({0x06, 0, 30, 0xAB, 0xCD});
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.values, (std::vector<std::uint16_t>{0xABCD}));

  Request many = ParseRtu({0x10, 0, 40, 0, 2, 4, 0x01, 0x02, 0xFF, 0xFE});
  EXPECT_EQ(many.address, 40);
  EXPECT_EQ(many.count, 2);
  EXPECT_EQ(many.values, (std::vector<std::uint16_t>{0x0102, 0xFFFE}));

  Bytes tcp = ModbusFrame::Tcp(0xBEEF, 3, {0x03, 0, 10, 0, 48});
  Request over_tcp = Request::Parse(tcp.data(), static_cast<int>(tcp.size()), 7);
  EXPECT_EQ(over_tcp.transaction_id, 0xBEEF);
  EXPECT_EQ(over_tcp.unit, 3);
  EXPECT_EQ(over_tcp.count, 48);
}

TEST(RequestTest, BuildsAnswers) {
  std::uint16_t words[] = {0x0102, 0xA0B0};
  EXPECT_EQ(ParseRtu({0x03, 0, 10, 0, 2}).ReadAnswer(words), (Bytes{0x03, 4, 0x01, 0x02, 0xA0, 0xB0}));
  Request one = ParseRtu({0x06, 0, 30, 0x00, 0x41});
  EXPECT_EQ(one.WriteAnswer(false), (Bytes{0x06, 0, 30, 0x00, 0x41}));
  // Passing true alters the last field by one: the value 0x41 comes back as 0x42, and below the
  // count 2 as 3.
  EXPECT_EQ(one.WriteAnswer(true), (Bytes{0x06, 0, 30, 0x00, 0x42}));
  Request many = ParseRtu({0x10, 0, 40, 0, 2, 4, 0, 1, 0, 2});
  EXPECT_EQ(many.WriteAnswer(false), (Bytes{0x10, 0, 40, 0, 2}));
  EXPECT_EQ(many.WriteAnswer(true), (Bytes{0x10, 0, 40, 0, 3}));
  // An exception answer sets the top bit of the function code: 0x10 becomes 0x90.
  EXPECT_EQ(many.ExceptionAnswer(4), (Bytes{0x90, 4}));
}

TEST(LineTimingTest, CharacterAndSilenceTimes) {
  using std::chrono::nanoseconds;
  LineTiming ten_bits(9600, 10), eleven_bits(9600, 11), fast(38400, 11);
  EXPECT_EQ(ten_bits.Character(), nanoseconds(1041666));
  EXPECT_EQ(ten_bits.Silence(), nanoseconds(3645833));
  EXPECT_EQ(eleven_bits.Character(), nanoseconds(1145833));
  // Silence is 3.5 characters worked out from the bits, 38.5 / 9600 s, and cut to whole
  // nanoseconds. Multiplying the already cut character time would give 4010415. At 38400 baud the
  // fixed 1.75 ms applies instead, while 19200 still follows the 3.5 character rule.
  EXPECT_EQ(eleven_bits.Silence(), nanoseconds(4010416));
  EXPECT_EQ(fast.Silence(), nanoseconds(1750000));
  EXPECT_EQ(LineTiming(19200, 10).Silence(), nanoseconds(1822916));
}
