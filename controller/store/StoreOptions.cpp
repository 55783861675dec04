/*
 * Checks the "history" object's values and copies the accepted ones into the options; a missing
 * object succeeds and leaves options and error untouched.
 */
#include "store/StoreOptions.h"

#include "JsonFields.h"

bool StoreOptions::FromJson(const Json::Value& history, StoreOptions& options, std::string& error) {
  if (history.isNull()) return true;
  if (!history.isObject()) {
    error = "\"history\" must be an object {\"keepDays\": D, \"maxRows\": N, \"commitMs\": M}";
    return false;
  }
  JsonFields fields(history, JsonFields::Naming::kQuoted, "\"history\"");
  fields.Known({"keepDays", "maxRows", "commitMs"});
  if (fields.Has("keepDays")) {
    const Json::Value& days = history["keepDays"];
    // Written as !(x > 0) so NaN is refused too. 0.5 passes as half a day; an explicit 0 is
    // refused, though the default 0 means no limit.
    if (!days.isNumeric() || !(days.asDouble() > 0) || days.asDouble() > 36500)
      fields.Refuse("keepDays", "must be a number of days above 0 (at most 36500)");
    else
      options.keep_days = days.asDouble();
  }
  fields.Whole("maxRows", 1, JsonFields::kNoLimit, options.max_rows, "rows");
  fields.Whole("commitMs", 0, 3600000, options.commit_ms, "milliseconds");
  error = fields.Error();
  return fields.ok();
}
