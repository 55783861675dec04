// The configuration's "history" object, checked value by value.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ParseJson.h"
#include "store/StoreOptions.h"

namespace {

// Each case gives StoreOptions::FromJson one JSON value and compares either the three options or
// the exact error text. The error names the key at fault, so a user can find it in the
// configuration. A missing object, an empty one and keys left out all give the defaults: a commit
// every 1000 ms, and 0 for both limits.
TEST(StoreOptions, TheConfigurationsHistoryObjectIsCheckedValueByValue) {
  const char* const kDays = "\"history\": \"keepDays\" must be a number of days above 0 (at most 36500)";
  const char* const kRows = "\"history\": \"maxRows\" must be a whole number of rows, at least 1";
  const char* const kCommit = "\"history\": \"commitMs\" must be a whole number of milliseconds from 0 to 3600000";
  // For a refused value the three numbers are only fillers. The limits are tried just outside,
  // 36501 days and 3600001 ms, and a key in the wrong case is refused as unknown instead of being
  // ignored.
  const struct {
    const char* json;
    bool ok;
    int commit_ms;
    double keep_days;
    int64_t max_rows;
    const char* error;
  } cases[] = {
      {"null", true, 1000, 0, 0, ""},
      {"{}", true, 1000, 0, 0, ""},
      {R"({"keepDays": 30, "maxRows": 1000000, "commitMs": 5000})", true, 5000, 30, 1000000, ""},
      {R"({"keepDays": 0.5, "commitMs": 0})", true, 0, 0.5, 0, ""},
      {R"({"keepDays": 0})", false, 0, 0, 0, kDays},
      {R"({"keepDays": "30"})", false, 0, 0, 0, kDays},
      {R"({"keepDays": 36501})", false, 0, 0, 0, kDays},
      {R"({"maxRows": 0})", false, 0, 0, 0, kRows},
      {R"({"maxRows": 2.5})", false, 0, 0, 0, kRows},
      {R"({"maxRows": null})", false, 0, 0, 0, kRows},
      {R"({"commitMs": -1})", false, 0, 0, 0, kCommit},
      {R"({"commitMs": 3600001})", false, 0, 0, 0, kCommit},
      {R"({"maxrows": 10})", false, 0, 0, 0,
       "\"history\": unknown key \"maxrows\" (known: keepDays, maxRows, commitMs)"},
      {R"([1])", false, 0, 0, 0, "\"history\" must be an object {\"keepDays\": D, \"maxRows\": N, \"commitMs\": M}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json::Value value = ParseJson(c.json);
    StoreOptions options;
    std::string error;
    // An assertion, since after a wrong verdict the comparisons below would mean nothing.
    ASSERT_EQ(c.ok, StoreOptions::FromJson(value, options, error)) << error;
    if (c.ok) {
      EXPECT_EQ(c.commit_ms, options.commit_ms);
      EXPECT_EQ(c.keep_days, options.keep_days);
      EXPECT_EQ(c.max_rows, options.max_rows);
    } else {
      EXPECT_EQ(c.error, error);
    }
  }
}

}  // namespace
