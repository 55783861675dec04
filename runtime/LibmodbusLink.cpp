#include "LibmodbusLink.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <modbus/modbus.h>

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

// The line speeds libmodbus can set; it silently uses 9600 for any other.
bool StandardBaud(int baud) {
  static const int kBauds[] = {110,    300,     600,     1200,    2400,    4800,    9600,    19200,
                               38400,  57600,   115200,  230400,  460800,  500000,  576000,  921600,
                               1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  for (int b : kBauds)
    if (b == baud) return true;
  return false;
}

char ParityLetter(EnumParity parity) {
  switch (parity) {
    case PARITY_EVEN: return 'E';
    case PARITY_ODD: return 'O';
    default: return 'N';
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

std::string ExceptionText(int code) {
  std::string text = "exception " + std::to_string(code);
  if (code >= 1 && code <= EMBXGTAR - MODBUS_ENOBASE) text += std::string(" (") + modbus_strerror(MODBUS_ENOBASE + code) + ")";
  return text;
}

}  // namespace

LibmodbusLink::LibmodbusLink(const SerialPortConfig& line) : line_(line) {}

LibmodbusLink::~LibmodbusLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

std::string LibmodbusLink::Key(const SerialPortConfig& port) {
  if (!port.device.empty()) return port.device;
  return port.tcp_host + ":" + std::to_string(port.tcp_port);
}

std::string LibmodbusLink::Format(const SerialPortConfig& port) {
  if (port.device.empty()) return "Modbus TCP";
  return std::to_string(port.baud) + " " + std::to_string(port.data_bits) + ParityLetter(port.parity) +
         std::to_string(port.stop_bits);
}

std::string LibmodbusLink::Disagreement(const SerialPortConfig& a, const SerialPortConfig& b) {
  auto differs = [](const char* what, const std::string& x, const std::string& y) {
    return std::string(what) + " " + y + " where the line has " + x;
  };
  if (!a.device.empty() && Format(a) != Format(b)) return differs("line format", Format(a), Format(b));
  if (a.response_timeout_ms != b.response_timeout_ms)
    return differs("timeoutMs", std::to_string(a.response_timeout_ms), std::to_string(b.response_timeout_ms));
  if (a.byte_timeout_ms != b.byte_timeout_ms)
    return differs("byteTimeoutMs", std::to_string(a.byte_timeout_ms), std::to_string(b.byte_timeout_ms));
  return std::string();
}

std::string LibmodbusLink::Unsupported(const SerialPortConfig& port) {
  if (port.device.empty()) {
    if (port.tcp_host.empty()) return "neither a serial device (\"device\") nor a TCP address (\"tcp\") is set";
    return std::string();
  }
  if (!StandardBaud(port.baud)) return "line speed " + std::to_string(port.baud) + " is not one a serial port can set";
  if (port.data_bits < 5 || port.data_bits > 8) return "data bits must be 5 to 8";
  if (port.stop_bits != 1 && port.stop_bits != 2) return "stop bits must be 1 or 2";
  return std::string();
}

bool LibmodbusLink::Open(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ctx_ != nullptr) return true;
  error = Unsupported(line_);
  if (!error.empty()) {
    last_failure_ = error;
    return false;
  }
  modbus_t* ctx = line_.device.empty()
                      ? modbus_new_tcp_pi(line_.tcp_host.c_str(), std::to_string(line_.tcp_port).c_str())
                      : modbus_new_rtu(line_.device.c_str(), line_.baud, ParityLetter(line_.parity), line_.data_bits,
                                       line_.stop_bits);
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
  ctx_ = ctx;
  return true;
}

void LibmodbusLink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void LibmodbusLink::CloseLocked() {
  if (ctx_ == nullptr) return;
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
  // Whatever is still on the line (the rest of a broken answer, an answer that came too late
  // for the last request) must not pass for this request's answer.
  modbus_flush(ctx_);

  const std::vector<uint8_t> raw = RawRequest(request);
  modbus_set_slave(ctx_, request.unit);
  if (modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) < 0) {
    Lose("lost on sending", errno);
    return EXCHANGE_LINK_DOWN;
  }
  const ExchangeError error = Receive(request, pdu);
  // The device's side checks the answer against the request; this is the text it reports.
  if (error == EXCHANGE_OK &&
      CheckAnswer(request.function, request.address, request.count, pdu.data(), static_cast<int>(pdu.size())) !=
          EXCHANGE_OK)
    last_failure_ = "answer does not match the request";
  // After a failure, drop what followed it at once.
  if (error != EXCHANGE_OK && ctx_ != nullptr) modbus_flush(ctx_);
  return error;
}

ExchangeError LibmodbusLink::Receive(const ModbusRequest& request, std::vector<uint8_t>& pdu) {
  uint8_t adu[MODBUS_MAX_ADU_LENGTH];
  // The whole frame, unit id (or MBAP header) first and, on RTU, the CRC last; libmodbus has
  // framed it by function code and byte count and checked the CRC.
  const int length = modbus_receive_confirmation(ctx_, adu);
  if (length < 0) {
    const int e = errno;
    if (LineGone(e)) {
      Lose("lost", e);
      return EXCHANGE_LINK_DOWN;
    }
    last_failure_ = modbus_strerror(e);
    if (e == ETIMEDOUT) return EXCHANGE_TIMEOUT;
    if (e == EMBBADCRC) return EXCHANGE_BAD_CRC;
    return EXCHANGE_BAD_ANSWER;
  }
  // On RTU, libmodbus drops a frame from another unit and reports its length as 0.
  if (length == 0) {
    last_failure_ = "answer from another unit";
    return EXCHANGE_BAD_ANSWER;
  }
  const int header = modbus_get_header_length(ctx_);
  const int trailer = line_.device.empty() ? 0 : 2;
  if (length < header + 2 + trailer) {
    last_failure_ = "answer of " + std::to_string(length) + " bytes is too short";
    return EXCHANGE_BAD_ANSWER;
  }
  const int unit = adu[header - 1];
  if (unit != request.unit) {
    last_failure_ = "answer from unit " + std::to_string(unit);
    return EXCHANGE_BAD_ANSWER;
  }
  pdu.assign(adu + header, adu + length - trailer);
  if (pdu[0] == (request.function | 0x80)) {
    last_failure_ = ExceptionText(pdu[1]);
    return pdu.size() == 2 ? EXCHANGE_EXCEPTION : EXCHANGE_BAD_ANSWER;
  }
  return EXCHANGE_OK;
}

void LibmodbusLink::Lose(const char* what, int error) {
  last_failure_ = std::string(what) + " (" + modbus_strerror(error) + ")";
  // The descriptor is dead; the device's next OpenPort opens the line afresh.
  CloseLocked();
}
