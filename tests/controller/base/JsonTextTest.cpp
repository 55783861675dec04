// The controller's compact JSON: the bytes the plug-in's own writer gives (less its line feed),
// UTF-8 for the endpoint, and a text embedded in place of a member as it was written.
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ParseJson.h"
#include "base/JsonText.h"

namespace {

TEST(JsonText, CompactIsThePlugInsWriterWithoutItsLineFeed) {
  const char* const cases[] = {
      "null",
      "{}",
      "[]",
      R"({"b":[1,2.5,"x\u00e9"],"a":null,"P\u603b":11.781999588012695})",
      R"([[],{},[1,[2,{"a":[]}]],true,false])",
      R"({"k":1e300,"m":-0.0,"n":123456789012345678,"o":-9223372036854775808,"p":18446744073709551615,"q":0.1,"r":3.0})",
      R"("tab\tnew\nline\u0001\u007f\u2028 \ud83d\ude00 quote\" back\\")",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]",
  };
  for (const char* text : cases) {
    const Json::Value value = ParseJson(text);
    std::string expected = Json::FastWriter().write(value);
    ASSERT_EQ('\n', expected.back());
    expected.pop_back();
    EXPECT_EQ(expected, JsonText::Compact(value)) << text;
  }
}

TEST(JsonText, Utf8KeepsTheCharactersAndEscapesTheRest) {
  const Json::Value value = ParseJson(R"({"failure":"\u6570\u636e\u672a\u5c31\u7eea","x":"a\"b\n"})");
  EXPECT_EQ(R"({"failure":"\u6570\u636e\u672a\u5c31\u7eea","x":"a\"b\n"})", JsonText::Compact(value));
  EXPECT_EQ("{\"failure\":\"数据未就绪\",\"x\":\"a\\\"b\\n\"}", JsonText::CompactUtf8(value));
}

TEST(JsonText, CompactWithPutsTheTextInTheMembersPlace) {
  const struct {
    const char* name;
    const char* object;
    const char* json;
    const char* expected;
  } cases[] = {
      {"between", R"({"a":1,"z":2})", R"({"Ia":2735.0,"P\u603b":1})",
       R"({"a":1,"snapshot":{"Ia":2735.0,"P\u603b":1},"z":2})"},
      {"first", R"({"t":"x"})", "null", R"({"snapshot":null,"t":"x"})"},
      {"last", R"({"a":[1]})", "[ 1, 2 ]", R"({"a":[1],"snapshot":[ 1, 2 ]})"},
      // A string that reads like the member is no member.
      {"in_a_string", R"({"a":"\"snapshot\":null"})", "7", R"({"a":"\"snapshot\":null","snapshot":7})"},
      {"replaces_a_value", R"({"snapshot":{"old":1}})", "{}", R"({"snapshot":{}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, JsonText::CompactWith(ParseJson(c.object), "snapshot", c.json)) << c.name;
}

}  // namespace
