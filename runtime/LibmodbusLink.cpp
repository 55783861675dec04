#include "LibmodbusLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <modbus/modbus.h>

#include "LineSettings.h"
#include "PortLock.h"

namespace {

// Errors after which the descriptor is of no further use: the device went away (USB adapter
// unplugged, pseudo-terminal's other end closed) or the TCP peer hung up.
bool LineGone(int error) {
  switch (error) {
    case EIO:
    case EBADF:
    case ENXIO:
    case ENODEV:
    case ENOENT:
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
      return true;
    default:
      return false;
  }
}

void SetTimeout(modbus_t* ctx, int ms, int (*set)(modbus_t*, uint32_t, uint32_t)) {
  set(ctx, static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000u);
}

void PutWord(std::vector<uint8_t>& out, int word) {
  out.push_back(static_cast<uint8_t>((word >> 8) & 0xFF));
  out.push_back(static_cast<uint8_t>(word & 0xFF));
}

// Unit id and PDU; libmodbus adds the CRC (RTU) or the MBAP header (TCP).
std::vector<uint8_t> RawRequest(const ModbusRequest& r) {
  std::vector<uint8_t> raw;
  raw.push_back(static_cast<uint8_t>(r.unit));
  raw.push_back(static_cast<uint8_t>(r.function));
  PutWord(raw, r.address);
  switch (r.function) {
    case 6:
      PutWord(raw, r.values.empty() ? 0 : r.values[0]);
      break;
    case 16:
      PutWord(raw, r.count);
      raw.push_back(static_cast<uint8_t>(2 * r.count));
      for (int i = 0; i < r.count && i < static_cast<int>(r.values.size()); ++i) PutWord(raw, r.values[i]);
      break;
    default:
      PutWord(raw, r.count);
      break;
  }
  return raw;
}

int Word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

uint16_t Crc16(const uint8_t* bytes, int length) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

bool CrcMatches(const uint8_t* frame, int length) {
  const uint16_t crc = Crc16(frame, length - 2);
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

int64_t NowUs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void SleepUntil(int64_t until_us) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(until_us / 1000000);
  t.tv_nsec = static_cast<long>(until_us % 1000000) * 1000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

const int kEndOfLine = -2;
const int64_t kUs = 1000;  // microseconds a millisecond

// Waits until `until_us` for bytes on `fd`: 1 when some are there, 0 when none came in time
// (at once once the time has passed, however much keeps coming), -1 (errno set) on failure.
int WaitReadable(int fd, int64_t until_us) {
  for (;;) {
    const int64_t wait_us = until_us - NowUs();
    if (wait_us <= 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>((wait_us + 999) / 1000));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready > 0) return 1;
  }
}

// Reads what has come, at most `room` bytes, without waiting: how many, 0 if nothing has,
// -1 (errno set) if the line failed, kEndOfLine if it hung up. A serial line in raw mode reads
// 0 bytes both when nothing has come and once it has hung up: `ready` (a wait has just said
// that something is there) tells them apart.
int ReadWaiting(int fd, uint8_t* into, int room, bool socket, bool ready) {
  for (;;) {
    const ssize_t n =
        socket ? recv(fd, into, static_cast<size_t>(room), MSG_DONTWAIT) : read(fd, into, static_cast<size_t>(room));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return socket || ready ? kEndOfLine : 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// How long an RTU frame is, from what of it has come (`have` bytes): the length known so far,
// or -1 for a function code whose answer has no known length.
int RtuFrameLength(const uint8_t* adu, int have) {
  if (have < 2) return 2;
  const int function = adu[1];
  if (function & 0x80) return 5;
  switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
      return have < 3 ? 3 : 5 + adu[2];
    case 5:
    case 6:
    case 15:
    case 16:
      return 8;
    default:
      return -1;
  }
}

// The length of the answer a request asks for, when it is not an exception.
int ExpectedRtuLength(const ModbusRequest& request) { return request.function == 3 ? 5 + 2 * request.count : 8; }

// The frames in what was drained off an RTU line, `starts` being where each burst of it
// began: each whole frame with a good CRC counts one, and bytes that are no frame count one
// for the rest of their burst. A frame may span bursts: a USB adapter delivers in chunks.
// `cut`: more came than was kept, which counts one more. `unit` receives the unit id of the
// first whole frame, -1 if there is none.
int CountFrames(const uint8_t* bytes, int length, const int* starts, int bursts, bool cut, int* unit) {
  int frames = cut ? 1 : 0;
  int at = 0;
  *unit = -1;
  while (at < length) {
    const int need = RtuFrameLength(bytes + at, length - at);
    ++frames;
    if (need >= 4 && need <= length - at && need <= MODBUS_RTU_MAX_ADU_LENGTH && CrcMatches(bytes + at, need)) {
      if (*unit < 0) *unit = bytes[at];
      at += need;
      continue;
    }
    int next = length;
    for (int i = 0; i < bursts; ++i)
      if (starts[i] > at) {
        next = starts[i];
        break;
      }
    at = next;
  }
  return frames;
}

std::string ExceptionText(int code) {
  std::string text = "exception " + std::to_string(code);
  if (code >= 1 && code <= EMBXGTAR - MODBUS_ENOBASE)
    text += std::string(" (") + modbus_strerror(MODBUS_ENOBASE + code) + ")";
  return text;
}

}  // namespace

LibmodbusLink::LibmodbusLink(const SerialPortConfig& line) : line_(line) {}

LibmodbusLink::~LibmodbusLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

std::string LibmodbusLink::Name() const { return LineSettings::Name(line_); }

bool LibmodbusLink::Open(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ctx_ != nullptr) return true;
  error = LineSettings::Unsupported(line_);
  if (error.empty() && !line_.device.empty()) {
    // Refused before libmodbus sets (and on close restores) the line under its holder.
    const pid_t holder = PortLock::Holder(line_.device);
    if (holder > 0) error = PortLock::InUse(holder);
  }
  if (!error.empty()) {
    last_failure_ = error;
    return false;
  }
  modbus_t* ctx = line_.device.empty()
                      ? modbus_new_tcp_pi(line_.tcp_host.c_str(), std::to_string(line_.tcp_port).c_str())
                      : modbus_new_rtu(line_.device.c_str(), line_.baud, LineSettings::ParityLetter(line_.parity),
                                       line_.data_bits, line_.stop_bits);
  if (ctx == nullptr) {
    error = modbus_strerror(errno);
    last_failure_ = error;
    return false;
  }
  // RS-485 mode stays off: USB adapters switch direction themselves, and a pseudo-terminal
  // refuses the ioctl.
  SetTimeout(ctx, line_.response_timeout_ms, modbus_set_response_timeout);
  SetTimeout(ctx, line_.byte_timeout_ms, modbus_set_byte_timeout);
  if (modbus_connect(ctx) != 0) {
    error = modbus_strerror(errno);
    last_failure_ = error;
    modbus_free(ctx);
    return false;
  }
  const int fd = modbus_get_socket(ctx);
  if (!line_.device.empty()) {
    if (!PortLock::Take(fd, error)) {
      last_failure_ = error;
      modbus_close(ctx);
      modbus_free(ctx);
      return false;
    }
    // Reads after a frame's line time take what has come and never wait.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ctx_ = ctx;
  fd_ = fd;
  tcp_have_ = 0;
  stale_ = 0;
  return true;
}

void LibmodbusLink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void LibmodbusLink::CloseLocked() {
  if (ctx_ == nullptr) return;
  if (!line_.device.empty()) PortLock::Release(fd_);
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  fd_ = -1;
}

bool LibmodbusLink::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ctx_ != nullptr;
}

std::string LibmodbusLink::LastFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_failure_;
}

int LibmodbusLink::TakeStale() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int stale = stale_;
  stale_ = 0;
  return stale;
}

int LibmodbusLink::TakeLateMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int late = late_ms_;
  late_ms_ = -1;
  return late;
}

void LibmodbusLink::Exchange(const ModbusRequest& request, Done done) {
  std::vector<uint8_t> pdu;
  ExchangeError error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = Transact(request, pdu);
  }
  // The device's handling runs outside the lock: it may start the next exchange itself.
  done(error, pdu.empty() ? nullptr : pdu.data(), static_cast<int>(pdu.size()));
}

ExchangeError LibmodbusLink::Transact(const ModbusRequest& request, std::vector<uint8_t>& pdu) {
  late_ms_ = -1;
  if (ctx_ == nullptr) {
    last_failure_ = "not open";
    return EXCHANGE_LINK_DOWN;
  }
  ExchangeError error;
  int64_t sent_us = 0;
  if (line_.device.empty()) {
    // Whatever is still on the connection is read as frames and refused by its transaction id.
    error = SendTcp(request);
    if (error != EXCHANGE_OK) return error;
    sent_us = NowUs();
    error = ReceiveTcp(request, sent_us, pdu);
  } else {
    // Bytes on the line before the request goes out cannot be its answer: an answer that came
    // after its exchange ended. The rest of their burst goes with them.
    uint8_t head[MODBUS_RTU_MAX_ADU_LENGTH];
    const int waiting = ReadWaiting(fd_, head, sizeof head, false, false);
    if (waiting > 0) {
      const int64_t now = NowUs();
      int unit = -1;
      stale_ += Drain(head, waiting, kUs * LineSettings::SilenceMs(line_), now + kUs * LineSettings::GuardMs(line_),
                      nullptr, &unit);
      // An answer of the last exchange's unit that came after that exchange had ended: how late
      // cannot be told, only that it was no later than now. Its answers are checked for a
      // second one from now on.
      if (unit >= 0 && unit == last_unit_) {
        int64_t& late = late_us_[unit];
        late = std::max(late, now - last_sent_us_);
      }
    }
    modbus_set_slave(ctx_, request.unit);
    const std::vector<uint8_t> raw = RawRequest(request);
    if (modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) < 0) {
      Lose("lost on sending", errno);
      return EXCHANGE_LINK_DOWN;
    }
    sent_us = NowUs();
    last_unit_ = request.unit;
    last_sent_us_ = sent_us;
    error = ReceiveRtu(request, sent_us, pdu);
    if (error == EXCHANGE_TIMEOUT && ctx_ != nullptr) {
      // Nothing in an RTU frame tells a late answer from the next request's: only silence does.
      int64_t first_us = -1;
      const int64_t now = NowUs();
      const int64_t guard_us = kUs * LineSettings::GuardMs(line_);
      int unit = -1;
      stale_ += Drain(nullptr, 0, guard_us, now + 4 * guard_us, &first_us, &unit);
      if (unit == request.unit) {
        int64_t& late = late_us_[request.unit];
        late = std::max(late, first_us - sent_us);
        late_ms_ = static_cast<int>((first_us - sent_us) / 1000);
      }
    } else if (error == EXCHANGE_OK && late_us_.count(request.unit) != 0) {
      Listen(request, sent_us, error);
    }
  }
  if (error == EXCHANGE_SUSPECT) pdu.clear();
  // The device's side checks the answer against the request; this is the text it reports.
  if (error == EXCHANGE_OK && CheckAnswer(request.function, request.address, request.count, pdu.data(),
                                          static_cast<int>(pdu.size())) != EXCHANGE_OK)
    last_failure_ = "answer does not match the request";
  return error;
}

ExchangeError LibmodbusLink::SendTcp(const ModbusRequest& request) {
  const std::vector<uint8_t> raw = RawRequest(request);
  transaction_ = static_cast<uint16_t>(transaction_ + 1);
  std::vector<uint8_t> adu;
  PutWord(adu, transaction_);
  PutWord(adu, 0);
  PutWord(adu, static_cast<int>(raw.size()));
  adu.insert(adu.end(), raw.begin(), raw.end());
  size_t off = 0;
  while (off < adu.size()) {
    const ssize_t n = send(fd_, adu.data() + off, adu.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Lose("lost on sending", errno);
      return EXCHANGE_LINK_DOWN;
    }
    off += static_cast<size_t>(n);
  }
  return EXCHANGE_OK;
}

ExchangeError LibmodbusLink::ReceiveRtu(const ModbusRequest& request, int64_t sent_us, std::vector<uint8_t>& pdu) {
  const int64_t deadline = sent_us + kUs * LineSettings::DeadlineMs(line_);
  const int64_t char_us = LineSettings::CharacterUs(line_);
  const int expected = std::min(ExpectedRtuLength(request), MODBUS_RTU_MAX_ADU_LENGTH);
  uint8_t adu[MODBUS_RTU_MAX_ADU_LENGTH];
  int have = 0;
  int64_t last_us = sent_us;  // when bytes last came
  for (;;) {
    const int need = RtuFrameLength(adu, have);
    if (need < 0 || need > MODBUS_RTU_MAX_ADU_LENGTH)
      return Broken(EXCHANGE_BAD_ANSWER, modbus_strerror(EMBBADDATA), adu + std::min(have, 3),
                    have - std::min(have, 3));
    if (have >= need) {
      if (!CrcMatches(adu, need)) return Broken(EXCHANGE_BAD_CRC, modbus_strerror(EMBBADCRC), adu + need, have - need);
      if (adu[0] != request.unit)
        return Broken(EXCHANGE_BAD_ANSWER, "answer from another unit", adu + need, have - need);
      // Bytes that came with the answer are no part of it.
      if (have > need)
        stale_ += Drain(adu + need, have - need, kUs * LineSettings::SilenceMs(line_), deadline, nullptr, nullptr);
      return Answer(request, adu, 1, need - 2, pdu);
    }
    // Until the header shows otherwise, the answer is as long as its request's answer is.
    const int want = have < 3 ? std::max(need, expected) : need;
    if (NowUs() >= deadline) return TimedOut(true);
    int n = 0;
    if (have > 0) {
      // The bytes still to come take their line time; the header (unit, function, byte count)
      // first, so that a short or exception answer ends as soon as it is whole.
      const int step = (have < 3 ? std::min(3, want) : want) - have;
      SleepUntil(std::min(last_us + step * char_us + char_us / 2, deadline));
      n = ReadWaiting(fd_, adu + have, want - have, false, false);
    }
    if (n == 0) {
      // Nothing yet (a USB adapter delivers in chunks, a slave may pause): wait for the next
      // byte, the first within the response time-out, any other within the byte time-out.
      const int64_t until =
          have == 0 ? sent_us + kUs * line_.response_timeout_ms : last_us + kUs * line_.byte_timeout_ms;
      const int ready = WaitReadable(fd_, std::min(until, deadline));
      if (ready < 0) return ReadFailed(-1);
      if (ready == 0) return TimedOut(until > deadline);
      n = ReadWaiting(fd_, adu + have, want - have, false, true);
    }
    if (n < 0) return ReadFailed(n);
    have += n;
    if (n > 0) last_us = NowUs();
  }
}

// A frame that is no answer: `tail` is what came with it; the rest of its burst is dropped and
// counted with the tail.
ExchangeError LibmodbusLink::Broken(ExchangeError error, const char* why, const uint8_t* tail, int tail_length) {
  last_failure_ = why;
  const int64_t now = NowUs();
  stale_ += Drain(tail, tail_length, kUs * LineSettings::SilenceMs(line_), now + kUs * LineSettings::GuardMs(line_),
                  nullptr, nullptr);
  return error;
}

ExchangeError LibmodbusLink::ReceiveTcp(const ModbusRequest& request, int64_t sent_us, std::vector<uint8_t>& pdu) {
  const int64_t deadline = sent_us + kUs * LineSettings::DeadlineMs(line_);
  const int64_t byte_us = kUs * line_.byte_timeout_ms;
  int64_t until = sent_us + kUs * line_.response_timeout_ms;  // for the answer's first byte
  int64_t last_us = sent_us;
  for (;;) {
    // Frame what has come: the MBAP header, then as many bytes as its length says.
    while (tcp_have_ >= 7) {
      const int length = Word(tcp_in_ + 4);  // unit id and PDU
      if (length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
        // Nothing after a length no frame has can be framed: what comes until the connection is
        // quiet goes with it.
        ++stale_;
        tcp_have_ = 0;
        DropTcp(deadline);
        until = std::max(until, NowUs() + byte_us);
        break;
      }
      const int size = 6 + length;
      if (tcp_have_ < size) break;
      // A frame for another transaction, protocol or unit is no answer to this request; the
      // answer may still follow it.
      const bool own = Word(tcp_in_) == transaction_ && Word(tcp_in_ + 2) == 0 && tcp_in_[6] == request.unit;
      ExchangeError error = EXCHANGE_OK;
      if (own) error = Answer(request, tcp_in_, 7, size, pdu);
      tcp_have_ -= size;
      std::memmove(tcp_in_, tcp_in_ + size, static_cast<size_t>(tcp_have_));
      if (own) return error;
      ++stale_;
      until = std::max(until, NowUs() + byte_us);
    }
    if (NowUs() >= deadline) return TimedOut(true);
    const int64_t wait = tcp_have_ > 0 ? last_us + byte_us : until;
    const int ready = WaitReadable(fd_, std::min(wait, deadline));
    if (ready < 0) return ReadFailed(-1);
    if (ready == 0) {
      // The rest of a frame cut short would be read as the start of the next one.
      if (tcp_have_ > 0) {
        ++stale_;
        tcp_have_ = 0;
        DropTcp(deadline);
      }
      return TimedOut(wait > deadline);
    }
    const int n = ReadWaiting(fd_, tcp_in_ + tcp_have_, static_cast<int>(sizeof tcp_in_) - tcp_have_, true, true);
    if (n < 0) return ReadFailed(n);
    tcp_have_ += n;
    if (n > 0) last_us = NowUs();
  }
}

// The PDU of a framed answer for this unit: `header` bytes before it, `length` bytes in all.
ExchangeError LibmodbusLink::Answer(const ModbusRequest& request, const uint8_t* adu, int header, int length,
                                    std::vector<uint8_t>& pdu) {
  if (length < header + 2) {
    last_failure_ = "answer of " + std::to_string(length) + " bytes is too short";
    return EXCHANGE_BAD_ANSWER;
  }
  pdu.assign(adu + header, adu + length);
  if (pdu[0] == (request.function | 0x80)) {
    last_failure_ = ExceptionText(pdu[1]);
    return pdu.size() == 2 ? EXCHANGE_EXCEPTION : EXCHANGE_BAD_ANSWER;
  }
  return EXCHANGE_OK;
}

ExchangeError LibmodbusLink::ReadFailed(int result) {
  const int e = result == kEndOfLine ? (line_.device.empty() ? ECONNRESET : EIO) : errno;
  if (LineGone(e)) {
    Lose("lost", e);
    return EXCHANGE_LINK_DOWN;
  }
  last_failure_ = modbus_strerror(e);
  return EXCHANGE_BAD_ANSWER;
}

ExchangeError LibmodbusLink::TimedOut(bool at_deadline) {
  last_failure_ = at_deadline ? "answer not complete within " + std::to_string(LineSettings::DeadlineMs(line_)) + " ms"
                              : std::string(modbus_strerror(ETIMEDOUT));
  return EXCHANGE_TIMEOUT;
}

// Reads the line until it has been silent for `quiet_us`, but for no longer than until
// `limit_us`; `head` is what of a first burst has been read already. A burst ends at a t3.5
// silence, seen as a wait that timed out (a read that comes late only finds more bytes). The
// frames the bytes carried (CountFrames); `first_us`, if given, receives when the first byte
// was seen, -1 if none came; `unit`, if given, the unit id of the first whole frame, -1 if
// none was (noise tells nothing of a meter).
int LibmodbusLink::Drain(const uint8_t* head, int head_length, int64_t quiet_us, int64_t limit_us, int64_t* first_us,
                         int* unit) {
  const int64_t gap_us = kUs * LineSettings::SilenceMs(line_);
  uint8_t bytes[4 * MODBUS_RTU_MAX_ADU_LENGTH];
  int starts[32];
  int bursts = 0;
  int kept = std::min(head_length, static_cast<int>(sizeof bytes));
  if (kept > 0) {
    std::memcpy(bytes, head, static_cast<size_t>(kept));
    starts[bursts++] = 0;
  }
  bool cut = head_length > kept;
  bool in_burst = head_length > 0;
  int64_t last = NowUs();
  if (first_us != nullptr) *first_us = in_burst ? last : -1;
  for (;;) {
    const int ready = WaitReadable(fd_, std::min(last + (in_burst ? gap_us : std::max(quiet_us, gap_us)), limit_us));
    int n = 0;
    if (ready > 0) {
      if (!in_burst && bursts < static_cast<int>(sizeof starts / sizeof starts[0])) starts[bursts++] = kept;
      uint8_t spill[256];
      const bool room = kept < static_cast<int>(sizeof bytes);
      n = room ? ReadWaiting(fd_, bytes + kept, static_cast<int>(sizeof bytes) - kept, false, true)
               : ReadWaiting(fd_, spill, sizeof spill, false, true);
      if (n > 0) {
        if (room)
          kept += n;
        else
          cut = true;
        in_burst = true;
        last = NowUs();
        if (first_us != nullptr && *first_us < 0) *first_us = last;
        continue;
      }
      if (n == 0) continue;
    }
    // A line that went away shows at the next send or read.
    if (!in_burst || n < 0 || NowUs() >= limit_us) break;
    in_burst = false;
  }
  int first_unit = -1;
  const int frames = CountFrames(bytes, kept, starts, bursts, cut, &first_unit);
  if (unit != nullptr) *unit = first_unit;
  return frames;
}

// Drops what comes on a TCP connection until it has been quiet for the byte time-out, but no
// later than `limit_us`.
void LibmodbusLink::DropTcp(int64_t limit_us) {
  uint8_t buffer[512];
  int64_t last = NowUs();
  while (WaitReadable(fd_, std::min(last + kUs * line_.byte_timeout_ms, limit_us)) > 0) {
    if (ReadWaiting(fd_, buffer, sizeof buffer, true, true) <= 0) return;
    last = NowUs();
  }
}

// For a unit whose answers have come late: an answer is handed over only once the line has
// been quiet for as long as its latest answer took. A second answer in that time means that
// the one taken may be an earlier request's: both are dropped.
void LibmodbusLink::Listen(const ModbusRequest& request, int64_t sent_us, ExchangeError& error) {
  const int64_t now = NowUs();
  const int64_t guard_us = kUs * LineSettings::GuardMs(line_);
  const int64_t frame_us = ExpectedRtuLength(request) * static_cast<int64_t>(LineSettings::CharacterUs(line_));
  int64_t& late = late_us_[request.unit];
  const int64_t quiet_us = std::min(sent_us + late + frame_us - now, 4 * guard_us);
  int64_t first_us = -1;
  int unit = -1;
  stale_ += Drain(nullptr, 0, quiet_us, now + 4 * guard_us, &first_us, &unit);
  if (unit != request.unit) return;
  late = std::max(late, first_us - sent_us);
  late_ms_ = static_cast<int>((first_us - sent_us) / 1000);
  last_failure_ = "another answer came " + std::to_string(late_ms_) + " ms after the request: both dropped";
  error = EXCHANGE_SUSPECT;
}

void LibmodbusLink::Lose(const char* what, int error) {
  last_failure_ = std::string(what) + " (" + modbus_strerror(error) + ")";
  // The descriptor is dead; the device's next OpenPort opens the line afresh.
  CloseLocked();
}
