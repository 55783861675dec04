#ifndef QLT507D_TESTS_SUPPORT_PARSEJSON_H
#define QLT507D_TESTS_SUPPORT_PARSEJSON_H

#include <string>

#include <json/json.h>

// A JSON text a test got (an answer, a payload, a snapshot); throws std::runtime_error, with the
// text, when it is none, which fails the test that asked.
Json::Value ParseJson(const std::string& text);

#endif
