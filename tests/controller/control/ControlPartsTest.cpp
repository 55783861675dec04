// The control endpoint's parts that need no meter: the token file, its settings from the options,
// the socket file, and /metrics' text as a Prometheus parser reads it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "Curl.h"
#include "ParseJson.h"
#include "TempDir.h"
#include "app/HostProgram.h"
#include "config/HostOptions.h"
#include "control/BearerToken.h"
#include "control/ControlServer.h"
#include "control/Metrics.h"
#include "service/DeviceService.h"

namespace {

// A host with no devices: what the socket and its file need.
class NoDevices : public DeviceService {
 public:
  // An empty list still makes /devices answer 200, which the socket tests use to tell that a
  // server is up.
  std::vector<DeviceView> Devices() const override { return {}; }
  bool Device(uint32_t, DeviceView&) const override { return false; }
  // The job is dropped without being run, so nothing may wait on one submitted here.
  Submitted Submit(uint32_t, Job) override { return Submitted::UnknownDevice; }
  void AddObserver(DeviceObserver*) override {}
};

struct TokenCase {
  const char* name;
  const char* text;  // nullptr: no file
  mode_t mode;
  bool ok;
  // The expected token when ok is true, otherwise a part of the error text.
  const char* token_or_error;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenFile : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenFile, ReadOnceWithItsMode) {
  const TokenCase& c = GetParam();
  TempDir dir;
  const std::string path = c.text == nullptr ? dir.Path("token") : dir.Write("token", c.text, c.mode);
  // A value set beforehand shows that a failed Read leaves the caller's token as it was.
  std::string token = "before";
  std::string error;
  EXPECT_EQ(c.ok, BearerToken::Read(path, token, error)) << error;
  if (c.ok) {
    EXPECT_EQ(c.token_or_error, token);
  } else {
    EXPECT_EQ("before", token);
    EXPECT_NE(std::string::npos, error.find(c.token_or_error)) << error;
    // The secret never shows in what is reported.
    if (c.text != nullptr && std::strlen(c.text) > 0) {
      // Each non-empty text in the table contains this word, so the check covers all of them. A
      // new failing case should contain it too.
      EXPECT_EQ(std::string::npos, error.find("s3cret")) << error;
    }
  }
}

// Group access is accepted, as 0640 shows, while a read bit (0644) or a write bit (0602) for
// others is refused. Those two files hold a valid token, so only the mode can be the cause. One
// line feed at the end is dropped, but a second line is an error.
INSTANTIATE_TEST_SUITE_P(Cases, TokenFile,
                         testing::Values(TokenCase{"owner_only", "s3cret-token", 0600, true, "s3cret-token"},
                                         TokenCase{"line_feed_dropped", "s3cret-token\n", 0640, true, "s3cret-token"},
                                         TokenCase{"world_readable", "s3cret-token\n", 0644, false,
                                                   "others may read or write it (mode 0644)"},
                                         TokenCase{"world_writable", "s3cret-token\n", 0602, false,
                                                   "others may read or write it"},
                                         TokenCase{"empty", "", 0600, false, "one line"},
                                         TokenCase{"two_lines", "s3cret\nmore\n", 0600, false, "one line"},
                                         TokenCase{"missing", nullptr, 0, false, "No such file"}),
                         [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// The pairs differ in the last byte, in length either way, and by repetition, which would fool a
// comparison that starts again at the end of the shorter text. Two empty texts count as different,
// so an unset token is not matched by an empty one.
TEST(SameToken, EqualOnlyForTheSameBytes) {
  const struct {
    const char* given;
    const char* expected;
    bool same;
  } cases[] = {
      {"abc123", "abc123", true},
      {"abc124", "abc123", false},
      {"abc12", "abc123", false},
      {"abc1234", "abc123", false},
      {"abc123abc123", "abc123", false},
      {"", "abc123", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.same, BearerToken::Same(c.given, c.expected)) << c.given << " vs " << c.expected;
}

TEST(ControlSettings, FromTheCommandLineWithTheTokenRead) {
  TempDir dir;
  const std::string good = dir.Write("good", "s3cret\n", 0600);
  const std::string open = dir.Write("open", "s3cret\n", 0644);
  const struct {
    std::string token_file;
    bool ok;
    const char* token;
  } cases[] = {{"", true, ""}, {good, true, "s3cret"}, {open, false, ""}};
  // The file with mode 0644 makes the call fail and leaves the token empty. The socket path, host
  // and port are expected in all three cases, so they must be filled in even then.
  for (const auto& c : cases) {
    HostOptions options;
    options.store = "/var/lib/q/h.db";
    options.listen = "127.0.0.1:9000";
    options.token_file = c.token_file;
    std::string error;
    // ControlSettings takes the parsed address from the options, so the test fills it from the
    // text first.
    ASSERT_TRUE(ListenAddress::Parse(options.listen, options.listen_address, error)) << error;
    ControlServer::Settings settings;
    EXPECT_EQ(c.ok, HostProgram::ControlSettings(options, settings, error)) << c.token_file << ": " << error;
    EXPECT_EQ(c.token, settings.token);
    // The socket path is the store's path with ".sock" added.
    EXPECT_EQ("/var/lib/q/h.db.sock", settings.socket_path);
    EXPECT_EQ("127.0.0.1", settings.tcp_host);
    EXPECT_EQ(9000, settings.tcp_port);
  }
}

// A socket left behind by a process that is gone.
void LeaveStaleSocket(const std::string& path) {
  // bind creates the file and close does not remove it. As listen is never called, nobody can
  // accept a connection on what remains.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // One byte less than the field is copied into a zeroed structure, so the path always ends in a
  // zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
  close(fd);
}

class SocketFile : public testing::Test {
 protected:
  CurlReply Devices(const std::string& socket) { return Curl({"--unix-socket", socket, "http://localhost/devices"}); }
  TempDir dir_;
  NoDevices service_;
};

TEST_F(SocketFile, MadeWithMode0660AndRemovedAtStop) {
  const std::string path = dir_.Path("host.sock");
  ControlServer server(service_);
  std::string error;
  // The settings are given by position, so a field added or moved in ControlServer::Settings
  // affects each of these lists.
  ASSERT_TRUE(server.Start({path, "", 0, "", 30000, "", 15000}, error)) << error;
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type and keeps the permission and special bits, so the mode must be
  // exactly 0660.
  EXPECT_EQ(0660u, st.st_mode & 07777);
  const CurlReply reply = Devices(path);
  EXPECT_EQ(200, reply.status) << reply.error;
  const Json::Value answer = ParseJson(reply.body);
  // Compared with an empty array because a missing member would read as null, which is not equal
  // to it.
  EXPECT_EQ(Json::Value(Json::arrayValue), answer["devices"]) << reply.body;
  server.Stop();
  EXPECT_NE(0, lstat(path.c_str(), &st));
}

TEST_F(SocketFile, AStaleSocketIsReplaced) {
  const std::string path = dir_.Path("host.sock");
  // The file already exists when Start runs, and a plain bind to that path would fail with
  // "address in use".
  LeaveStaleSocket(path);
  ControlServer server(service_);
  std::string error;
  ASSERT_TRUE(server.Start({path, "", 0, "", 30000, "", 15000}, error)) << error;
  EXPECT_EQ(200, Devices(path).status);
}

TEST_F(SocketFile, RefusedWhenTheSocketIsServedOrThePathIsNoSocket) {
  const std::string served = dir_.Path("served.sock");
  // Stays up through the whole test, so that the second server meets a live owner and the last
  // check can reach it.
  ControlServer first(service_);
  std::string error;
  ASSERT_TRUE(first.Start({served, "", 0, "", 30000, "", 15000}, error)) << error;
  const std::string plain = dir_.Write("plain", "keep me", 0600);

  const struct {
    std::string path;
    const char* error;
  } cases[] = {{served, "another host is serving on it"}, {plain, "exists and is not a socket"}};
  for (const auto& c : cases) {
    ControlServer second(service_);
    // The string is shared by all the calls, so text from the case before must not satisfy the
    // search below.
    error.clear();
    EXPECT_FALSE(second.Start({c.path, "", 0, "", 30000, "", 15000}, error)) << c.path;
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
  // Neither was touched: the first host still serves, the file keeps its text.
  EXPECT_EQ(200, Devices(served).status);
  std::ifstream in(plain);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ("keep me", text);
}

// Runs the parser on `text`: one [name, labels, value, type] per sample.
std::vector<Json::Value> Parse(const std::string& text, int& status) {
  TempDir dir;
  const std::string in = dir.Write("metrics.txt", text, 0600);
  const std::string out = dir.Path("samples");
  // The status is handed to the caller because ASSERT macros cannot be used in a function that
  // returns a value.
  status = std::system(("/usr/bin/python3 " QLT507D_PARSE_METRICS " < " + in + " > " + out).c_str());
  std::vector<Json::Value> samples;
  std::ifstream lines(out);
  for (std::string line; std::getline(lines, line);) samples.push_back(ParseJson(line));
  return samples;
}

TEST(MetricsText, LabelValuesRoundTripThroughAPrometheusParser) {
  // Keys a parser reads wrongly unless they are escaped.
  const std::vector<std::string> keys = {"P总", "a\"quote", "back\\slash", "line\nfeed", "功率因数"};
  DeviceService::DeviceView d;
  d.data_id = 7;
  d.state = "online";
  d.counters["rounds"] = 3;
  d.counters["crcErrors"] = 1;
  d.has_round = true;
  d.last_round_utc_ms = 1797619995626;  // 2026-12-18T18:53:15.626Z
  Json::Value doc(Json::objectValue);
  // The values are 0, 1.5, 3, 4.5 and 6, which a double holds exactly, so they can be compared
  // with EXPECT_EQ after the trip through text.
  for (size_t i = 0; i < keys.size(); ++i) doc[keys[i]] = 1.5 * static_cast<double>(i);
  doc["更新时间"] = "2024-1-2 3:4:5";
  d.snapshot = Json::FastWriter().write(doc);

  int status = -1;
  // The time given is 1797619998126 - 1797619995626 = 2500 ms after the last round, hence the age
  // of 2.5 seconds expected below.
  const std::string text = Metrics::Render({d}, 1797619998126);
  const std::vector<Json::Value> samples = Parse(text, status);
  ASSERT_EQ(0, status);
  std::map<std::string, double> values;
  for (const Json::Value& s : samples) {
    const std::string name = s[0].asString();
    if (name == "qlt507d_snapshot_value") {
      EXPECT_EQ("7", s[1]["data_id"].asString());
      values[s[1]["key"].asString()] = s[2].asDouble();
    }
    if (name == "qlt507d_last_round_age_seconds") {
      EXPECT_DOUBLE_EQ(2.5, s[2].asDouble());
    }
    if (name == "qlt507d_last_round_timestamp_seconds") {
      EXPECT_EQ("gauge", s[3].asString());
      EXPECT_DOUBLE_EQ(1797619995.626, s[2].asDouble());
    }
    if (name == "qlt507d_crc_errors_total") {
      EXPECT_EQ(1.0, s[2].asDouble());
    }
  }
  // Five distinct keys must come back. Two keys merged by bad escaping, or a sample made from the
  // time text, would change the count.
  ASSERT_EQ(keys.size(), values.size());  // the time text is no number
  // The stamp to the millisecond, as written.
  EXPECT_NE(std::string::npos, text.find("\nqlt507d_last_round_timestamp_seconds{data_id=\"7\"} 1797619995.626\n"))
      << text;
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(1.5 * static_cast<double>(i), values[keys[i]]) << keys[i];
}

// Only the quote, the backslash and the line feed change, and each becomes two characters: a line
// feed turns into a backslash and the letter n. Other bytes, such as those of a UTF-8 character,
// pass through as they are.
TEST(MetricsText, EscapeLabel) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"P总", "P总"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(c.out, Metrics::EscapeLabel(c.in)) << c.in;
}

}  // namespace
