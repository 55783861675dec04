#include "SPModbus.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <json/json.h>

#include "JsonFields.h"
#include "ModbusLink.h"
#include "QORController.h"

namespace {

// Modbus limits on one request.
const int kMaxReadCount = 125;
const int kMaxWriteCount = 123;

}  // namespace

SPModbus::SPModbus() : pending_function_(0), pending_address_(0), pending_count_(0) {
  std::memset(resp_regs_, 0, sizeof resp_regs_);
}

SPModbus::~SPModbus() {}

// The framework's port keys, all in the "portSetting" object and all optional:
//   "device"        serial device path, e.g. "/dev/ttyUSB0"
//   "tcp"           "host:port" of a Modbus TCP server, used when "device" is absent
//   "unit"          Modbus unit id, 1 to 247 (default 1)
//   "baud"          line speed (default: the device's own, 9600 for most meters)
//   "parity"        "N", "E" or "O"; "dataBits" 7 or 8; "stopBits" 1 or 2
//                   (defaults: the device's line format code)
//   "timeoutMs"     wait for an answer's first byte (default 500)
//   "byteTimeoutMs" wait between the bytes of an answer (default 500)
// A key of the wrong type or out of range, or one not in this list, is refused with
// std::invalid_argument.
int SPModbus::InitSetting(const Json::Value& setting) {
  if (!setting.isObject() || !setting.isMember("portSetting")) return 0;
  const Json::Value& port = setting["portSetting"];
  if (!port.isObject()) throw std::invalid_argument("portSetting must be an object");

  // Every key it may hold: a misspelt one would otherwise leave its default in place.
  JsonFields fields(port, JsonFields::Naming::kPath, "portSetting");
  SerialPortConfig config;
  std::string tcp;
  std::string parity;
  fields.Known({"device", "tcp", "unit", "baud", "parity", "dataBits", "stopBits", "timeoutMs", "byteTimeoutMs"});
  fields.Text("device", config.device);
  fields.Text("tcp", tcp);
  if (!tcp.empty()) {
    const std::string::size_type colon = tcp.rfind(':');
    const std::string number = colon != std::string::npos ? tcp.substr(colon + 1) : std::string();
    if (colon == std::string::npos || colon == 0 || number.empty() ||
        number.find_first_not_of("0123456789") != std::string::npos || number.size() > 5 || std::stoi(number) < 1 ||
        std::stoi(number) > 65535) {
      fields.Refuse("tcp", "must be host:port");
    } else {
      config.tcp_host = tcp.substr(0, colon);
      config.tcp_port = std::stoi(number);
    }
  }
  fields.Whole("unit", 1, 247, config.unit_id);
  fields.Whole("baud", 50, 4000000, config.baud);
  fields.Text("parity", parity);
  if (!parity.empty()) {
    config.parity_set = true;
    if (parity == "N")
      config.parity = PARITY_NONE;
    else if (parity == "E")
      config.parity = PARITY_EVEN;
    else if (parity == "O")
      config.parity = PARITY_ODD;
    else
      fields.Refuse("parity", "must be \"N\", \"E\" or \"O\"");
  }
  fields.Whole("dataBits", 7, 8, config.data_bits);
  fields.Whole("stopBits", 1, 2, config.stop_bits);
  fields.Whole("timeoutMs", 1, 60000, config.response_timeout_ms);
  fields.Whole("byteTimeoutMs", 1, 60000, config.byte_timeout_ms);
  if (!fields.ok()) throw std::invalid_argument(fields.Error());

  port_ = config;
  link_.reset();  // the next OpenPort finds the line for the new settings
  return 0;
}

int SPModbus::modbus_read_registers(int start, int count) {
  if (count < 1 || count > kMaxReadCount) return -1;
  return Start(3, start, count, nullptr);
}

int SPModbus::modbus_write_register(int address, int value) {
  if (value < 0 || value > 0xFFFF) return -1;
  const unsigned short word = static_cast<unsigned short>(value);
  return Start(6, address, 1, &word);
}

int SPModbus::modbus_write_registers(int address, int count, const unsigned short* values) {
  if (count < 1 || count > kMaxWriteCount || values == nullptr) return -1;
  return Start(16, address, count, values);
}

// Sends one request; the answer, or the failure, comes back through process.
int SPModbus::Start(int function, int address, int count, const unsigned short* values) {
  if (address < 0 || address > 0xFFFF) return -1;
  ModbusRequest request;
  request.unit = port_.unit_id;
  request.function = function;
  request.address = address;
  request.count = count;
  if (function != 3) {
    // The values may sit unaligned in a request buffer.
    request.values.resize(static_cast<size_t>(count));
    std::memcpy(request.values.data(), values, sizeof(uint16_t) * static_cast<size_t>(count));
  }

  pending_function_ = function;
  pending_address_ = address;
  pending_count_ = count;
  BeginTransaction();

  QORController* controller = Controller();
  if (!link_ || !link_->IsOpen()) {
    if (controller != nullptr) controller->OnExchange(*this, EXCHANGE_LINK_DOWN);
    process(EXCHANGE_LINK_DOWN, nullptr, 0);
    return -1;
  }
  // Capturing only `this` keeps the callback small enough to need no allocation.
  link_->Exchange(request, [this](ExchangeError error, const uint8_t* pdu, int len) {
    if (error == EXCHANGE_OK) error = CheckAnswer(pending_function_, pending_address_, pending_count_, pdu, len);
    QORController* host = Controller();
    if (host != nullptr) {
      const int stale = link_->TakeStale();
      if (stale > 0) host->OnStale(*this, stale);
      const int late_ms = link_->TakeLateMs();
      if (late_ms >= 0) host->OnSuspect(*this, late_ms);
      host->OnExchange(*this, error);
    }
    process(error, pdu, len);
  });
  return 0;
}

// Decodes a validated answer into resp_regs_ and hands it to the device.
int SPModbus::process(int error, const unsigned char* pdu, int len) {
  processing_ = false;
  if (error != EXCHANGE_OK || pdu == nullptr || len < 1) return on_error();
  switch (pdu[0]) {
    case 3: {
      const int words = pdu[1] / 2;
      for (int i = 0; i < words; ++i) resp_regs_[i] = static_cast<uint16_t>((pdu[2 + 2 * i] << 8) | pdu[3 + 2 * i]);
      return process_payload(TAB_HOLDING_REGISTERS, static_cast<unsigned int>(words));
    }
    case 6:
      resp_regs_[0] = static_cast<uint16_t>((pdu[3] << 8) | pdu[4]);
      resp_regs_[1] = static_cast<uint16_t>((pdu[1] << 8) | pdu[2]);
      return process_payload(TAB_WRITE_SINGLE, 2);
    case 16:
      resp_regs_[0] = 16;
      resp_regs_[1] = static_cast<uint16_t>((pdu[3] << 8) | pdu[4]);
      resp_regs_[2] = static_cast<uint16_t>((pdu[1] << 8) | pdu[2]);
      return process_payload(TAB_WRITE_MULTIPLE, 3);
    default:
      return on_error();
  }
}
