#ifndef QLT507D_METER_QLT507D_H
#define QLT507D_METER_QLT507D_H

#include <string>

#include "QLT507D_Data_t.h"
#include "SPModbus.h"
#include "UniDataDevice.h"

// One QLT507D three-phase power meter on a Modbus line.
class QLT507D : public UniDataDevice<QLT507D_Data_t, SPModbus, 5156> {
 public:
  QLT507D();
  virtual ~QLT507D();

  virtual double Get_Value(unsigned int id, const std::string& name) const;
  virtual int DeviceIoControl(int code, const void* in, int inLen, void* out, int outLen, int& outUsed);
  virtual int InitSetting(const Json::Value& setting);
  virtual int RefreshStatus();
  virtual int process_payload(SPModbus::tab_type table, unsigned int count);
  virtual void RunCheckThreshold();

  // Brings the snapshot document up to date with the last completed round.
  void RefreshDoc();

  // The snapshot's time text: plain decimal fields, year-month-day hour:minute:second.
  static std::string UpdateTimeText(const calendar_time& t);

 protected:
  int write_result_;  // -1 none or pending, 1 confirmed, 3 refused
  int write_expect_;  // what the pending write's answer must echo

 private:
  // RefreshDoc's work, with doc_mutex_ already held.
  void UpdateDoc();
  int StartWrite(int code, const void* in, int inLen);
};

#endif
