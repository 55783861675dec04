#include "QORSPDevice.h"

#include <chrono>

#include "ModbusLink.h"
#include "QORController.h"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

SerialPortConfig::SerialPortConfig()
    : tcp_port(502),
      unit_id(1),
      baud(0),
      parity_set(false),
      parity(PARITY_NONE),
      data_bits(0),
      stop_bits(0),
      response_timeout_ms(500),
      byte_timeout_ms(500) {}

QORSPDevice::QORSPDevice()
    : cmd_(0), serial_option_(0), baud_rate_(9600), processing_(false), processing_since_ms_(0) {}

QORSPDevice::~QORSPDevice() {}

// Ends the transaction in flight: the device is ready for the next one.
void QORSPDevice::Reset() { processing_ = false; }

// Opens every poll: a port that did not open, or went away, is opened again here.
int QORSPDevice::RefreshStatus() {
  if (processing_ && IsStalled()) processing_ = false;
  return OpenPort() == 0 ? 1 : 0;
}

// A plain serial device has no protocol to decode.
int QORSPDevice::process(int, const unsigned char*, int) {
  processing_ = false;
  return 0;
}

void QORSPDevice::BeginTransaction() {
  processing_ = true;
  processing_since_ms_ = NowMs();
}

bool QORSPDevice::IsProcessing() const { return processing_; }

// A transaction that outlived twice its response time-out will not be answered.
bool QORSPDevice::IsStalled() const {
  return processing_ && NowMs() - processing_since_ms_ > 2 * static_cast<int64_t>(port_.response_timeout_ms);
}

// The controller's lines carry Modbus transactions only.
int QORSPDevice::SendData(const unsigned char*, int) { return -1; }
int QORSPDevice::SendParityData(const unsigned char*, int, EnumParity) { return -1; }

int QORSPDevice::OpenPort() {
  QORController* controller = Controller();
  if (controller == nullptr) return -1;
  if (!link_) link_ = controller->LinkFor(EffectivePort());
  if (!link_) {
    controller->OnPortOpen(*this, false, "no line for these port settings");
    return -1;
  }
  if (link_->IsOpen()) return 0;
  std::string error;
  const bool ok = link_->Open(error);
  controller->OnPortOpen(*this, ok, ok ? link_->Name() : error);
  return ok ? 0 : -1;
}

int QORSPDevice::ClosePort() {
  if (link_) link_->Close();
  return 0;
}

SerialPortConfig QORSPDevice::EffectivePort() const {
  SerialPortConfig port = port_;
  if (port.baud == 0) port.baud = baud_rate_;
  EnumParity parity = PARITY_NONE;
  int stop_bits = 1;
  switch (serial_option_) {
    case 2:
      parity = PARITY_EVEN;
      break;
    case 3:
      parity = PARITY_ODD;
      break;
    case 4:
      stop_bits = 2;
      break;
    default:
      break;
  }
  // What the port keys leave open, the device's option code decides.
  if (!port.parity_set) port.parity = parity;
  if (port.data_bits == 0) port.data_bits = 8;
  if (port.stop_bits == 0) port.stop_bits = stop_bits;
  return port;
}
