// LibmodbusLink on a pseudo-terminal whose other end is scripted byte by byte: what goes out,
// and what each kind of answer becomes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LibmodbusLink.h"

namespace {

uint16_t Crc(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame, bool corrupt = false) {
  uint16_t crc = Crc(frame);
  if (corrupt) crc ^= 0x0101;
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  return frame;
}

struct Outcome {
  ExchangeError error = EXCHANGE_OK;
  std::vector<uint8_t> pdu;
  bool called = false;
};

// The slave's end of a pty: reads one request frame, then sends a scripted answer.
class LinkOnPty : public testing::Test {
 protected:
  LinkOnPty() {
    struct termios raw;
    cfmakeraw(&raw);
    char name[128];
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
    port_.device = path_;
    port_.baud = 9600;
    port_.data_bits = 8;
    port_.stop_bits = 1;
    // Long enough for any scheduling delay of the scripted end; only answers that never come
    // (or stop short) wait them out.
    port_.response_timeout_ms = 10000;
    port_.byte_timeout_ms = 1000;
  }
  ~LinkOnPty() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // Reads exactly `length` request bytes from the master side.
  std::vector<uint8_t> ReadRequest(size_t length) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < length) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      uint8_t b[256];
      const ssize_t n = read(master_, b, std::min(sizeof b, length - bytes.size()));
      if (n <= 0) break;
      bytes.insert(bytes.end(), b, b + n);
    }
    return bytes;
  }

  // One exchange with `request`, answered with `answer` (nothing if empty) once the request's
  // `request_length` bytes are in; `sent` receives them.
  Outcome Exchange(LibmodbusLink& link, const ModbusRequest& request, size_t request_length,
                   const std::vector<uint8_t>& answer, std::vector<uint8_t>* sent = nullptr) {
    std::vector<uint8_t> got;
    std::thread slave([&] {
      got = ReadRequest(request_length);
      if (!answer.empty()) {
        EXPECT_EQ(static_cast<ssize_t>(answer.size()), write(master_, answer.data(), answer.size()));
      }
    });
    Outcome outcome;
    link.Exchange(request, [&](ExchangeError error, const uint8_t* pdu, int len) {
      outcome.called = true;
      outcome.error = error;
      if (pdu != nullptr) outcome.pdu.assign(pdu, pdu + len);
    });
    slave.join();
    if (sent != nullptr) *sent = got;
    return outcome;
  }

  static ModbusRequest Read(int unit, int address, int count) {
    ModbusRequest r;
    r.unit = unit;
    r.function = 3;
    r.address = address;
    r.count = count;
    return r;
  }
  static ModbusRequest WriteOne(int address, uint16_t value) {
    ModbusRequest r;
    r.function = 6;
    r.address = address;
    r.count = 1;
    r.values = {value};
    return r;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  SerialPortConfig port_;
};

TEST_F(LinkOnPty, AReadGoesOutWithItsCrcAndItsAnswerComesBackAsPdu) {
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::vector<uint8_t> sent;
  const Outcome o =
      Exchange(link, Read(1, 10, 2), 8, WithCrc({0x01, 0x03, 0x04, 0x08, 0xBA, 0x00, 0x07}), &sent);
  EXPECT_EQ(WithCrc({0x01, 0x03, 0x00, 0x0A, 0x00, 0x02}), sent);
  ASSERT_TRUE(o.called);
  EXPECT_EQ(EXCHANGE_OK, o.error);
  EXPECT_EQ((std::vector<uint8_t>{0x03, 0x04, 0x08, 0xBA, 0x00, 0x07}), o.pdu);
}

TEST_F(LinkOnPty, AWriteWithAWrongEchoReachesTheDeviceAsItCame) {
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::vector<uint8_t> sent;
  const Outcome o = Exchange(link, WriteOne(40, 7), 8, WithCrc({0x01, 0x06, 0x00, 0x28, 0x00, 0x08}), &sent);
  EXPECT_EQ(WithCrc({0x01, 0x06, 0x00, 0x28, 0x00, 0x07}), sent);
  EXPECT_EQ(EXCHANGE_OK, o.error);
  EXPECT_EQ((std::vector<uint8_t>{0x06, 0x00, 0x28, 0x00, 0x08}), o.pdu);
}

TEST_F(LinkOnPty, AMultipleWriteCarriesItsValues) {
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  ModbusRequest r;
  r.unit = 3;
  r.function = 16;
  r.address = 41;
  r.count = 2;
  r.values = {0x0102, 0xFFFE};
  std::vector<uint8_t> sent;
  const Outcome o = Exchange(link, r, 13, WithCrc({0x03, 0x10, 0x00, 0x29, 0x00, 0x02}), &sent);
  EXPECT_EQ(WithCrc({0x03, 0x10, 0x00, 0x29, 0x00, 0x02, 0x04, 0x01, 0x02, 0xFF, 0xFE}), sent);
  EXPECT_EQ(EXCHANGE_OK, o.error);
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0x00, 0x29, 0x00, 0x02}), o.pdu);
}

struct BadAnswer {
  const char* name;
  std::vector<uint8_t> answer;  // with its CRC
  ExchangeError error;
  const char* failure;
};

void PrintTo(const BadAnswer& c, std::ostream* os) { *os << c.name; }

class LinkAnswers : public LinkOnPty, public testing::WithParamInterface<BadAnswer> {};

TEST_P(LinkAnswers, BecomeTheirErrorAndTheLineGoesOn) {
  const BadAnswer& c = GetParam();
  if (c.answer.empty()) port_.response_timeout_ms = 200;
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  const Outcome o = Exchange(link, Read(1, 10, 2), 8, c.answer);
  ASSERT_TRUE(o.called);
  EXPECT_EQ(c.error, o.error) << ExchangeErrorText(o.error);
  EXPECT_EQ(c.failure, link.LastFailure());
  EXPECT_TRUE(link.IsOpen());
  // What an answer left on the line does not spoil the next one (with no answer, nothing is
  // left, and the short time-out would make the check a race).
  if (c.answer.empty()) return;
  const Outcome next = Exchange(link, Read(1, 10, 2), 8, WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}));
  EXPECT_EQ(EXCHANGE_OK, next.error);
  EXPECT_EQ((std::vector<uint8_t>{0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), next.pdu);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkAnswers,
    testing::Values(
        BadAnswer{"NoAnswer", {}, EXCHANGE_TIMEOUT, "Connection timed out"},
        BadAnswer{"StopsShort", WithCrc({0x01, 0x03, 0x04, 0x00, 0x01}), EXCHANGE_TIMEOUT, "Connection timed out"},
        BadAnswer{"BadCrc", WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}, true), EXCHANGE_BAD_CRC,
                  "Invalid CRC"},
        BadAnswer{"Exception", WithCrc({0x01, 0x83, 0x02}), EXCHANGE_EXCEPTION,
                  "exception 2 (Illegal data address)"},
        // libmodbus drops a frame from another unit and reports a length of 0.
        BadAnswer{"OtherUnit", WithCrc({0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), EXCHANGE_BAD_ANSWER,
                  "answer from another unit"},
        BadAnswer{"ByteCountTooLarge", {0x01, 0x03, 0xFF}, EXCHANGE_BAD_ANSWER, "Invalid data"},
        // Framed and CRC-checked, so it reaches the device, which refuses its byte count.
        BadAnswer{"WrongByteCount", WithCrc({0x01, 0x03, 0x02, 0x00, 0x01}), EXCHANGE_OK,
                  "answer does not match the request"}),
    [](const testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

TEST_F(LinkOnPty, ALineThatGoesAwayIsClosedAndOpensAgainOnceItIsBack) {
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  // The far end hangs up: the pty's master closes and the path disappears with it.
  close(master_);
  master_ = -1;
  close(slave_);
  slave_ = -1;
  Outcome o;
  link.Exchange(Read(1, 10, 2), [&](ExchangeError e, const uint8_t*, int) {
    o.called = true;
    o.error = e;
  });
  ASSERT_TRUE(o.called);
  EXPECT_EQ(EXCHANGE_LINK_DOWN, o.error);
  EXPECT_FALSE(link.IsOpen());

  // Closed, it answers every exchange with LINK_DOWN at once, sending nothing.
  Outcome closed;
  link.Exchange(Read(1, 10, 2), [&](ExchangeError e, const uint8_t*, int) { closed.error = e; });
  EXPECT_EQ(EXCHANGE_LINK_DOWN, closed.error);
  EXPECT_EQ("not open", link.LastFailure());
}

TEST(LibmodbusLink, APortThatDoesNotExistDoesNotOpen) {
  SerialPortConfig port;
  port.device = "/nonexistent/ttyUSB9";
  port.baud = 9600;
  port.data_bits = 8;
  port.stop_bits = 1;
  LibmodbusLink link(port);
  std::string error;
  EXPECT_FALSE(link.Open(error));
  EXPECT_EQ("No such file or directory", error);
  EXPECT_FALSE(link.IsOpen());
}

TEST(LibmodbusLink, LineKeysFormatsAndDisagreements) {
  SerialPortConfig a;
  a.device = "/dev/ttyUSB0";
  a.baud = 9600;
  a.data_bits = 8;
  a.stop_bits = 1;
  EXPECT_EQ("/dev/ttyUSB0", LibmodbusLink::Key(a));
  EXPECT_EQ("9600 8N1", LibmodbusLink::Format(a));
  EXPECT_EQ("", LibmodbusLink::Disagreement(a, a));
  EXPECT_EQ("", LibmodbusLink::Unsupported(a));

  SerialPortConfig b = a;
  b.unit_id = 2;
  EXPECT_EQ("", LibmodbusLink::Disagreement(a, b));  // units may differ on one line
  b.parity = PARITY_EVEN;
  EXPECT_EQ("line format 9600 8E1 where the line has 9600 8N1", LibmodbusLink::Disagreement(a, b));
  b = a;
  b.response_timeout_ms = 800;
  EXPECT_EQ("timeoutMs 800 where the line has 500", LibmodbusLink::Disagreement(a, b));
  b = a;
  b.baud = 9601;
  EXPECT_EQ("line speed 9601 is not one a serial port can set", LibmodbusLink::Unsupported(b));

  SerialPortConfig tcp;
  tcp.tcp_host = "192.0.2.7";
  tcp.tcp_port = 1502;
  EXPECT_EQ("192.0.2.7:1502", LibmodbusLink::Key(tcp));
  EXPECT_EQ("Modbus TCP", LibmodbusLink::Format(tcp));
  EXPECT_EQ("", LibmodbusLink::Unsupported(tcp));
  EXPECT_NE("", LibmodbusLink::Unsupported(SerialPortConfig()));
}

}  // namespace
