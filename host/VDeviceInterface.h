#ifndef QOR_HOST_VDEVICEINTERFACE_H
#define QOR_HOST_VDEVICEINTERFACE_H

#include <stdint.h>

#include <stdexcept>
#include <string>

namespace Json {
class Value;
}

// What the controller sees of every device. The order of the virtual operations is the
// controller's ABI: a plug-in built against these headers is called through these slots.
class VDeviceInterface {
 public:
  VDeviceInterface();

  virtual double Get_Value(unsigned int /*id*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
  }
  virtual int LoadFromCache(const std::string& s) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  }
  virtual int LoadFromCache(const unsigned char* data, int len) = 0;
  virtual uint32_t DataId() const { return data_id_; }
  virtual const std::string& DeviceType() const { return device_type_; }
  virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed) = 0;
  virtual void RoundDone() = 0;
  virtual bool UseControllerDb() { return use_controller_db_; }
  virtual ~VDeviceInterface();
  virtual void Reset() = 0;
  virtual int InitV() = 0;
  virtual int Init() = 0;
  virtual int InitSetting(const Json::Value& setting) = 0;
  virtual bool IsSupportDevice(const std::string& type) const = 0;

  // Host fields: written by the controller and by the device.
  uint32_t data_id_;
  std::string device_type_;
  bool use_controller_db_;

 private:
  VDeviceInterface(const VDeviceInterface&);
  VDeviceInterface& operator=(const VDeviceInterface&);
};

#endif
