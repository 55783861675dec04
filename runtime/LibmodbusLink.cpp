#include "LibmodbusLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const int kEndOfLine = -2;

// Waits until `until` (steady ms) for bytes on `fd` and reads at most `room` of them: how many
// came, 0 if none came in time, -1 (errno set) if the line failed, kEndOfLine if it hung up.
int ReadUntil(int fd, uint8_t* into, int room, int64_t until) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    const int64_t wait = until - NowMs();
    const int ready = poll(&p, 1, wait > 0 ? static_cast<int>(wait) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const ssize_t n = read(fd, into, static_cast<size_t>(room));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return kEndOfLine;
    if (errno == EAGAIN || errno == EINTR) continue;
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

std::string LibmodbusLink::Name() const { return LineSettings::Key(line_); }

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
  if (!line_.device.empty() && !PortLock::Take(modbus_get_socket(ctx), error)) {
    last_failure_ = error;
    modbus_close(ctx);
    modbus_free(ctx);
    return false;
  }
  ctx_ = ctx;
  stale_ = 0;
  return true;
}

void LibmodbusLink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void LibmodbusLink::CloseLocked() {
  if (ctx_ == nullptr) return;
  if (!line_.device.empty()) PortLock::Release(modbus_get_socket(ctx_));
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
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
  if (ctx_ == nullptr) {
    last_failure_ = "not open";
    return EXCHANGE_LINK_DOWN;
  }
  const bool tcp = line_.device.empty();
  const int fd = modbus_get_socket(ctx_);
  std::vector<uint8_t> raw = RawRequest(request);
  int64_t sent_ms = 0;
  ExchangeError error;
  if (tcp) {
    // Whatever is still on the connection is read as frames and refused by its transaction id.
    transaction_ = static_cast<uint16_t>(transaction_ + 1);
    std::vector<uint8_t> adu;
    PutWord(adu, transaction_);
    PutWord(adu, 0);
    PutWord(adu, static_cast<int>(raw.size()));
    adu.insert(adu.end(), raw.begin(), raw.end());
    size_t off = 0;
    while (off < adu.size()) {
      const ssize_t n = send(fd, adu.data() + off, adu.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Lose("lost on sending", errno);
        return EXCHANGE_LINK_DOWN;
      }
      off += static_cast<size_t>(n);
    }
    sent_ms = NowMs();
    error = ReceiveTcp(request, transaction_, sent_ms, pdu);
  } else {
    // Bytes on the line before the request goes out cannot be its answer.
    if (DropWaiting() > 0) ++stale_;
    modbus_set_slave(ctx_, request.unit);
    if (modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) < 0) {
      Lose("lost on sending", errno);
      return EXCHANGE_LINK_DOWN;
    }
    sent_ms = NowMs();
    error = ReceiveRtu(request, sent_ms, pdu);
    // Nothing in an RTU frame tells a late answer from the next request's: only silence does.
    if (error == EXCHANGE_TIMEOUT && ctx_ != nullptr) stale_ += Drain();
    // After a broken frame, drop what followed it at once.
    if (error != EXCHANGE_OK && error != EXCHANGE_TIMEOUT && ctx_ != nullptr) modbus_flush(ctx_);
  }
  // The device's side checks the answer against the request; this is the text it reports.
  if (error == EXCHANGE_OK && CheckAnswer(request.function, request.address, request.count, pdu.data(),
                                          static_cast<int>(pdu.size())) != EXCHANGE_OK)
    last_failure_ = "answer does not match the request";
  return error;
}

ExchangeError LibmodbusLink::ReceiveRtu(const ModbusRequest& request, int64_t sent_ms, std::vector<uint8_t>& pdu) {
  const int fd = modbus_get_socket(ctx_);
  const int64_t deadline = sent_ms + LineSettings::DeadlineMs(line_);
  uint8_t adu[MODBUS_RTU_MAX_ADU_LENGTH];
  int have = 0;
  int64_t until = sent_ms + line_.response_timeout_ms;
  for (int need = RtuFrameLength(adu, have); have < need; need = RtuFrameLength(adu, have)) {
    if (need > MODBUS_RTU_MAX_ADU_LENGTH) need = -1;
    if (need < 0) {
      last_failure_ = modbus_strerror(EMBBADDATA);
      return EXCHANGE_BAD_ANSWER;
    }
    const int n = ReadUntil(fd, adu + have, need - have, std::min(until, deadline));
    if (n < 0) return ReadFailed(n);
    if (n == 0) return TimedOut(until, deadline);
    have += n;
    until = NowMs() + line_.byte_timeout_ms;
  }
  const uint16_t crc = Crc16(adu, have - 2);
  if (adu[have - 2] != (crc & 0xFF) || adu[have - 1] != (crc >> 8)) {
    last_failure_ = modbus_strerror(EMBBADCRC);
    return EXCHANGE_BAD_CRC;
  }
  if (adu[0] != request.unit) {
    last_failure_ = "answer from another unit";
    return EXCHANGE_BAD_ANSWER;
  }
  return Answer(request, adu, 1, have - 2, pdu);
}

ExchangeError LibmodbusLink::ReceiveTcp(const ModbusRequest& request, uint16_t transaction, int64_t sent_ms,
                                        std::vector<uint8_t>& pdu) {
  const int fd = modbus_get_socket(ctx_);
  const int64_t deadline = sent_ms + LineSettings::DeadlineMs(line_);
  int64_t first = sent_ms + line_.response_timeout_ms;
  for (;;) {
    uint8_t adu[MODBUS_TCP_MAX_ADU_LENGTH];
    int have = 0;
    int need = 7;
    int64_t until = first;
    bool framed = true;
    while (have < need) {
      const int n = ReadUntil(fd, adu + have, need - have, std::min(until, deadline));
      if (n < 0) return ReadFailed(n);
      if (n == 0) {
        // The rest of a frame cut short would be read as the start of the next one.
        if (have > 0) DropWaiting();
        return TimedOut(until, deadline);
      }
      have += n;
      until = NowMs() + line_.byte_timeout_ms;
      if (have == 7 && need == 7) {
        const int length = Word(adu + 4);  // unit id and PDU
        if (length < 2 || length > MODBUS_TCP_MAX_ADU_LENGTH - 6) {
          framed = false;
          break;
        }
        need = 6 + length;
      }
    }
    // A frame for another transaction, protocol or unit is no answer to this request; the
    // answer may still follow it.
    if (!framed || Word(adu) != transaction || Word(adu + 2) != 0 || adu[6] != request.unit) {
      if (!framed) DropWaiting();
      ++stale_;
      first = std::max(first, NowMs() + line_.byte_timeout_ms);
      continue;
    }
    return Answer(request, adu, 7, have, pdu);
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

ExchangeError LibmodbusLink::TimedOut(int64_t until, int64_t deadline) {
  last_failure_ = until > deadline
                      ? "answer not complete within " + std::to_string(LineSettings::DeadlineMs(line_)) + " ms"
                      : std::string(modbus_strerror(ETIMEDOUT));
  return EXCHANGE_TIMEOUT;
}

// Reads what is waiting on the line without waiting for more; how many bytes it was.
int LibmodbusLink::DropWaiting() {
  const int fd = modbus_get_socket(ctx_);
  uint8_t buffer[256];
  int dropped = 0;
  for (;;) {
    const int n = ReadUntil(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // A line that went away shows at the next send or read.
      return dropped;
    }
    dropped += n;
  }
}

// After a time-out: reads the line until it has been silent for the guard time, but for no
// more than four guard times in all; each burst of bytes after a t3.5 silence is one frame.
int LibmodbusLink::Drain() {
  const int fd = modbus_get_socket(ctx_);
  const int guard = LineSettings::GuardMs(line_);
  const int gap = LineSettings::SilenceMs(line_);
  const int64_t start = NowMs();
  const int64_t limit = start + 4 * static_cast<int64_t>(guard);
  int64_t last = -1;
  int frames = 0;
  uint8_t buffer[256];
  for (;;) {
    const int64_t quiet = (last < 0 ? start : last) + guard;
    const int n = ReadUntil(fd, buffer, sizeof buffer, std::min(quiet, limit));
    if (n <= 0) return frames;
    const int64_t now = NowMs();
    if (last < 0 || now - last >= gap) ++frames;
    last = now;
  }
}

void LibmodbusLink::Lose(const char* what, int error) {
  last_failure_ = std::string(what) + " (" + modbus_strerror(error) + ")";
  // The descriptor is dead; the device's next OpenPort opens the line afresh.
  CloseLocked();
}
