#include "QORVDevice.h"

#include "QORController.h"

QORVDevice::QORVDevice() : status_(0), data_ready_(false), alarm_flag_(false), controller_(nullptr) {}

QORVDevice::~QORVDevice() {}

// A device without a record of its own takes nothing from the cache.
int QORVDevice::LoadFromCache(const unsigned char*, int) { return 0; }

// The framework's handling of a request a device does not answer itself: the controller's.
// Without a controller there is no one to answer: -1, nothing written.
int QORVDevice::DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) {
  if (controller_ == nullptr) return -1;
  return controller_->HandleRequest(*this, code, in, inLen, out, outLen, outUsed);
}

void QORVDevice::RoundDone() {}
void QORVDevice::Reset() {}
int QORVDevice::InitV() { return 0; }
int QORVDevice::Init() { return 0; }
int QORVDevice::InitSetting(const Json::Value&) { return 0; }
bool QORVDevice::IsSupportDevice(const std::string& type) const { return type == device_type_; }

int QORVDevice::SendSP(int record_id, const void* data, int len, bool delayed) {
  if (controller_ == nullptr) return -1;
  return controller_->Publish(*this, record_id, data, len, delayed);
}

int QORVDevice::SendDelayData(const void* data, int len) {
  if (controller_ == nullptr) return -1;
  return controller_->Publish(*this, 0, data, len, true);
}

// This controller has no digital or analogue channels of its own.
int QORVDevice::SendDoData(int, int) { return -1; }
int QORVDevice::ReadDi(int) { return -1; }
double QORVDevice::ReadAi(int) { return 0.0; }
double QORVDevice::Get_SP_Value(int) const { return 0.0; }

bool QORVDevice::DoBatchCheckThreshold(std::vector<rule_value>& rules) {
  if (controller_ == nullptr) return false;
  return controller_->CheckThresholds(*this, rules);
}

int QORVDevice::SaveDeviceHistory(const void* data, int len) {
  if (controller_ == nullptr) return -1;
  return controller_->SaveHistory(*this, data, len);
}
