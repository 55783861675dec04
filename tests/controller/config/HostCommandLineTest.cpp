// The command line as qlt507d-host reads it: the --listen rule, the control socket's default,
// and the control requests read whole on every target, a 32-bit one too (a Get_Value id up to
// 4294967295, a request code over the int range, the register writes).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/HostCommandLine.h"
#include "config/HostOptions.h"

namespace {

// HostCommandLine::Parse of "qlt507d-host --simulate ARGS": -1 goes on, else the exit status.
int Parse(const std::vector<std::string>& given, HostOptions& options) {
  // The program's name stands first, as in the argv of main, with the case's own arguments after
  // the fixed ones.
  std::vector<std::string> args = {"qlt507d-host", "--simulate"};
  args.insert(args.end(), given.begin(), given.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are taken only once args is complete: a
  // later insert could move the strings and leave the pointers dangling. args outlives the call to
  // Parse.
  for (std::string& a : args) argv.push_back(&a[0]);
  return HostCommandLine::Parse(static_cast<int>(argv.size()), argv.data(), options);
}

// One --listen command line and the status due: -1 where parsing goes on, 2 where the option is
// refused.
struct ListenCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};

void PrintTo(const ListenCase& c, std::ostream* os) { *os << c.name; }

class ListenOption : public testing::TestWithParam<ListenCase> {};

TEST_P(ListenOption, LoopbackUnlessATokenFile) {
  HostOptions options;
  EXPECT_EQ(GetParam().status, Parse(GetParam().args, options));
}

INSTANTIATE_TEST_SUITE_P(Cases, ListenOption,
                         testing::Values(ListenCase{"loopback_v4", {"--listen", "127.0.0.1:8080"}, -1},
                                         ListenCase{"loopback_v6", {"--listen", "[::1]:8080"}, -1},
                                         ListenCase{"localhost", {"--listen", "localhost:0"}, -1},
                                         ListenCase{"any_without_token", {"--listen", "0.0.0.0:8080"}, 2},
                                         ListenCase{"lan_without_token", {"--listen", "192.168.1.5:8080"}, 2},
                                         ListenCase{
                                             "any_with_token", {"--listen", "0.0.0.0:8080", "--token-file", "t"}, -1},
                                         ListenCase{"name_not_address", {"--listen", "meter.example:8080"}, 2},
                                         ListenCase{"port_too_big", {"--listen", "127.0.0.1:65536"}, 2},
                                         ListenCase{"no_port", {"--listen", "127.0.0.1"}, 2}),
                         [](const testing::TestParamInfo<ListenCase>& info) { return std::string(info.param.name); });

// The default follows the store: its path with ".sock" added, also when the store's own path is
// the default. An explicit --control-socket wins over both.
TEST(ControlSocketOption, DefaultsToTheStorePlusSock) {
  const struct {
    std::vector<std::string> args;
    const char* socket;
  } cases[] = {
      {{}, "qlt507d-history.db.sock"},
      {{"--store", "/var/lib/q/h.db"}, "/var/lib/q/h.db.sock"},
      {{"--store", "/var/lib/q/h.db", "--control-socket", "/run/q.sock"}, "/run/q.sock"},
  };
  for (const auto& c : cases) {
    // New options for each case, so that no path from the case before can pass for a default.
    HostOptions options;
    ASSERT_EQ(-1, Parse(c.args, options));
    EXPECT_EQ(c.socket, options.control_socket);
  }
}

using Kind = HostOptions::Request::Kind;

struct RequestCase {
  const char* name;
  std::vector<std::string> args;
  bool ok;
  Kind kind;
  // long long, because it must hold both 4294967295 and -2147483648, which no 32-bit type can.
  long long number;  // the value id, the code or the write's address
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class CommandLineRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(CommandLineRequest, ReadWhole) {
  const RequestCase& c = GetParam();
  HostOptions options;
  const int status = Parse(c.args, options);
  // A refused request has only its exit status to check; the kind and the 0 in such a case merely
  // fill the fields.
  if (!c.ok) {
    EXPECT_EQ(2, status);
    return;
  }
  ASSERT_EQ(-1, status);
  // An ASSERT, since the next line takes element 0 and must not run on an empty list.
  ASSERT_EQ(1u, options.requests.size());
  const HostOptions::Request& r = options.requests[0];
  EXPECT_EQ(c.kind, r.kind);
  // The kind tells which field of the request was filled; each is widened to long long, so that
  // one comparison serves all three.
  const long long number = c.kind == Kind::GetValue ? static_cast<long long>(r.value_id)
                           : c.kind == Kind::Code   ? r.code
                                                    : r.write.address;
  EXPECT_EQ(c.number, number);
}

// The values sit on both sides of each limit. 4294967296 is 2 to the 32nd: cut to 32 bits it would
// become 0 and pass for value id 0 or register 0, so it must be refused and not wrapped.
// 0x80000000 is 2147483648, which a signed 32-bit value id would turn negative.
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
