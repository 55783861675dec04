#ifndef QLT507D_DEVICE_UNIDATADEVICE_H
#define QLT507D_DEVICE_UNIDATADEVICE_H

#include <stdlib.h>
#include <string.h>

#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "calendar_time.h"

// A device whose state is one fixed-size record filled from a serial protocol: it stamps,
// publishes, checks and saves the record once a round, and takes one back from the cache.
template <typename Data_t, typename Proto, int RecordId>
class UniDataDevice : public Proto {
 public:
  UniDataDevice() : b_mode_(1), clock_second_(0), round_stamped_(true) {
    memset(&data_, 0, sizeof data_);
    // Until the first round, readers get the all-zero record, whatever last_update_ holds.
    memset(&last_round_, 0, sizeof last_round_);
  }

  virtual ~UniDataDevice() {}

  using Proto::LoadFromCache;

  virtual int LoadFromCache(const unsigned char* data, int len) {
    if (len != static_cast<int>(sizeof(Data_t))) return 0;
    memcpy(&data_, data, sizeof(Data_t));
    this->data_ready_ = true;
    this->RoundDone();
    return 1;
  }

  virtual void RoundDone() {
    if (!this->data_ready_) this->data_ready_ = true;
    const boost::posix_time::ptime now = LocalNow();
    {
      // Until the stamp is in, readers keep the last stamped record and its own time.
      std::lock_guard<std::mutex> lock(record_mutex_);
      if (round_stamped_) last_round_time_ = this->last_update_;
      round_stamped_ = false;
      this->last_update_ = now;
    }
    // A host call, so outside the lock.
    const calendar_time stamp = get_ttime(now);
    {
      // Readers on other threads see a round's registers and its time together.
      std::lock_guard<std::mutex> lock(record_mutex_);
      data_.update_time = stamp;
      last_round_ = data_;
      round_stamped_ = true;
    }
    this->QORVDevice::SendSP(RecordId, &data_, static_cast<int>(sizeof(Data_t)), false);
    this->Reset();
    this->status_ = 1;
    this->alarm_flag_ = false;
    this->RunCheckThreshold();
    std::cout << "rvSize is " << this->rule_values_.size() << std::endl;
    if (this->QORVDevice::DoBatchCheckThreshold(this->rule_values_)) this->alarm_flag_ = true;
    this->QORVDevice::SaveDeviceHistory(&data_, static_cast<int>(sizeof(Data_t)));
    this->rule_values_.clear();
  }

  virtual int InitSetting(const Json::Value& setting) {
    data_.data_id = this->data_id_;

    const Json::Value& app = setting["appSetting"];
    if (app.isObject()) {
      const Json::Value& mode = app["b_mode"];
      if (!mode.isNull()) {
        b_mode_ = atoi(mode.asString().c_str());
        std::cout << "InitSetting " << data_.data_id << " b_mode_:" << b_mode_ << std::endl;
      }
    }

    if (b_mode_ == 3) {
      std::cout << "here 1" << std::endl;
      const Json::Value& thresholds = setting["thresholdSetting"];
      if (!thresholds.isNull()) {
        std::cout << "here 2" << std::endl;
        // Objects keep their members in byte order of the names, which is the visiting order.
        for (Json::Value::const_iterator it = thresholds.begin(); it != thresholds.end(); ++it) {
          const std::string key = it.name();
          std::cout << "here " << key << std::endl;
          ReadSignal(key, thresholds[key]);
        }
      }
    }

    return Proto::InitSetting(setting);
  }

  // The device's own per-round threshold rules; none here.
  virtual void RunCheckThreshold() {}

 protected:
  // The last completed round, copied under the record lock, for readers on other threads.
  boost::posix_time::ptime LastRound(Data_t& record) const {
    std::lock_guard<std::mutex> lock(record_mutex_);
    record = last_round_;
    return round_stamped_ ? this->last_update_ : last_round_time_;
  }

  Data_t data_;
  int b_mode_;
  std::map<std::string, std::string> alarm_ids_;
  std::map<std::string, std::string> signal_names_;
  boost::posix_time::ptime doc_time_;
  std::mutex doc_mutex_;
  Json::Value doc_;

 private:
  // second_clock::local_time(), with the conversion to local time done once a second: the
  // same value and the same failure, without the time-zone work on every round.
  boost::posix_time::ptime LocalNow() {
    const std::time_t now = std::time(NULL);
    if (now != clock_second_ || clock_local_.is_special()) {
      std::tm fields;
      clock_local_ = boost::posix_time::ptime_from_tm(*boost::date_time::c_time::localtime(&now, &fields));
      clock_second_ = now;
    }
    return clock_local_;
  }

  void ReadSignal(const std::string& key, const Json::Value& signal) {
    if (!signal.isObject()) return;
    const Json::Value& name = signal["SignalName"];
    if (!name.isNull()) signal_names_[key] = name.asString();

    static const char* const kFields[] = {"NMAlarmID", "ID", "SignalNumber"};
    std::string alarm_id;
    for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; ++i) {
      const Json::Value& field = signal[kFields[i]];
      if (!field.isNull()) {
        alarm_id += field.asString();
      } else {
        std::cout << this->data_id_ << " " << kFields[i] << " is missing" << std::endl;
      }
      alarm_id += ";";
    }
    std::cout << "mobile:" << key << ":" << alarm_id << " level:" << this->threshold_levels_[key]
              << " value:" << this->threshold_values_[key] << std::endl;
    alarm_ids_[key] = alarm_id;
  }

  std::time_t clock_second_;
  boost::posix_time::ptime clock_local_;
  mutable std::mutex record_mutex_;
  Data_t last_round_;
  // last_update_ of last_round_ while a round is between setting last_update_ and its stamp.
  boost::posix_time::ptime last_round_time_;
  bool round_stamped_;
};

#endif
