// The one strict reader of a JSON object's members: what it takes, what it refuses, and how
// each of its namings says so.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "JsonFields.h"
#include "ParseJson.h"

namespace {

// Runs JsonFields over small parsed objects and checks three things together: what a read returns,
// what it leaves in the caller's variable and the exact error text. A reader is built from an
// object, a naming and an optional place; Known compares the object's keys with a list, and Whole,
// Text and Flag each fill a variable. An absent key counts as success and, like a refused value,
// leaves the variable as it was. Since a reader holds on to its first fault, each table row builds
// fresh readers.
TEST(JsonFields, EachNamingNamesTheKeyItsOwnWay) {
  const struct {
    JsonFields::Naming naming;
    const char* place;
    const char* unknown;
    const char* out_of_range;
  } cases[] = {
      {JsonFields::Naming::kPath, "portSetting", "portSetting.baudrate: unknown key (known: n, t)",
       "portSetting.n must be a whole number from 1 to 9"},
      {JsonFields::Naming::kPathColon, "mqtt.tls", "mqtt.tls.baudrate: unknown key (known: n, t)",
       "mqtt.tls.n: must be a whole number from 1 to 9"},
      {JsonFields::Naming::kQuoted, "devices[2]", "devices[2]: unknown key \"baudrate\" (known: n, t)",
       "devices[2]: \"n\" must be a whole number from 1 to 9"},
      {JsonFields::Naming::kQuoted, "", "unknown key \"baudrate\" (known: n, t)",
       "\"n\" must be a whole number from 1 to 9"},
      {JsonFields::Naming::kMember, "", "unknown member \"baudrate\" (known: n, t)",
       "\"n\" must be a whole number from 1 to 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unknown);
    const Json::Value unknown = ParseJson(R"({"n": 1, "baudrate": 2})");
    JsonFields a(unknown, c.naming, c.place);
    EXPECT_FALSE(a.Known({"n", "t"}));
    EXPECT_EQ(c.unknown, a.Error());

    const Json::Value high = ParseJson(R"({"n": 10})");
    JsonFields b(high, c.naming, c.place);
    // Passes although "t" is absent: the list says which keys may occur, not which must.
    EXPECT_TRUE(b.Known({"n", "t"}));
    int n = 0;
    EXPECT_FALSE(b.Whole("n", 1, 9, n));
    EXPECT_EQ(c.out_of_range, b.Error());
    EXPECT_EQ(0, n);
  }
}

TEST(JsonFields, WholeNumbersInTheirRangeOnly) {
  // Both bounds belong to the range: -5 and 100 pass, -6 and 101 do not. A number counts as whole
  // by its value, so 12.0 and 1e2 pass, while text, true and null are refused without conversion.
  // The last row is 2^64 - 1, which cast to int64_t would become -1 and slip into the range, so it
  // has to be refused before any narrowing.
  const struct {
    const char* json;
    bool ok;
    int64_t value;  // after the read; 7 is the value before it
  } cases[] = {
      {"{}", true, 7},
      {R"({"k": 0})", true, 0},
      {R"({"k": -5})", true, -5},
      {R"({"k": 100})", true, 100},
      {R"({"k": 12.0})", true, 12},
      {R"({"k": 1e2})", true, 100},
      {R"({"k": -6})", false, 7},
      {R"({"k": 101})", false, 7},
      {R"({"k": 2.5})", false, 7},
      {R"({"k": "12"})", false, 7},
      {R"({"k": true})", false, 7},
      {R"({"k": null})", false, 7},
      {R"({"k": [1]})", false, 7},
      {R"({"k": 1e300})", false, 7},
      {R"({"k": 18446744073709551615})", false, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json::Value object = ParseJson(c.json);
    JsonFields fields(object, JsonFields::Naming::kPath, "o");
    // 7 lies inside the range but is in no row's JSON, so a variable that still holds 7 was not
    // written.
    int64_t value = 7;
    EXPECT_EQ(c.ok, fields.Whole("k", -5, 100, value));
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.ok ? "" : "o.k must be a whole number from -5 to 100", fields.Error());
  }
}

TEST(JsonFields, TheUnitAndAnOpenRangeInTheError) {
  const Json::Value object = ParseJson(R"({"ms": -1, "rows": 0})");
  int ms = 0;
  // The place is printed as given, so the quotes around history in the errors come from here and
  // not from the naming.
  JsonFields a(object, JsonFields::Naming::kQuoted, "\"history\"");
  EXPECT_FALSE(a.Whole("ms", 0, 3600000, ms, "milliseconds"));
  EXPECT_EQ("\"history\": \"ms\" must be a whole number of milliseconds from 0 to 3600000", a.Error());
  int64_t rows = 0;
  JsonFields b(object, JsonFields::Naming::kQuoted, "\"history\"");
  // With kNoLimit as the upper bound the error says "at least 1" and does not print a huge number.
  EXPECT_FALSE(b.Whole("rows", 1, JsonFields::kNoLimit, rows, "rows"));
  EXPECT_EQ("\"history\": \"rows\" must be a whole number of rows, at least 1", b.Error());
  // This is the largest int64_t and equals kNoLimit, which is therefore still an accepted value.
  const Json::Value many = ParseJson(R"({"rows": 9223372036854775807})");
  JsonFields c(many, JsonFields::Naming::kQuoted, "\"history\"");
  EXPECT_TRUE(c.Whole("rows", 1, JsonFields::kNoLimit, rows, "rows"));
  EXPECT_EQ(JsonFields::kNoLimit, rows);
}

TEST(JsonFields, TextsAndFlags) {
  // The non_empty flag changes the wording as well as the check: null is refused with "a non-empty
  // text" when it is set, where 5 without it gets just "must be text". An empty text is refused
  // only when the flag is set.
  const struct {
    const char* json;
    bool non_empty;
    bool ok;
    const char* error;
  } texts[] = {
      {"{}", false, true, ""},
      {R"({"k": "x"})", false, true, ""},
      {R"({"k": ""})", false, true, ""},
      {R"({"k": ""})", true, false, "mqtt.k: must be a non-empty text"},
      {R"({"k": 5})", false, false, "mqtt.k: must be text"},
      {R"({"k": null})", true, false, "mqtt.k: must be a non-empty text"},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.json);
    const Json::Value object = ParseJson(c.json);
    JsonFields fields(object, JsonFields::Naming::kPathColon, "mqtt");
    std::string value = "before";
    EXPECT_EQ(c.ok, fields.Text("k", value, c.non_empty));
    // The member's text is expected only if the read succeeded and the key is there; the "{}" row
    // succeeds and still keeps "before".
    EXPECT_EQ(c.ok && object.isMember("k") ? object["k"].asString() : "before", value);
    EXPECT_EQ(c.error, fields.Error());
  }
  // Neither 0 nor "no" is converted to a flag. The variable starts as true, so only the row with a
  // real false may change it.
  const struct {
    const char* json;
    bool ok;
    bool value;
  } flags[] = {{"{}", true, true},
               {R"({"k": false})", true, false},
               {R"({"k": 0})", false, true},
               {R"({"k": "no"})", false, true}};
  for (const auto& c : flags) {
    SCOPED_TRACE(c.json);
    const Json::Value object = ParseJson(c.json);
    JsonFields fields(object, JsonFields::Naming::kPathColon, "mqtt");
    bool value = true;
    EXPECT_EQ(c.ok, fields.Flag("k", value));
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.ok ? "" : "mqtt.k: must be true or false", fields.Error());
  }
}

// A run of reads stops at its first fault, which is the one said; later values stay untouched.
TEST(JsonFields, TheFirstFaultIsKeptAndEndsTheReads) {
  // "a" and "d" have the wrong type for the reads below, while "b" and "c" would be read without
  // fault by a fresh reader.
  const Json::Value object = ParseJson(R"({"a": "x", "b": 2, "c": true, "d": 99})");
  JsonFields fields(object, JsonFields::Naming::kQuoted, "devices[0]");
  int a = 0, b = 0;
  bool c = false;
  std::string d = "before";
  EXPECT_TRUE(fields.Known({"a", "b", "c", "d"}));
  EXPECT_FALSE(fields.Whole("a", 0, 9, a));
  // 2 is within 0 to 9, so this false comes from the fault kept from "a".
  EXPECT_FALSE(fields.Whole("b", 0, 9, b));
  EXPECT_FALSE(fields.Flag("c", c));
  EXPECT_FALSE(fields.Text("d", d));
  // Has also answers false after a fault, though "b" is in the object, so false alone does not
  // prove that a key is absent.
  EXPECT_FALSE(fields.Has("b"));
  EXPECT_FALSE(fields.Refuse("b", "a reason of the caller's"));
  EXPECT_FALSE(fields.Known({"z"}));
  EXPECT_EQ(0, b);
  EXPECT_FALSE(c);
  EXPECT_EQ("before", d);
  // The later refusals of "d", "b" and the key list have not replaced the first message.
  EXPECT_EQ("devices[0]: \"a\" must be a whole number from 0 to 9", fields.Error());
}

TEST(JsonFields, TheCallersOwnReasonsAndArrayItemsNameTheKey) {
  const Json::Value object = ParseJson(R"({"tcp": "host", "values": [1, 70000]})");
  JsonFields path(object, JsonFields::Naming::kPath, "portSetting");
  EXPECT_TRUE(path.Has("tcp"));
  // Asking for an absent key is no fault: the reader still takes the refusal of "tcp" next and
  // reports that one.
  EXPECT_FALSE(path.Has("unit"));
  // Refuse puts the caller's reason after the key in the reader's naming, and returns false like a
  // failed read.
  EXPECT_FALSE(path.Refuse("tcp", "must be host:port"));
  EXPECT_EQ("portSetting.tcp must be host:port", path.Error());

  JsonFields member(object, JsonFields::Naming::kMember);
  int64_t v = 0;
  // WholeValue is handed the value itself, so the key serves only the message: a bad item is
  // reported as "values", without its index. The null unit leaves out the "of ..." part.
  EXPECT_TRUE(member.WholeValue(object["values"][0], "values", 0, 65535, nullptr, v));
  EXPECT_EQ(1, v);
  // 70000 is above 65535, the largest value of 16 bits.
  EXPECT_FALSE(member.WholeValue(object["values"][1], "values", 0, 65535, nullptr, v));
  EXPECT_EQ("\"values\" must be a whole number from 0 to 65535", member.Error());
}

TEST(JsonFields, ANullObjectHasNoMembers) {
  // A default Json::Value is null, and it is read like an empty object: nothing is unknown, and
  // the caller's default of 3 stands.
  const Json::Value none;
  JsonFields fields(none, JsonFields::Naming::kPathColon, "mqtt");
  int n = 3;
  EXPECT_TRUE(fields.Known({"n"}));
  EXPECT_TRUE(fields.Whole("n", 0, 9, n));
  EXPECT_EQ(3, n);
  EXPECT_TRUE(fields.ok());
}

}  // namespace
