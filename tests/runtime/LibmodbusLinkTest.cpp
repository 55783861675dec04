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
        BadAnswer{"BadCrc", WithCrc({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}, true), EXCHANGE_BAD_CRC, "Invalid CRC"},
        BadAnswer{"Exception", WithCrc({0x01, 0x83, 0x02}), EXCHANGE_EXCEPTION, "exception 2 (Illegal data address)"},
        // libmodbus drops a frame from another unit and reports a length of 0.
        BadAnswer{"OtherUnit", WithCrc({0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02}), EXCHANGE_BAD_ANSWER,
                  "answer from another unit"},
        BadAnswer{"ByteCountTooLarge", {0x01, 0x03, 0xFF}, EXCHANGE_BAD_ANSWER, "Invalid data"},
        // Framed and CRC-checked, so it reaches the device, which refuses its byte count.
        BadAnswer{"WrongByteCount", WithCrc({0x01, 0x03, 0x02, 0x00, 0x01}), EXCHANGE_OK,
                  "answer does not match the request"}),
    [](const testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

// The slave answers after the request timed out: the link drains the line until it is quiet,
// so the next request gets its own answer, and the late one is counted as stale.
TEST_F(LinkOnPty, ALateAnswerIsDrainedAndCountedNotTakenForTheNextRequests) {
  port_.response_timeout_ms = 200;
  LibmodbusLink link(port_);
  std::string error;
  ASSERT_TRUE(link.Open(error)) << error;
  std::thread slave([&] {
    ReadRequest(8);
    // Late by 200 ms, well inside the guard time (t3.5 + byte time-out + response time-out).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::vector<uint8_t> late = RtuAnswer(1, {0x1111, 0x2222});
    EXPECT_EQ(static_cast<ssize_t>(late.size()), write(master_, late.data(), late.size()));
    ReadRequest(8);
    const std::vector<uint8_t> own = RtuAnswer(1, {0x0003, 0x0004});
    EXPECT_EQ(static_cast<ssize_t>(own.size()), write(master_, own.data(), own.size()));
  });
  const Outcome first = ExchangeOnce(link, Read(1, 10, 2));
  const int stale_first = link.TakeStale();
  const Outcome second = ExchangeOnce(link, Read(1, 10, 2));
  slave.join();
  EXPECT_EQ(EXCHANGE_TIMEOUT, first.error);
  EXPECT_TRUE(first.pdu.empty());
  EXPECT_EQ(1, stale_first);
  EXPECT_EQ(EXCHANGE_OK, second.error);
  EXPECT_EQ(ReadPdu({0x0003, 0x0004}), second.pdu);
  EXPECT_EQ(0, link.TakeStale());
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
  if (excl_seen) EXPECT_EQ(1, exclusive);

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
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at;
    std::memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("no listening socket on 127.0.0.1");
    port_.tcp_host = "127.0.0.1";
    port_.tcp_port = ntohs(at.sin_port);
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
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), send(peer_, bytes.data(), bytes.size(), 0));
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
