// Inputs the host cannot work with: one line on stderr naming the cause (and the device where
// there is one), the documented exit status, and the store as it was.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

// Runs the host on one broken input per case and checks its exit status, its stderr and the store.
// SetUp first fills the store by a good run, so there is something to lose. The test body then
// picks the plug-in file by the case's kind, puts real paths in place of the $ markers, and starts
// the host on the bad configuration. Cases that expect status 2 demand an identical store; the
// others demand that the earlier history is still there, row for row, at the front.
enum class PluginKind { Built, Missing, NotSharedObject, NoEntry };

struct BadInput {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores, as gtest requires.
  const char* name;
  PluginKind plugin;
  const char* config;  // $PORT stands for a port that does not exist
  // Appended after the common arguments, in this order; an option and its value are two separate
  // entries.
  std::vector<std::string> extra;
  int status;
  // Looked for as a part of stderr. A closing \n pins the end of the line; an entry without it
  // leaves the rest of the wording open, as for the loader's own text about a file that is no
  // library.
  const char* message;  // $PLUGIN, $CONFIG and $PORT stand for their paths
};

// Found by gtest through argument-dependent lookup, so it has to stay in the namespace of
// BadInput; failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

// The search resumes behind the inserted text, so a replacement that contains the marker is not
// replaced again: "a" to "aa" in "ba" gives "baa" and stops. The marker must not be empty, since
// an empty string is found at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::string::size_type at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Names no unit, speed or format, so the defaults apply: unit 1 at 9600 8N1, which is what the
// port messages below spell out.
const char kGoodConfig[] = R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT"}}]})";

class HostBadInput : public HostTest, public testing::WithParamInterface<BadInput> {
 protected:
  // A store with something in it already: one round of device 12 from a simulated meter.
  void SetUp() override {
    // Local to SetUp, so the simulator object is gone before the test body starts the host a
    // second time.
    SimProcess sim;
    const std::string config = WriteFile("good.json", OneDevice(12, sim.path()));
    std::vector<std::string> args = Base(config);
    args.push_back("--rounds");
    args.push_back("1");
    const HostRun run = HostRun::Of(args, dir_, false);
    // A fatal failure in SetUp makes gtest skip the test body, so no case is judged against a
    // store that was never filled.
    ASSERT_EQ(0, run.status) << run.err;
    before_ = Store();
    ASSERT_EQ(1u, before_.history.size());
  }

  StoreContents before_;
};

TEST_P(HostBadInput, SaysWhyAndKeepsTheStore) {
  const BadInput& c = GetParam();
  // Only a path: no file is created there, which is why opening it gives "No such file or
  // directory".
  const std::string port = Path("no-such-tty");
  std::string plugin = HostProcess::Plugin();
  switch (c.plugin) {
    case PluginKind::Missing:
      plugin = Path("absent.so");
      break;
    case PluginKind::NotSharedObject:
      plugin = WriteFile("text.so", "not a shared object, only text\n");
      break;
    case PluginKind::NoEntry:
      // A real library that lacks the get_providers entry, so the case gets past loading and fails
      // at the lookup.
      plugin = QLT507D_QORHOST_LIBRARY;
      break;
    case PluginKind::Built:
      break;
  }
  // The marker has to be replaced before the file is written, because the host reads the text as
  // it stands.
  const std::string config = WriteFile("bad.json", Replace(c.config, "$PORT", port));
  // Three rounds are needed by the offline case, whose message counts 3 polls in a row without a
  // round.
  std::vector<std::string> args = {"--plugin", plugin,     "--store", Path("store.db"), "--config",
                                   config,     "--rounds", "3",       "--interval",     "20"};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const HostRun run = HostRun::Of(args, dir_, false);

  EXPECT_EQ(c.status, run.status) << run.err;
  // Uses the same port, plugin and config strings that the host was given, so the message must
  // quote the paths exactly as passed.
  std::string message = Replace(Replace(Replace(c.message, "$PLUGIN", plugin), "$CONFIG", config), "$PORT", port);
  // Exactly one, not at least one: a port that fails at all three polls must not be reported three
  // times.
  EXPECT_EQ(1, Occurrences(run.err, message)) << run.err;

  const StoreContents after = Store();
  if (c.status == 2) {
    EXPECT_TRUE(after == before_);
  } else {
    // A run that went on restored device 12's cached record: one more round, nothing lost.
    ASSERT_GE(after.history.size(), before_.history.size());
    // Compares only the rows that existed before, as a run that went on may have added more; the
    // size check above keeps the index within the new history.
    for (size_t i = 0; i < before_.history.size(); ++i) EXPECT_EQ(before_.history[i], after.history[i]);
  }
}

// The broken JSON is 27 characters long, so its error is at column 28, just past the end. Where
// line settings disagree, device 13 has unit 2, so the clash of units does not come first; in the
// next case both devices fall back to unit 1 and do clash. The last two cases are the same run
// with status 3, each looking for one of its two messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostBadInput,
    testing::Values(
        BadInput{"MissingPlugin",
                 PluginKind::Missing,
                 kGoodConfig,
                 {},
                 2,
                 "qlt507d-host: plug-in $PLUGIN: No such file or directory\n"},
        BadInput{"PluginNotASharedObject",
                 PluginKind::NotSharedObject,
                 kGoodConfig,
                 {},
                 2,
                 "qlt507d-host: plug-in $PLUGIN: "},
        BadInput{"PluginWithoutEntry",
                 PluginKind::NoEntry,
                 kGoodConfig,
                 {},
                 2,
                 "qlt507d-host: plug-in $PLUGIN: no get_providers entry: not a device plug-in\n"},
        BadInput{"ConfigNotJson",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12,)",
                 {},
                 2,
                 "qlt507d-host: configuration $CONFIG: not valid JSON: Line 1, Column 28"},
        BadInput{"ConfigNotAnObject",
                 PluginKind::Built,
                 "[12]",
                 {},
                 2,
                 "qlt507d-host: configuration $CONFIG: not a configuration: expected an object"},
        BadInput{"DevicesNotAnArray",
                 PluginKind::Built,
                 R"({"devices": {"dataId": 12}})",
                 {},
                 2,
                 "qlt507d-host: configuration $CONFIG: \"devices\" must be an array of at least one device object\n"},
        BadInput{"DeviceWithoutDataId",
                 PluginKind::Built,
                 R"({"devices": [{"portSetting": {}}]})",
                 {},
                 2,
                 "qlt507d-host: configuration $CONFIG: devices[0] has no \"dataId\"\n"},
        BadInput{"DataIdTwice",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12}, {"dataId": 12}]})",
                 {},
                 2,
                 "qlt507d-host: configuration $CONFIG: device 12 (devices[1]): dataId 12 is given twice\n"},
        BadInput{"ModeThePluginCannotRead",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12, "appSetting": {"b_mode": [3]}, "portSetting": {"device": "$PORT"}}]})",
                 {},
                 2,
                 "qlt507d-host: device 12: settings refused: "},
        BadInput{"SignalThePluginCannotRead",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12, "appSetting": {"b_mode": "3"},
                     "thresholdSetting": {"Ua": {"SignalName": {"text": "Ua"}}}, "portSetting": {"device": "$PORT"}}]})",
                 {},
                 2,
                 "qlt507d-host: device 12: settings refused: "},
        BadInput{"UnitOutOfRange",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT", "unit": 0}}]})",
                 {},
                 2,
                 "qlt507d-host: device 12: settings refused: portSetting.unit must be a whole number from 1 to 247\n"},
        BadInput{"MisspeltPortKey",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT", "baudrate": 19200}}]})",
                 {},
                 2,
                 "qlt507d-host: device 12: settings refused: portSetting.baudrate: unknown key"},
        BadInput{"MisspeltDeviceKey",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12, "portSettings": {"device": "$PORT"}}]})",
                 {},
                 2,
                 "qlt507d-host: configuration $CONFIG: device 12 (devices[0]): unknown key \"portSettings\""},
        BadInput{"NoPortAtAll",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12}]})",
                 {},
                 2,
                 "qlt507d-host: device 12: portSetting: neither a serial device"},
        BadInput{"LineSettingsDisagree",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT"}},
                                 {"dataId": 13, "portSetting": {"device": "$PORT", "unit": 2, "baud": 19200}}]})",
                 {},
                 2,
                 "qlt507d-host: device 13: line $PORT is shared with device 12 but its settings differ: line format "
                 "19200 8N1 where the line has 9600 8N1\n"},
        BadInput{"SameUnitTwiceOnALine",
                 PluginKind::Built,
                 R"({"devices": [{"dataId": 12, "portSetting": {"device": "$PORT"}},
                                 {"dataId": 13, "portSetting": {"device": "$PORT"}}]})",
                 {},
                 2,
                 "qlt507d-host: device 13: unit 1 on $PORT is already device 12\n"},
        BadInput{"UnknownRequestTarget",
                 PluginKind::Built,
                 kGoodConfig,
                 {"--device-id", "99", "--snapshot"},
                 2,
                 "qlt507d-host: --device-id 99: no device with this dataId\n"},
        BadInput{"BadWriteArgument",
                 PluginKind::Built,
                 kGoodConfig,
                 {"--write", "40"},
                 2,
                 "qlt507d-host: '40': expected ADDR=VALUE with ADDR 0 to 65535\n"},
        // The run goes on: one line when the port first fails, one when the device goes offline.
        BadInput{"PortThatDoesNotOpen",
                 PluginKind::Built,
                 kGoodConfig,
                 {},
                 3,
                 "qlt507d-host: device 12: port $PORT (9600 8N1) does not open: No such file or directory "
                 "(retrying at every poll)\n"},
        BadInput{"PortThatDoesNotOpenGoesOffline",
                 PluginKind::Built,
                 kGoodConfig,
                 {},
                 3,
                 "qlt507d-host: device 12: offline: port $PORT (9600 8N1) does not open: No such file or directory "
                 "(3 polls in a row without a round)\n"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
