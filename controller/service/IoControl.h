#ifndef QOR_CONTROLLER_IOCONTROL_H
#define QOR_CONTROLLER_IOCONTROL_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "base/WriteRequest.h"

class DeviceStats;
class SPModbus;

// Control requests to one device, as the controller sends them through DeviceIoControl. The
// line is synchronous, so a write's answer has been judged when its request returns, and the
// write outcome is read at once with request 0.
class IoControl {
 public:
  // The write outcome the meter keeps and request 0 reports: -1 none yet or pending, 1
  // confirmed, 3 refused (the answer did not echo the write); kNoOutcome when no 4-byte
  // answer came.
  enum { kPending = -1, kConfirmed = 1, kRefused = 3, kNoOutcome = -2 };

  struct Result {
    bool value_query = false;  // Get_Value, not a request: result -1 when it threw
    int code = 0;
    int result = 0;
    int out_used = 0;
    int outcome = kNoOutcome;  // the 4-byte int the device wrote, when it wrote one
    std::string text;          // a snapshot's text, or the value or the failure of a value query
    Json::Value snapshot;      // the snapshot's document, when its text parsed
    double value = 0;          // what Get_Value returned
  };

  explicit IoControl(SPModbus& device) : device_(device) {}

  Result Write(const WriteRequest& write);      // 206 or 210, then 0
  Result JsonRequest(const std::string& text);  // 310
  Result Code(int code);                        // any code, 4-byte output
  // 801: the text as the device wrote it, less its line end, in a buffer as large as it needs.
  Result Snapshot();
  // Request 801 again into `r`, the last snapshot of the same device: the meter rebuilds its
  // text at most once a second, so the text is parsed only when it differs from r's.
  void RefreshSnapshot(Result& r);
  // Get_Value: result -1 with the failure the device threw as `text`.
  Result GetValue(unsigned int id, const std::string& name);

  // The outcome's words: "none or pending", "confirmed", "refused"; "not reported".
  static const char* OutcomeText(int outcome);
  // A write's outcome, read back right after it. The line is synchronous, so a write still
  // pending had no answer: "confirmed", "refused" or "not answered".
  static const char* WriteOutcomeText(int outcome);
  // Why a write was not confirmed, from its own exchange (not an earlier poll's); empty when
  // it was.
  static std::string WriteCause(int outcome, const DeviceStats& stats);

 private:
  int Outcome();

  SPModbus& device_;
};

#endif
