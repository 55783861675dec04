// The command line's control requests read whole on every target, a 32-bit one too: a
// Get_Value id up to 4294967295, a request code over the int range, the register writes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/HostCommandLine.h"
#include "config/HostOptions.h"

namespace {

struct RequestCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  HostOptions::Request::Kind kind;
  long long number;  // the value id, the code or the write's address
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(CommandLineRequest, ReadWhole) {
  const RequestCase& c = GetParam();
  std::vector<std::string> args = {"qlt507d-host", "--simulate"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  HostOptions options;
  const int status = HostCommandLine::Parse(static_cast<int>(argv.size()), argv.data(), options);
  if (!c.ok) {
    EXPECT_EQ(2, status);
    return;
  }
  ASSERT_EQ(-1, status);
  ASSERT_EQ(1u, options.requests.size());
  const HostOptions::Request& r = options.requests[0];
  EXPECT_EQ(c.kind, r.kind);
  using Kind = HostOptions::Request::Kind;
  const long long number = c.kind == Kind::GetValue ? static_cast<long long>(r.value_id)
                           : c.kind == Kind::Code   ? r.code
                                                    : r.write.address;
  EXPECT_EQ(c.number, number);
}

using Kind = HostOptions::Request::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineRequest,
    testing::Values(RequestCase{"value_id_0", {"--get-value", "0:Ua"}, true, Kind::GetValue, 0},
                    RequestCase{"value_id_max", {"--get-value", "4294967295:Ua"}, true, Kind::GetValue, 4294967295LL},
                    RequestCase{"value_id_hex", {"--get-value", "0x80000000:Ua"}, true, Kind::GetValue, 2147483648LL},
                    RequestCase{"value_id_too_big", {"--get-value", "4294967296:Ua"}, false, Kind::GetValue, 0},
                    RequestCase{"value_id_negative", {"--get-value", "-1:Ua"}, false, Kind::GetValue, 0},
                    RequestCase{"code_min", {"--code", "-2147483648"}, true, Kind::Code, -2147483648LL},
                    RequestCase{"code_max", {"--code", "0x7fffffff"}, true, Kind::Code, 2147483647LL},
                    RequestCase{"code_too_big", {"--code", "2147483648"}, false, Kind::Code, 0},
                    RequestCase{"write_last_register", {"--write", "0xFFFF=1"}, true, Kind::Write, 65535},
                    RequestCase{"write_past_the_words", {"--write", "4294967296=1"}, false, Kind::Write, 0}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

}  // namespace
