#include "store/StoreOptions.h"

#include <cmath>

namespace {

bool IsWholeNumber(const Json::Value& v) {
  return v.isIntegral() || (v.isDouble() && std::floor(v.asDouble()) == v.asDouble());
}

// The whole number under `key` from `lo` to `hi`, if the object has one; `what` says what it
// must be in the error.
bool WholeNumber(const Json::Value& history, const char* key, double lo, double hi, const char* what, double& value,
                 std::string& error) {
  const Json::Value& v = history[key];
  if (v.isNull()) return true;
  if (!v.isNumeric() || !IsWholeNumber(v) || v.asDouble() < lo || v.asDouble() > hi) {
    error = std::string("\"history\": \"") + key + "\" must be " + what;
    return false;
  }
  value = v.asDouble();
  return true;
}

}  // namespace

bool StoreOptions::FromJson(const Json::Value& history, StoreOptions& options, std::string& error) {
  if (history.isNull()) return true;
  if (!history.isObject()) {
    error = "\"history\" must be an object {\"keepDays\": D, \"maxRows\": N, \"commitMs\": M}";
    return false;
  }
  for (const std::string& key : history.getMemberNames()) {
    if (key != "keepDays" && key != "maxRows" && key != "commitMs") {
      error = "\"history\": unknown key \"" + key + "\" (known: keepDays, maxRows, commitMs)";
      return false;
    }
  }
  const Json::Value& days = history["keepDays"];
  if (!days.isNull()) {
    if (!days.isNumeric() || !(days.asDouble() > 0) || days.asDouble() > 36500) {
      error = "\"history\": \"keepDays\" must be a number of days above 0 (at most 36500)";
      return false;
    }
    options.keep_days = days.asDouble();
  }
  double rows = static_cast<double>(options.max_rows);
  double commit_ms = options.commit_ms;
  if (!WholeNumber(history, "maxRows", 1, 1e15, "a whole number of rows, at least 1", rows, error) ||
      !WholeNumber(history, "commitMs", 0, 3600000, "a whole number of milliseconds from 0 to 3600000", commit_ms,
                   error))
    return false;
  options.max_rows = static_cast<int64_t>(rows);
  options.commit_ms = static_cast<int>(commit_ms);
  return true;
}
