#include "QLT507D.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

// The meter's measurement block: 48 holding registers from address 10.
const int kFirstRegister = 10;
const int kRegisterCount = 48;
// A round older than this is stale.
const long long kFreshSeconds = 60;

}  // namespace

QLT507D::QLT507D() : write_result_(-1), write_expect_(-1) {
  device_type_ = "qlt507d";
  baud_rate_ = 9600;
  serial_option_ = 1;
}

QLT507D::~QLT507D() {}

int QLT507D::InitSetting(const Json::Value& setting) {
  data_.data_id = data_id_;
  return UniDataDevice<QLT507D_Data_t, SPModbus, 5156>::InitSetting(setting);
}

int QLT507D::RefreshStatus() {
  QORSPDevice::RefreshStatus();
  cmd_ = 11;
  modbus_read_registers(kFirstRegister, kRegisterCount);
  return 1;
}

int QLT507D::process_payload(SPModbus::tab_type, unsigned int) {
  switch (cmd_) {
    case 11:
      memcpy(data_.regs, resp_regs_, sizeof data_.regs);
      RoundDone();
      return 0;
    case 206:
      write_result_ = static_cast<int>(resp_regs_[0]) == write_expect_ ? 1 : 3;
      Reset();
      return 0;
    case 210:
      write_result_ = resp_regs_[0] == 16 && static_cast<int>(resp_regs_[1]) == write_expect_ ? 1 : 3;
      Reset();
      return 0;
    default:
      return 1;
  }
}

double QLT507D::Get_Value(unsigned int, const std::string&) const {
  if (!data_ready_) throw std::out_of_range("数据未就绪");
  // Whole seconds as a 64-bit count, whatever width the library gives total_seconds.
  const boost::posix_time::time_duration d = boost::posix_time::second_clock::local_time() - last_update_;
  const long long age = static_cast<long long>(d.ticks() / d.ticks_per_second());
  if (age > kFreshSeconds) throw std::out_of_range("数据已超时");
  throw std::out_of_range("不支持变量");
}

// The meter raises no alarms of its own: the controller's thresholds decide.
void QLT507D::RunCheckThreshold() {}
