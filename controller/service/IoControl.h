#ifndef QOR_CONTROLLER_IOCONTROL_H
#define QOR_CONTROLLER_IOCONTROL_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

class SPModbus;

// Control requests to one device, as the controller sends them through DeviceIoControl. The
// line is synchronous, so a write's answer has been judged when its request returns, and the
// write outcome is read at once with request 0.
class IoControl {
 public:
  enum { kNoOutcome = -2 };

  struct Result {
    bool value_query = false;  // Get_Value, not a request: result -1 when it threw
    int code = 0;
    int result = 0;
    int out_used = 0;
    int outcome = kNoOutcome;  // the 4-byte int the device wrote, when it wrote one
    std::string text;          // a snapshot's text, or the failure a value query threw
    Json::Value snapshot;      // the snapshot's document, when its text parsed
  };

  explicit IoControl(SPModbus& device) : device_(device) {}

  Result Write(int address, int value);                                 // 206, then 0
  Result WriteMulti(int address, const std::vector<uint16_t>& values);  // 210, then 0
  Result JsonRequest(const std::string& text);                          // 310
  Result Code(int code);                                                // any code, 4-byte output
  Result Snapshot();                                                    // 801
  // Request 801 again into `r`, the last snapshot of the same device: the meter rebuilds its
  // text at most once a second, so the text is parsed only when it differs from r's.
  void RefreshSnapshot(Result& r);
  Result GetValue(unsigned int id, const std::string& name);

  // -1 "none or pending", 1 "confirmed", 3 "refused".
  static const char* OutcomeText(int outcome);

 private:
  int Outcome();

  SPModbus& device_;
};

#endif
