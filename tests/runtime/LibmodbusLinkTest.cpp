// LibmodbusLink on a pseudo-terminal whose other end is scripted byte by byte: what goes out,
// and what each kind of answer becomes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LibmodbusLink.h"
#include "LineSettings.h"
#include "Loopback.h"
#include "TempDir.h"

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

std::vector<uint8_t> Then(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Outcome {
  ExchangeError error = EXCHANGE_OK;
  std::vector<uint8_t> pdu;
  bool called = false;
};

// The PDU of a read's answer with these words.
std::vector<uint8_t> ReadPdu(const std::vector<uint16_t>& words) {
  std::vector<uint8_t> pdu{0x03, static_cast<uint8_t>(2 * words.size())};
  for (uint16_t w : words) {
    pdu.push_back(static_cast<uint8_t>(w >> 8));
    pdu.push_back(static_cast<uint8_t>(w & 0xFF));
  }
  return pdu;
}

std::vector<uint8_t> RtuAnswer(int unit, const std::vector<uint16_t>& words) {
  std::vector<uint8_t> frame{static_cast<uint8_t>(unit)};
  const std::vector<uint8_t> pdu = ReadPdu(words);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return WithCrc(frame);
}

ModbusRequest ReadOf(int unit, int address, int count) {
  ModbusRequest r;
  r.unit = unit;
  r.function = 3;
  r.address = address;
  r.count = count;
  return r;
}

Outcome ExchangeOnce(LibmodbusLink& link, const ModbusRequest& request) {
  Outcome outcome;
  link.Exchange(request, [&](ExchangeError error, const uint8_t* pdu, int len) {
    outcome.called = true;
    outcome.error = error;
    if (pdu != nullptr) outcome.pdu.assign(pdu, pdu + len);
  });
  return outcome;
}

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

  // Writes `bytes` to the slave's end `chunk` bytes at a time, `pause_ms` apart.
  void WriteInChunks(const std::vector<uint8_t>& bytes, size_t chunk, int pause_ms) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      const size_t n = std::min(chunk, bytes.size() - at);
      EXPECT_EQ(static_cast<ssize_t>(n), write(master_, bytes.data() + at, n));
      if (pause_ms > 0 && at + n < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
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
  const Outcome o = Exchange(link, Read(1, 10, 2), 8, WithCrc({0x01, 0x03, 0x04, 0x08, 0xBA, 0x00, 0x07}), &sent);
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
  int stale;  // frames dropped as no answer: what came after the broken one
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
  EXPECT_EQ(c.stale, link.TakeStale());
  EXPECT_TRUE(link.IsOpen());
  // What an answer left on the line does not spoil the next one (with no answer, nothing is
  // left, and the short time-out would make the check a race).
  if (c.answer.empty()) return;
  const Outcome next = Exchange(link, Read(1, 10, 2), 8, WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}));
  EXPECT_EQ(EXCHANGE_OK, next.error);
  EXPECT_EQ((std::vector<uint8_t>{0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), next.pdu);
  EXPECT_EQ(0, link.TakeStale());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkAnswers,
    testing::Values(
        BadAnswer{"NoAnswer", {}, EXCHANGE_TIMEOUT, "Connection timed out", 0},
        BadAnswer{"StopsShort", WithCrc({0x01, 0x03, 0x04, 0x00, 0x01}), EXCHANGE_TIMEOUT, "Connection timed out", 0},
        BadAnswer{"BadCrc", WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}, true), EXCHANGE_BAD_CRC, "Invalid CRC",
                  0},
        BadAnswer{"Exception", WithCrc({0x01, 0x83, 0x02}), EXCHANGE_EXCEPTION, "exception 2 (Illegal data address)",
                  0},
        BadAnswer{"OtherUnit", WithCrc({0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), EXCHANGE_BAD_ANSWER,
                  "answer from another unit", 0},
        BadAnswer{"ByteCountTooLarge", {0x01, 0x03, 0xFF}, EXCHANGE_BAD_ANSWER, "Invalid data", 0},
        // The bytes after a header no frame can have are dropped with it, not read as the next
        // request's answer.
        BadAnswer{"ByteCountTooLargeWithATail", {0x01, 0x03, 0xFF, 0xAA, 0xBB}, EXCHANGE_BAD_ANSWER, "Invalid data", 1},
        BadAnswer{"ExceptionWithATail", Then(WithCrc({0x01, 0x83, 0x02}), {0xAA, 0xBB}), EXCHANGE_EXCEPTION,
                  "exception 2 (Illegal data address)", 1},
        // Framed and CRC-checked, so it reaches the device, which refuses its byte count.
        BadAnswer{"WrongByteCount", WithCrc({0x01, 0x03, 0x02, 0x00, 0x01}), EXCHANGE_OK,
                  "answer does not match the request", 0}),
    [](const testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

// How a late answer comes: when, after the time-out, and in what pieces.
struct LateAnswer {
  const char* name;
  int timeout_ms;
  int byte_timeout_ms;
  int after_timeout_ms;  // how long after the time-out its first byte comes
  size_t chunk;          // bytes written at once
  int pause_ms;          // between two chunks
};

void PrintTo(const LateAnswer& c, std::ostream* os) { *os << c.name; }

class LinkLateAnswers : public LinkOnPty, public testing::WithParamInterface<LateAnswer> {};

// The slave answers after the request timed out: the link drains the line until it is quiet,
// so the next request gets its own answer, and the late one is counted as one stale frame,
// however its bytes come. The link tells how late it came.
TEST_P(LinkLateAnswers, AreDrainedAndCountedOnceNotTakenForTheNextRequests) {
  const LateAnswer& c = GetParam();
  port_.response_timeout_ms = c.timeout_ms;
  port_.byte_timeout_ms = c.byte_timeout_ms;
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::thread slave([&] {
    ReadRequest(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.timeout_ms + c.after_timeout_ms));
    WriteInChunks(RtuAnswer(1, std::vector<uint16_t>(48, 0x1111)), c.chunk, c.pause_ms);
    ReadRequest(8);
    WriteInChunks(RtuAnswer(1, std::vector<uint16_t>(48, 0x0304)), c.chunk, c.pause_ms);
  });
  const Outcome first = ExchangeOnce(link, Read(1, 10, 48));
  const int stale_first = link.TakeStale();
  const int late_ms = link.TakeLateMs();
  const Outcome second = ExchangeOnce(link, Read(1, 10, 48));
  slave.join();
  EXPECT_EQ(EXCHANGE_TIMEOUT, first.error);
  EXPECT_TRUE(first.pdu.empty());
  EXPECT_EQ(1, stale_first);
  EXPECT_GE(late_ms, c.timeout_ms + c.after_timeout_ms);
  EXPECT_EQ(EXCHANGE_OK, second.error) << link.LastFailure();
  EXPECT_EQ(ReadPdu(std::vector<uint16_t>(48, 0x0304)), second.pdu);
  EXPECT_EQ(0, link.TakeStale());
  EXPECT_EQ(-1, link.TakeLateMs());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkLateAnswers,
                         testing::Values(
                             // Inside the guard's byte time-out part.
                             LateAnswer{"AtOnce", 200, 1000, 200, 101, 0},
                             // A real line's pace: a byte at a time, about a character's time apart.
                             LateAnswer{"AtLinePace", 200, 1000, 200, 1, 1},
                             // A USB adapter's latency timer: chunks 16 ms apart, each longer than t3.5.
                             LateAnswer{"InUsbChunks", 200, 1000, 200, 32, 16},
                             // Later than t3.5 + byteTimeoutMs (54 ms) after the time-out, well inside the guard
                             // (454 ms): the guard's timeoutMs part holds it.
                             LateAnswer{"InTheGuardsTimeoutPart", 400, 50, 250, 101, 0},
                             LateAnswer{"InTheGuardsTimeoutPartAtLinePace", 400, 50, 250, 1, 1}),
                         [](const testing::TestParamInfo<LateAnswer>& info) { return std::string(info.param.name); });

// Noise on the line after a time-out is drained and counted like a late answer, but tells
// nothing of the meter: no delay is reported, and its answers are not listened after.
TEST_F(LinkOnPty, NoiseAfterATimeOutIsDrainedButTellsNothingOfTheMeter) {
  port_.response_timeout_ms = 200;
  port_.byte_timeout_ms = 100;
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::thread slave([&] {
    ReadRequest(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteInChunks({0xFF, 0x00, 0x55, 0xAA}, 4, 0);
  });
  const Outcome o = ExchangeOnce(link, Read(1, 10, 1));
  slave.join();
  EXPECT_EQ(EXCHANGE_TIMEOUT, o.error);
  EXPECT_EQ(1, link.TakeStale());
  EXPECT_EQ(-1, link.TakeLateMs());
}

// However a USB adapter cuts it up, an answer is read whole, and only it.
class LinkChunkedAnswers : public LinkOnPty, public testing::WithParamInterface<size_t> {};

TEST_P(LinkChunkedAnswers, AreReadWhole) {
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::vector<uint16_t> words(48);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(0x0101 * (i + 1));
  std::thread slave([&] {
    ReadRequest(8);
    WriteInChunks(RtuAnswer(1, words), GetParam(), 5);
    ReadRequest(8);
    WriteInChunks(WithCrc({0x01, 0x83, 0x02}), GetParam(), 5);
  });
  const Outcome read = ExchangeOnce(link, Read(1, 10, 48));
  const Outcome exception = ExchangeOnce(link, Read(1, 10, 48));
  slave.join();
  EXPECT_EQ(EXCHANGE_OK, read.error) << link.LastFailure();
  EXPECT_EQ(ReadPdu(words), read.pdu);
  EXPECT_EQ(EXCHANGE_EXCEPTION, exception.error) << link.LastFailure();
  EXPECT_EQ((std::vector<uint8_t>{0x83, 0x02}), exception.pdu);
  EXPECT_EQ(0, link.TakeStale());
  EXPECT_EQ(-1, link.TakeLateMs());
}

INSTANTIATE_TEST_SUITE_P(Chunks, LinkChunkedAnswers, testing::Values(1, 7, 32, 101),
                         [](const testing::TestParamInfo<size_t>& info) { return std::to_string(info.param); });

// A meter that has answered late has each later answer checked for a second one: the link
// hands an answer over once the line has stayed quiet for as long as that late answer took.
// A second answer in that time means the one taken may be an earlier request's: the exchange
// is suspect and neither reaches the device.
TEST_F(LinkOnPty, AfterALateAnswerAnAnswerFollowedByAnotherIsDroppedAsSuspect) {
  port_.response_timeout_ms = 200;
  port_.byte_timeout_ms = 100;
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::thread slave([&] {
    ReadRequest(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 100 ms after the time-out
    WriteInChunks(RtuAnswer(1, {0x1111}), 7, 0);
    ReadRequest(8);
    WriteInChunks(RtuAnswer(1, {0x2222}), 7, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteInChunks(RtuAnswer(1, {0x3333}), 7, 0);
    ReadRequest(8);
    WriteInChunks(RtuAnswer(1, {0x4444}), 7, 0);
  });
  const Outcome late = ExchangeOnce(link, Read(1, 10, 1));
  EXPECT_EQ(EXCHANGE_TIMEOUT, late.error);
  EXPECT_EQ(1, link.TakeStale());
  EXPECT_GE(link.TakeLateMs(), 300);

  const Outcome doubled = ExchangeOnce(link, Read(1, 10, 1));
  EXPECT_EQ(EXCHANGE_SUSPECT, doubled.error) << ExchangeErrorText(doubled.error);
  EXPECT_TRUE(doubled.pdu.empty());
  EXPECT_EQ(1, link.TakeStale());
  const int second_ms = link.TakeLateMs();
  EXPECT_GE(second_ms, 100);
  EXPECT_EQ("another answer came " + std::to_string(second_ms) + " ms after the request: both dropped",
            link.LastFailure());

  const Outcome single = ExchangeOnce(link, Read(1, 10, 1));
  slave.join();
  EXPECT_EQ(EXCHANGE_OK, single.error) << link.LastFailure();
  EXPECT_EQ(ReadPdu({0x4444}), single.pdu);
  EXPECT_EQ(0, link.TakeStale());
  EXPECT_EQ(-1, link.TakeLateMs());
}

// An answer that comes after its exchange has ended, drained or not, is waiting when the next
// request goes out: the unit is checked for a second answer from then on.
TEST_F(LinkOnPty, AnAnswerWaitingBeforeTheRequestMakesTheNextSecondAnswerSuspect) {
  port_.response_timeout_ms = 100;
  port_.byte_timeout_ms = 50;  // a guard of 154 ms
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::thread slave([&] {
    ReadRequest(8);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    WriteInChunks(RtuAnswer(1, {0x1111}), 7, 0);
  });
  const Outcome lost = ExchangeOnce(link, Read(1, 10, 1));
  slave.join();
  EXPECT_EQ(EXCHANGE_TIMEOUT, lost.error);
  EXPECT_EQ(0, link.TakeStale());
  EXPECT_EQ(-1, link.TakeLateMs());
  struct pollfd p = {slave_, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));

  std::thread again([&] {
    ReadRequest(8);
    WriteInChunks(RtuAnswer(1, {0x2222}), 7, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteInChunks(RtuAnswer(1, {0x3333}), 7, 0);
  });
  const Outcome doubled = ExchangeOnce(link, Read(1, 10, 1));
  again.join();
  EXPECT_EQ(EXCHANGE_SUSPECT, doubled.error) << ExchangeErrorText(doubled.error);
  EXPECT_EQ(2, link.TakeStale());  // the one waiting, and the second answer
  EXPECT_GE(link.TakeLateMs(), 50);
}

// A symlink to a serial device (a udev name, /dev/serial/by-id/...) and the device itself are
// one line; the name given stays the line's name.
TEST_F(LinkOnPty, ASymlinkAndItsTargetAreOneLine) {
  const TempDir dir("qlt507d-linktest");
  const std::string link_path = dir.Path("meter");
  ASSERT_EQ(0, symlink(path_.c_str(), link_path.c_str()));
  SerialPortConfig by_link = port_;
  by_link.device = link_path;
  EXPECT_EQ(LineSettings::Key(port_), LineSettings::Key(by_link));
  EXPECT_EQ(link_path, LineSettings::Name(by_link));
  LibmodbusLink link(by_link);
  EXPECT_EQ(link_path, link.Name());
  std::string error;
  EXPECT_TRUE(link.Open(error)) << error;
  unlink(link_path.c_str());
  // A path that leads nowhere is its own key.
  SerialPortConfig nowhere = port_;
  nowhere.device = link_path;
  EXPECT_EQ(link_path, LineSettings::Key(nowhere));
}

// Bytes already on the line when a request goes out (noise, an answer nobody waited for) are
// no answer to it.
TEST_F(LinkOnPty, BytesWaitingBeforeTheRequestAreDroppedAndCounted) {
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  const std::vector<uint8_t> stray = RtuAnswer(1, {0x5555, 0x6666});
  ASSERT_EQ(static_cast<ssize_t>(stray.size()), write(master_, stray.data(), stray.size()));
  // Until they have reached the link's side of the pty.
  struct pollfd p = {slave_, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  const Outcome o = Exchange(link, Read(1, 10, 2), 8, RtuAnswer(1, {0x0003, 0x0004}));
  EXPECT_EQ(EXCHANGE_OK, o.error);
  EXPECT_EQ(ReadPdu({0x0003, 0x0004}), o.pdu);
  EXPECT_EQ(1, link.TakeStale());
}

// An answer whose bytes keep coming just inside the byte time-out ends at the exchange's
// deadline, not when its last byte would have come.
TEST_F(LinkOnPty, ADribblingAnswerEndsAtTheDeadline) {
  port_.response_timeout_ms = 200;
  port_.byte_timeout_ms = 300;
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  const std::vector<uint8_t> answer = RtuAnswer(1, std::vector<uint16_t>(17, 0x0101));  // 39 bytes
  std::atomic<size_t> sent(0);
  std::atomic<bool> stop(false);
  std::thread slave([&] {
    ReadRequest(8);
    // One byte every 150 ms: the whole answer would take almost 6 s.
    while (!stop && sent < answer.size()) {
      if (write(master_, &answer[sent], 1) != 1) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  const Outcome o = ExchangeOnce(link, Read(1, 10, 17));
  const size_t sent_by_then = sent;
  stop = true;
  slave.join();
  EXPECT_EQ(EXCHANGE_TIMEOUT, o.error) << ExchangeErrorText(o.error);
  EXPECT_LT(sent_by_then, answer.size());
  EXPECT_EQ("answer not complete within " + std::to_string(LineSettings::DeadlineMs(port_)) + " ms",
            link.LastFailure());
  EXPECT_EQ(771, LineSettings::DeadlineMs(port_));  // 200 + 300 + 256 characters and t3.5 at 9600 8N1
}

// A second program cannot open a port that one holds: it is told who holds it, and the
// holder's close leaves the port as it found it.
TEST_F(LinkOnPty, APortHeldByAnotherProcessIsRefusedWithItsPid) {
  int ready[2], go[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    LibmodbusLink held(port_);
    std::string e;
    char c = held.Open(e) ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    held.Close();
    _exit(0);
  }
  // Whatever ends the test ends the holder too.
  struct Holder {
    pid_t pid;
    int fds[4];
    ~Holder() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      for (int fd : fds) close(fd);
    }
  } guard{holder, {ready[0], ready[1], go[0], go[1]}};
  char c = 0;
  struct pollfd p = {ready[0], POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 10000));
  ASSERT_EQ(1, read(ready[0], &c, 1));
  ASSERT_EQ('y', c);
  // An emulator (qemu-user on the cross build) may not pass the exclusive-mode ioctls on; the
  // lock is checked either way.
  int exclusive = 0;
  const bool excl_seen = ioctl(slave_, TIOCGEXCL, &exclusive) == 0;
  if (excl_seen) {
    EXPECT_EQ(1, exclusive);
  }

  LibmodbusLink second(port_);
  std::string error;
  EXPECT_FALSE(second.Open(error));
  EXPECT_EQ("port in use by pid " + std::to_string(holder), error);
  EXPECT_EQ(error, second.LastFailure());
  EXPECT_FALSE(second.IsOpen());

  ASSERT_EQ(1, write(go[1], &c, 1));
  int status = -1;
  ASSERT_EQ(holder, waitpid(holder, &status, 0));
  guard.pid = 0;
  EXPECT_EQ(0, status);
  if (excl_seen) {
    ASSERT_EQ(0, ioctl(slave_, TIOCGEXCL, &exclusive));
    EXPECT_EQ(0, exclusive);
  }
  EXPECT_TRUE(second.Open(error)) << error;
}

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

// A Modbus TCP server on 127.0.0.1 whose answers are scripted: for each request it receives,
// the frames a case gives, built from the request's own MBAP header.
class LinkOnTcp : public testing::Test {
 protected:
  LinkOnTcp() {
    listener_ = ListenOnLoopback(port_.tcp_port);
    port_.tcp_host = "127.0.0.1";
    port_.response_timeout_ms = 300;
    port_.byte_timeout_ms = 300;
  }
  ~LinkOnTcp() override {
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }

  void Accept() {
    struct pollfd p = {listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) == 1) peer_ = accept(listener_, nullptr, nullptr);
  }

  // Reads one 12-byte read request; empty if none came.
  std::vector<uint8_t> ReadRequest() {
    std::vector<uint8_t> bytes;
    while (bytes.size() < 12) {
      struct pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      uint8_t b[12];
      const ssize_t n = recv(peer_, b, 12 - bytes.size(), 0);
      if (n <= 0) break;
      bytes.insert(bytes.end(), b, b + n);
    }
    return bytes;
  }

  static std::vector<uint8_t> Frame(int transaction, int protocol, int unit, const std::vector<uint16_t>& words,
                                    int length = -1) {
    const std::vector<uint8_t> pdu = ReadPdu(words);
    if (length < 0) length = static_cast<int>(pdu.size()) + 1;
    std::vector<uint8_t> f{static_cast<uint8_t>(transaction >> 8),
                           static_cast<uint8_t>(transaction & 0xFF),
                           static_cast<uint8_t>(protocol >> 8),
                           static_cast<uint8_t>(protocol & 0xFF),
                           static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xFF),
                           static_cast<uint8_t>(unit)};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
  }

  int listener_ = -1;
  int peer_ = -1;
  SerialPortConfig port_;
};

struct TcpFrame {
  int transaction_offset;  // added to the request's transaction id
  int protocol;
  int unit;
  std::vector<uint16_t> words;
  int length;  // the MBAP length field, -1 for the frame's own
};

struct TcpAnswer {
  const char* name;
  std::vector<TcpFrame> frames;  // sent in order, at once
  ExchangeError error;
  std::vector<uint16_t> words;  // of the answer the device gets
  int stale;
  bool paced = false;  // a byte at a time, a millisecond apart
};

void PrintTo(const TcpAnswer& c, std::ostream* os) { *os << c.name; }

class LinkTcpAnswers : public LinkOnTcp, public testing::WithParamInterface<TcpAnswer> {};

TEST_P(LinkTcpAnswers, OnlyTheRequestsOwnAnswerReachesTheDevice) {
  const TcpAnswer& c = GetParam();
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  Accept();
  ASSERT_GE(peer_, 0);
  std::thread server([&] {
    const std::vector<uint8_t> request = ReadRequest();
    ASSERT_EQ(12u, request.size());
    // MBAP header: protocol id 0, length 6 (unit id and PDU), unit id; then the read of 2 at 10.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 6, 1, 3, 0, 10, 0, 2}),
              std::vector<uint8_t>(request.begin() + 2, request.end()));
    const int transaction = (request[0] << 8) | request[1];
    std::vector<uint8_t> bytes;
    for (const TcpFrame& f : c.frames) {
      const std::vector<uint8_t> frame =
          Frame(transaction + f.transaction_offset, f.protocol, f.unit, f.words, f.length);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    if (c.paced) {
      for (uint8_t b : bytes) {
        EXPECT_EQ(1, send(peer_, &b, 1, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } else {
      EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(peer_, bytes.data(), bytes.size(), 0));
    }
    // The connection stays in step: the next request is answered as asked.
    const std::vector<uint8_t> next = ReadRequest();
    ASSERT_EQ(12u, next.size());
    const std::vector<uint8_t> own = Frame((next[0] << 8) | next[1], 0, 1, {0x0A0A, 0x0B0B});
    EXPECT_EQ(static_cast<ssize_t>(own.size()), send(peer_, own.data(), own.size(), 0));
  });
  const Outcome o = ExchangeOnce(link, ReadOf(1, 10, 2));
  const int stale = link.TakeStale();
  const Outcome next = ExchangeOnce(link, ReadOf(1, 10, 2));
  server.join();
  EXPECT_EQ(c.error, o.error) << ExchangeErrorText(o.error);
  EXPECT_EQ(c.words.empty() ? std::vector<uint8_t>() : ReadPdu(c.words), o.pdu);
  EXPECT_EQ(c.stale, stale);
  EXPECT_EQ(EXCHANGE_OK, next.error);
  EXPECT_EQ(ReadPdu({0x0A0A, 0x0B0B}), next.pdu);
  EXPECT_EQ(0, link.TakeStale());
}

const std::vector<uint16_t> kOwn{0x0001, 0x0002};
const std::vector<uint16_t> kOther{0x7777, 0x8888};

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTcpAnswers,
    testing::Values(
        TcpAnswer{"Own", {{0, 0, 1, kOwn, -1}}, EXCHANGE_OK, kOwn, 0},
        // The answer to an earlier request that timed out, then this one's.
        TcpAnswer{"LateThenOwn", {{-1, 0, 1, kOther, -1}, {0, 0, 1, kOwn, -1}}, EXCHANGE_OK, kOwn, 1},
        TcpAnswer{"LateThenOwnPaced", {{-1, 0, 1, kOther, -1}, {0, 0, 1, kOwn, -1}}, EXCHANGE_OK, kOwn, 1, true},
        TcpAnswer{"LateAlone", {{-1, 0, 1, kOther, -1}}, EXCHANGE_TIMEOUT, {}, 1},
        TcpAnswer{"OtherProtocolThenOwn", {{0, 1, 1, kOther, -1}, {0, 0, 1, kOwn, -1}}, EXCHANGE_OK, kOwn, 1},
        // A gateway's answer from another meter behind it.
        TcpAnswer{"OtherUnitThenOwn", {{0, 0, 2, kOther, -1}, {0, 0, 1, kOwn, -1}}, EXCHANGE_OK, kOwn, 1},
        TcpAnswer{"OtherUnitAlone", {{0, 0, 2, kOther, -1}}, EXCHANGE_TIMEOUT, {}, 1},
        TcpAnswer{"ThreeStrangersThenOwn",
                  {{-2, 0, 1, kOther, -1}, {0, 3, 1, kOther, -1}, {0, 0, 9, kOther, -1}, {0, 0, 1, kOwn, -1}},
                  EXCHANGE_OK,
                  kOwn,
                  3},
        // A length no frame can have: what follows cannot be framed, and is dropped.
        TcpAnswer{"NoLength", {{0, 0, 1, kOther, 0}}, EXCHANGE_TIMEOUT, {}, 1},
        TcpAnswer{"TooLong", {{0, 0, 1, kOther, 300}}, EXCHANGE_TIMEOUT, {}, 1}),
    [](const testing::TestParamInfo<TcpAnswer>& info) { return std::string(info.param.name); });

// A peer that floods the connection, with bytes no frame has or with frames for other
// transactions, holds an exchange no longer than its deadline.
TEST_F(LinkOnTcp, AFloodEndsTheExchangeAtItsDeadline) {
  struct Flood {
    const char* name;
    std::vector<uint8_t> pattern;  // sent again and again
  };
  // Sent in large pieces, so that the connection always has more waiting.
  std::vector<uint8_t> strangers;
  for (int i = 0; i < 2000; ++i) strangers = Then(strangers, Frame(0xFFFF, 0, 1, {0x7777, 0x8888}));
  const std::vector<Flood> floods = {
      {"garbage", std::vector<uint8_t>(65536, 0xFF)},
      {"strangers", strangers},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    LibmodbusLink link(port_);
    std::string error;
    ASSERT_TRUE(link.Open(error)) << error;
    Accept();
    ASSERT_GE(peer_, 0);
    std::atomic<bool> stop(false);
    std::thread flooder([&] {
      // Bounded, whatever the link does: 10 s at most.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stop && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {peer_, POLLOUT, 0};
        if (poll(&p, 1, 50) == 1 && send(peer_, flood.pattern.data(), flood.pattern.size(), MSG_NOSIGNAL) < 0) break;
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = ExchangeOnce(link, ReadOf(1, 10, 2));
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    flooder.join();
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(EXCHANGE_TIMEOUT, o.error) << ExchangeErrorText(o.error);
    EXPECT_EQ("answer not complete within " + std::to_string(LineSettings::DeadlineMs(port_)) + " ms",
              link.LastFailure());
    EXPECT_GE(link.TakeStale(), 1);
    // The deadline is 600 ms; the slack is for a loaded machine, far below the flood's 10 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              LineSettings::DeadlineMs(port_) + 2000);
  }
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
  EXPECT_EQ("/dev/ttyUSB0", LineSettings::Key(a));
  EXPECT_EQ("9600 8N1", LineSettings::Format(a));
  EXPECT_EQ("", LineSettings::Disagreement(a, a));
  EXPECT_EQ("", LineSettings::Unsupported(a));

  SerialPortConfig b = a;
  b.unit_id = 2;
  EXPECT_EQ("", LineSettings::Disagreement(a, b));  // units may differ on one line
  b.parity = PARITY_EVEN;
  EXPECT_EQ("line format 9600 8E1 where the line has 9600 8N1", LineSettings::Disagreement(a, b));
  b = a;
  b.response_timeout_ms = 800;
  EXPECT_EQ("timeoutMs 800 where the line has 500", LineSettings::Disagreement(a, b));
  b = a;
  b.baud = 9601;
  EXPECT_EQ("line speed 9601 is not one a serial port can set", LineSettings::Unsupported(b));

  SerialPortConfig tcp;
  tcp.tcp_host = "192.0.2.7";
  tcp.tcp_port = 1502;
  EXPECT_EQ("192.0.2.7:1502", LineSettings::Key(tcp));
  EXPECT_EQ("Modbus TCP", LineSettings::Format(tcp));
  EXPECT_EQ("", LineSettings::Unsupported(tcp));
  EXPECT_NE("", LineSettings::Unsupported(SerialPortConfig()));
}

}  // namespace
