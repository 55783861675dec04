// qlt507d-host as a service runs it: configurations it refuses by name or file, --check-config,
// --version, command-line errors, --log-level and where the plug-in's lines go, SIGHUP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `base` is a copy, so calls can be nested, as in With(With(Base(config), ...), c.args), without
// changing the caller's list.
std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// stderr holds exactly this one line.
void ExpectOneLine(const std::string& err, const std::string& starts, const std::string& holds) {
  // Exactly one newline in the whole text. If `holds` ends in a newline too, it also pins how the
  // line ends; without one, the rest of the line is left open.
  EXPECT_EQ(1, Occurrences(err, "\n")) << err;
  EXPECT_EQ(0u, err.find(starts)) << err;
  EXPECT_NE(std::string::npos, err.find(holds)) << err;
}

bool Exists(const std::string& path) {
  struct stat st;
  // Any failure of stat counts as absent, not only a missing file.
  return stat(path.c_str(), &st) == 0;
}

// Whether process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  // On Linux each entry in this directory is a link from a descriptor's number to the file it has
  // open.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  // Looks at descriptors 0 to 63 only. For a number that is not open readlink gives -1, and the
  // loop goes on to the next.
  for (int fd = 0; fd < 64; ++fd) {
    char target[4096];
    const ssize_t n = readlink((fds + std::to_string(fd)).c_str(), target, sizeof target);
    // readlink does not end the text with a null, so the string is built from the length it
    // returned. The link holds an absolute path, so `path` has to be absolute to match.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

// How the configuration reaches the host: as a file with the case's text, as a device that never
// ends, or as a FIFO nobody writes to, where only a signal ends the wait.
enum class Source { Text, DevZero, FifoThenSigterm };

struct BadConfig {
  const char* name;
  Source source;
  std::string text;     // $PORT stands for a path nothing listens on
  std::string message;  // $CONFIG stands for the configuration's path
};

void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name; }

class HostRefusesConfig : public HostTest, public testing::WithParamInterface<BadConfig> {};

// Run as it would poll and with --check-config: exit 2, one line naming the key or the file,
// no store made.
TEST_P(HostRefusesConfig, InOneLineNamingTheKeyOrTheFile) {
  const BadConfig& c = GetParam();
  std::string config;
  switch (c.source) {
    case Source::Text:
      // The port does not exist, but the configuration has to be refused before that matters: the
      // one line expected is about the configuration and not about the port.
      config = WriteFile("bad.json", Replace(c.text, "$PORT", Path("no-such-tty")));
      break;
    case Source::DevZero:
      // This read has no end of file, so only the host's size limit can stop it.
      config = "/dev/zero";
      break;
    case Source::FifoThenSigterm:
      config = Path("config.fifo");
      // Made once and used by both runs of the loop below; no process opens it for writing.
      ASSERT_EQ(0, mkfifo(config.c_str(), 0600));
      break;
  }
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "--check-config" : "polling");
    // Should the host accept the configuration by mistake, the limit of one round keeps it from
    // polling on without end.
    std::vector<std::string> args = With(Base(config), {"--rounds", "1"});
    if (check) args.push_back("--check-config");
    HostProcess host(args, dir_);
    if (c.source == Source::FifoThenSigterm) {
      // The descriptor shows up only once the host has opened the FIFO. A signal sent before that
      // would test the start of the program and not the wait for the text.
      ASSERT_TRUE(host.WaitFor([&] { return HasOpen(host.pid(), config); })) << host.Err();
      host.Signal(SIGTERM);
    }
    EXPECT_EQ(2, host.Wait());
    ExpectOneLine(host.Err(), "qlt507d-host: ", Replace(c.message, "$CONFIG", config));
    EXPECT_EQ("", host.Out());
    // Checked after each of the two runs, so a store made by the polling run is not put down to
    // --check-config.
    EXPECT_FALSE(Exists(Path("store.db")));
  }
}

// A configuration in good form followed by 1 MiB of blanks: the size is all there is to refuse.
const std::string kTooBig =
    R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT"}}]})" + std::string(1024 * 1024, ' ');

// Each text has a single mistake, so the message can only be about that one. NestedTooDeep, for
// instance, has an accepted b_mode next to 100 nested arrays, where 64 levels are the limit.
// Messages that end in a newline are compared to the end of the line, the others only as far as
// they go.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefusesConfig,
    testing::Values(
        BadConfig{"UnknownTopLevelKey", Source::Text,
                  R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT"}}], "mqqt": {}})",
                  "qlt507d-host: configuration $CONFIG: unknown key \"mqqt\" (known: devices, mqtt, history)\n"},
        BadConfig{"UnknownDeviceKey", Source::Text,
                  R"({"devices": [{"dataId": 12, "interval": 500, "portSetting": {"device": "$PORT"}}]})",
                  "qlt507d-host: configuration $CONFIG: device 12 (devices[0]): unknown key \"interval\""},
        BadConfig{"UnknownPortKey", Source::Text,
                  R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT", "baudrate": 19200}}]})",
                  "qlt507d-host: device 12: settings refused: portSetting.baudrate: unknown key (known: device, "
                  "tcp, unit, baud, parity, dataBits, stopBits, timeoutMs, byteTimeoutMs)\n"},
        BadConfig{"PortKeyOfTheWrongType", Source::Text,
                  R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT", "baud": "19200"}}]})",
                  "qlt507d-host: device 12: settings refused: portSetting.baud must be a whole number"},
        BadConfig{"ModeOfTheWrongType", Source::Text,
                  R"({"devices": [{"dataId": 12, "appSetting": {"b_mode": [3]}, "portSetting": {"device": "$PORT"}}]})",
                  "qlt507d-host: device 12: settings refused: appSetting.b_mode: not a text or a number"},
        BadConfig{"DataIdOfTheWrongType", Source::Text, R"({"devices": [{"dataId": "12"}]})",
                  "qlt507d-host: configuration $CONFIG: devices[0]: \"dataId\" must be a whole number"},
        BadConfig{"NestedTooDeep", Source::Text,
                  "{\"devices\": [{\"dataId\": 12, \"appSetting\": {\"b_mode\": 1, \"x\": " + std::string(100, '[') +
                      std::string(100, ']') + "}}]}",
                  "qlt507d-host: configuration $CONFIG: nested deeper than 64 levels\n"},
        BadConfig{"TooBig", Source::Text, kTooBig, "qlt507d-host: configuration $CONFIG: larger than 1 MiB\n"},
        BadConfig{"DevZero", Source::DevZero, "", "qlt507d-host: configuration /dev/zero: larger than 1 MiB\n"},
        BadConfig{"FifoWithoutWriterEndedBySigterm", Source::FifoThenSigterm, "",
                  "qlt507d-host: configuration $CONFIG: not read: signal 15 ended the wait for its text\n"}),
    [](const testing::TestParamInfo<BadConfig>& info) { return std::string(info.param.name); });

class LineService : public HostTest {};

TEST_F(LineService, CheckConfigOfAValidConfigurationTouchesNeitherStoreNorPort) {
  SimProcess sim;
  // Things that must pass: one port shared by two devices with different units, b_mode given as
  // text, and empty "mqtt" and "history" sections.
  const std::string config = WriteFile("meters.json", R"({"devices": [
      {"dataId": 12, "intervalMs": 1000, "appSetting": {"b_mode": "3"}, "thresholdSetting": {"Ua": {"ID": "1"}},
       "portSetting": {"device": ")" + sim.path() + R"(", "unit": 1, "baud": 9600}},
      {"dataId": 13, "portSetting": {"device": ")" + sim.path() +
                                                          R"(", "unit": 2}}], "mqtt": {}, "history": {}})");
  // A bound write is accepted too: it would only be sent after a polled round.
  const HostRun run = HostRun::Of(With(Base(config), {"--check-config", "--write-multi", "65534=1,2"}), dir_, false);
  EXPECT_EQ(0, run.status) << run.err;
  // The verdict goes to stderr, which is compared whole: one further line there would fail the
  // test.
  EXPECT_EQ("qlt507d-host: configuration " + config + ": valid, 2 devices\n", run.err);
  // The plug-in's lines are debug messages here, not shown at the default level.
  EXPECT_EQ("", run.out);
  EXPECT_FALSE(Exists(Path("store.db")));
  // The simulator logs the requests it gets, so an empty log shows that neither device was polled.
  EXPECT_TRUE(sim.entries().empty());
}

TEST_F(LineService, VersionIsOneLineOnStdout) {
  const HostRun run = HostRun::Of({"--version"}, dir_, false);
  EXPECT_EQ(0, run.status);
  // Compared whole, so that a script can rely on the line having nothing before or after it.
  EXPECT_EQ(std::string("qlt507d-host ") + QLT507D_VERSION + "\n", run.out);
  EXPECT_EQ("", run.err);
}

struct BadCommandLine {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const BadCommandLine& c, std::ostream* os) { *os << c.name; }

class HostRefusesCommandLine : public HostTest, public testing::WithParamInterface<BadCommandLine> {};

TEST_P(HostRefusesCommandLine, InOneLineWithTheProgramsName) {
  // The arguments are used as they stand, without Base(): neither a store nor a configuration is
  // added, and NoConfiguration depends on that.
  const HostRun run = HostRun::Of(GetParam().args, dir_, false);
  EXPECT_EQ(2, run.status);
  ExpectOneLine(run.err, "qlt507d-host: ", GetParam().message);
  EXPECT_EQ("", run.out);
  // No store is named on these command lines, so the file is looked for in dir_, the directory the
  // program runs in.
  EXPECT_FALSE(Exists(Path("qlt507d-history.db")));
}

// Most cases pass --simulate so that the missing configuration is not what gets refused. For the
// register limit, 3 values from 65534 would need 65534, 65535 and 65536, one too many; 0xFFFF is
// 65535, so a second value is already past the end. The message repeats the argument as typed but
// gives the address in decimal.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostRefusesCommandLine,
    testing::Values(BadCommandLine{"UnknownOption", {"--simulate", "--rounds=1", "--colour"}, "--colour"},
                    BadCommandLine{"StrayArgument", {"--simulate", "meters.json"}, "meters.json"},
                    BadCommandLine{"MissingValue", {"--config"}, "--config"},
                    BadCommandLine{"IntervalOutOfRange", {"--simulate", "--interval", "-1"}, "--interval"},
                    BadCommandLine{
                        "UnknownLogLevel", {"--simulate", "--log-level", "verbose"}, "--log-level: verbose not in"},
                    BadCommandLine{"CheckConfigOfTheSimulator", {"--simulate", "--check-config"}, "--check-config"},
                    BadCommandLine{"NoConfiguration", {"--rounds", "1"}, "no configuration"},
                    BadCommandLine{"WriteMultiPastTheLastRegister",
                                   {"--simulate", "--rounds", "1", "--write-multi", "65534=1,2,3"},
                                   "'65534=1,2,3': 3 registers from 65534 pass the last register, 65535\n"},
                    BadCommandLine{"WriteMultiOneRegisterPastTheEnd",
                                   {"--simulate", "--rounds", "1", "--write-multi", "0xFFFF=1,2"},
                                   "'0xFFFF=1,2': 2 registers from 65535 pass the last register, 65535\n"}),
    [](const testing::TestParamInfo<BadCommandLine>& info) { return std::string(info.param.name); });

// The three flags say which kinds of message a level lets through, one kind each for debug,
// warning and info.
struct LogLevel {
  const char* name;
  std::vector<std::string> args;
  bool plugin_lines_logged;  // "qlt507d-host: plug-in: rvSize is 0" on stderr
  bool state_changes;        // "qlt507d-host: device 12: online: ..." (warning)
  bool signal_notes;         // "qlt507d-host: signal 15: ..." (info)
};

void PrintTo(const LogLevel& c, std::ostream* os) { *os << c.name; }

class HostLogLevel : public HostTest, public testing::WithParamInterface<LogLevel> {};

// Two rounds, then SIGTERM: what each level shows on stderr; stdout carries the JSON lines only.
TEST_P(HostLogLevel, ShowsItsMessagesAndThePluginsLinesOnlyAtDebug) {
  const LogLevel& c = GetParam();
  SimProcess sim;
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  HostProcess host(With(With(Base(config), {"--json", "--interval", "20"}), c.args), dir_);
  // Two rounds must be out before the signal, because the check on the plug-in's lines below
  // counts on at least two of them.
  ASSERT_TRUE(host.WaitFor([&] { return host.Lines("round").size() >= 2; })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  const std::string err = host.Err();
  // Each check compares a flag with a count, so it works both ways: a message that must show and
  // does not fails, and so does one that shows where it must not.
  EXPECT_EQ(c.plugin_lines_logged, Occurrences(err, "qlt507d-host: plug-in: rvSize is 0\n") >= 2) << err;
  // Exactly one, although two rounds or more were polled: the line marks the change to online and
  // is not repeated at each answer.
  EXPECT_EQ(c.state_changes, Occurrences(err, "qlt507d-host: device 12: online: the meter answers\n") == 1) << err;
  EXPECT_EQ(c.signal_notes, Occurrences(err, "qlt507d-host: signal 15: ending after this poll\n") == 1) << err;
  // Never the plug-in's lines as they are: not on stdout, and on stderr only as log messages.
  EXPECT_EQ(Occurrences(err, "rvSize is 0\n"), Occurrences(err, "qlt507d-host: plug-in: rvSize is 0\n")) << err;
  // JsonLines() itself fails the test on a line that is not a JSON object, so this covers stray
  // text on stdout too.
  for (const Json::Value& line : host.JsonLines()) EXPECT_TRUE(line.isMember("type"));
  EXPECT_EQ(0, Occurrences(host.Out(), "rvSize"));
}

// Each level drops one kind more than the one before: info loses the plug-in's lines, warning also
// the signal note, error also the change of state.
INSTANTIATE_TEST_SUITE_P(Cases, HostLogLevel,
                         testing::Values(LogLevel{"Debug", {"--log-level", "debug"}, true, true, true},
                                         LogLevel{"Info", {"--log-level", "info"}, false, true, true},
                                         LogLevel{"Warning", {"--log-level", "warning"}, false, true, false},
                                         LogLevel{"Error", {"--log-level", "error"}, false, false, false}),
                         [](const testing::TestParamInfo<LogLevel>& info) { return std::string(info.param.name); });

// By default SIGHUP ends a process, so a host that did not handle it would be gone before the
// note.
TEST_F(LineService, SighupIsNotedAndPollingGoesOn) {
  SimProcess sim;
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  HostProcess host(With(Base(config), {"--json", "--interval", "20"}), dir_);
  // One round first, so that the signal meets a host that is already polling.
  ASSERT_TRUE(host.WaitFor([&] { return host.Lines("round").size() >= 1; })) << host.Err();
  host.Signal(SIGHUP);
  // The signal is handled at some later moment, so wait for the note instead of looking once.
  ASSERT_TRUE(host.WaitFor([&] { return host.Err().find("qlt507d-host: SIGHUP ignored\n") != std::string::npos; }))
      << host.Err();
  // Polls after the note: the host goes on.
  const size_t at_note = host.Lines("round").size();
  // Two more rounds, not one: the first may belong to a poll that was under way when the note was
  // written, the second began after it.
  ASSERT_TRUE(host.WaitFor([&] { return host.Lines("round").size() >= at_note + 2; })) << host.Err();
  EXPECT_TRUE(host.Running());
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait()) << host.Err();
  // SIGTERM still ends the host in order after a SIGHUP: status 0 and its counters printed once.
  EXPECT_EQ(1u, host.Lines("counters").size());
}

}  // namespace
