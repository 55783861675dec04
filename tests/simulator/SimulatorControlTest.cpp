// Controlling the simulator: signals, --link, --log, --pace, the command line, and an
// independent master (mbpoll) reading it.

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "ModbusMaster.h"
#include "ProgramRun.h"
#include "SimProcess.h"
#include "TempDir.h"

namespace {

using Words = std::vector<std::uint16_t>;

// readlink() adds no terminating zero, so the string is built from the returned length. Empty when
// the path is missing or is not a link.
std::string LinkTarget(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// lstat() looks at the link itself: a link whose pty is gone still counts as there, where stat()
// would report it missing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(SimulatorControlTest, MuteSilencesTheMeterUntilUnmuted) {
  SimProcess sim({"--freeze"});
  ModbusMaster master(sim.path());
  Words words;
  ASSERT_EQ(master.Read(10, 2, words), 0);
  sim.mute();
  EXPECT_EQ(master.Read(10, 2, words), ETIMEDOUT);
  EXPECT_EQ(master.WriteOne(20, 5), ETIMEDOUT);
  sim.unmute();
  ASSERT_EQ(master.Read(20, 1, words), 0);
  EXPECT_NE(words[0], 5) << "a write while muted is not carried out";

  // The log holds muted requests too, so all four appear in the order sent: read, read, write,
  // read.
  std::vector<std::string> outcomes;
  for (const auto& e : sim.entries()) outcomes.push_back(e.outcome);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "muted", "muted", "ok"}));
  EXPECT_NE(sim.errorText().find("muted"), std::string::npos);
}

TEST(SimulatorControlTest, SigUsr1TogglesAndSigUsr2Clears) {
  SimProcess sim({"--freeze"});
  ModbusMaster master(sim.path());
  Words words;
  std::string seen;
  // A read after each signal shows the state it left; without it, equal signals could merge while
  // pending. SIGUSR1 mutes, then unmutes; SIGUSR2 on a meter that answers changes nothing; SIGUSR1
  // mutes again, SIGUSR2 clears that and the last SIGUSR2 leaves it clear.
  for (int signal : {SIGUSR1, SIGUSR1, SIGUSR2, SIGUSR1, SIGUSR2, SIGUSR2}) {
    ::kill(sim.pid(), signal);
    seen += master.Read(10, 1, words) == 0 ? '.' : 'm';
  }
  EXPECT_EQ(seen, "m..m..");
}

TEST(SimulatorControlTest, EndsCleanlyOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    SimProcess sim;
    ::kill(sim.pid(), signal);
    EXPECT_EQ(sim.stop(), 0) << "signal " << signal << ": " << sim.errorText();
  }
}

TEST(SimulatorControlTest, LinkPointsAtTheClientPathAndFollowsRestarts) {
  TempDir dir;
  std::string link = dir.Path("meter");
  // What a simulator that crashed leaves behind: a link to a pty that is gone.
  ASSERT_EQ(::symlink("/dev/pts/999999", link.c_str()), 0);

  // Held by pointer so that the older simulator can be ended while the newer one runs. make_unique
  // cannot deduce a bare braced list, so the vector is spelled out.
  auto first = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link, "--freeze"});
  EXPECT_EQ(LinkTarget(link), first->path()) << "a stale link is replaced";
  {
    ModbusMaster master(link);
    Words words;
    EXPECT_EQ(master.Read(10, 48, words), 0);
  }

  // Takes the link over while the first simulator is still alive, so here the link it replaces is
  // not a stale one.
  SimProcess second({"--link", link, "--freeze"});
  EXPECT_EQ(LinkTarget(link), second.path());
  first.reset();
  EXPECT_EQ(LinkTarget(link), second.path()) << "the older simulator leaves the newer one's link";

  ModbusMaster master(link);
  Words words;
  EXPECT_EQ(master.Read(10, 48, words), 0);
  second.stop();
  EXPECT_FALSE(Exists(link)) << "the link goes with its simulator";
}

// A file that cannot be opened gives an empty string, which then differs from the text the caller
// expects.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whatever is at the path and is not a simulator's link stays as it was.
TEST(SimulatorControlTest, LinkRefusesToReplaceWhatIsNotAPtyLink) {
  struct Case {
    const char* name;
    // Returns void, which the ASSERT_EQ in some of the makers needs. A failed one leaves only the
    // maker; the lstat() after the call stops the test if nothing was created.
    std::function<void(const std::string&)> make;
    const char* says;
  };
  // The last two share the /dev/pts/ prefix with real ptys but have no number after it, so a check
  // of the prefix alone would not pass.
  const std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me\n"; }, "regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "directory"},
      {"link elsewhere", [](const std::string& p) { ASSERT_EQ(::symlink("/etc/hostname", p.c_str()), 0); },
       "/etc/hostname"},
      {"link to ptmx", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/pts/ptmx", p.c_str()), 0); },
       "/dev/pts/ptmx"},
      {"link to a pts folder", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/pts/", p.c_str()), 0); },
       "/dev/pts/"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Path("meter");
    c.make(path);
    struct stat before;
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.name;
    std::string target = LinkTarget(path);

    // A simulator that accepted the path would keep running; ProgramRun would then kill it after
    // 20 s and report 128 + 9 = 137 instead of 2.
    ProgramRun run({SimProcess::program(), "--link", path, "--freeze"});
    EXPECT_EQ(run.Status(), 2) << c.name << ": " << run.Output();
    EXPECT_NE(run.Output().find(path), std::string::npos) << c.name << ": " << run.Output();
    EXPECT_NE(run.Output().find(c.says), std::string::npos) << c.name << ": " << run.Output();
    EXPECT_EQ(run.Output().find("listening on"), std::string::npos) << c.name;

    struct stat after;
    // lstat() again, so that for a link it is the link's own inode and mode that must be
    // unchanged, not its target's.
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.name << " is gone";
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << " was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(LinkTarget(path), target) << c.name;
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(FileText(path), "keep me\n");
    }
  }
}

TEST(SimulatorControlTest, LogRecordsEveryRequestAndWhatWasServed) {
  // every=4 counts writes as well as reads, so the fourth request, a read, is the silent one.
  SimProcess sim({"--freeze", "--fault", "silent:every=4"});
  ModbusMaster master(sim.path());
  Words first, second;
  ASSERT_EQ(master.Read(10, 3, first), 0);
  ASSERT_EQ(master.WriteOne(11, 777), 0);
  ASSERT_EQ(master.WriteMany(12, {1, 2}), 0);
  EXPECT_EQ(master.Read(10, 3, second), ETIMEDOUT);
  // Registers 5 to 14 start below the first register, 10.
  EXPECT_EQ(master.Read(5, 10, second), EMBXILADD);
  sim.mute();
  EXPECT_EQ(master.Read(10, 3, second), ETIMEDOUT);
  sim.unmute();
  ASSERT_EQ(master.Read(10, 3, second), 0);

  auto lines = sim.logLines();
  ASSERT_EQ(lines.size(), 7u);
  std::string w0 = std::to_string(first[0]);
  // "words" are what a read was given, "values" what a write carried; the silent, illegal and
  // muted lines have neither. The last read covers 10 to 12: 10 keeps its frozen value, 11 has 777
  // and 12 has the 1 of {1, 2}, whose 2 went to 13.
  std::vector<std::string> expected = {
      "1 unit=1 fn=3 addr=10 count=3 outcome=ok words=" + w0 + "," + std::to_string(first[1]) + "," +
          std::to_string(first[2]),
      "2 unit=1 fn=6 addr=11 count=1 outcome=ok values=777",
      "3 unit=1 fn=16 addr=12 count=2 outcome=ok values=1,2",
      "4 unit=1 fn=3 addr=10 count=3 outcome=silent",
      "5 unit=1 fn=3 addr=5 count=10 outcome=illegal",
      "6 unit=1 fn=3 addr=10 count=3 outcome=muted",
      "7 unit=1 fn=3 addr=10 count=3 outcome=ok words=" + w0 + ",777,1",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(second, (Words{first[0], 777, 1}));
  EXPECT_EQ(sim.stop(), 0) << sim.errorText();
}

TEST(SimulatorControlTest, PacedAnswersAreTheSameAnswers) {
  for (const char* bits : {"10", "11"}) {
    // The requests are read, write, read, read. The third meets every=3 and fails; the fourth then
    // shows that the write took effect.
    SimProcess paced({"--freeze", "--pace", bits, "--fault", "exception:every=3"});
    ModbusMaster master(paced.path());
    Words words;
    ASSERT_EQ(master.Read(10, 48, words), 0) << bits;
    EXPECT_EQ(paced.entries().back().words, words);
    ASSERT_EQ(master.WriteMany(30, {5, 6}), 0);
    EXPECT_EQ(master.Read(30, 2, words), EMBXSFAIL);
    ASSERT_EQ(master.Read(30, 2, words), 0);
    EXPECT_EQ(words, (Words{5, 6}));
  }
}

// libmodbus sends each request as soon as the last answer is in, with no silence before it,
// and the longest write is a request that takes a quarter of a second to cross the line:
// every one of them is still answered, in order, with what it asked for.
TEST(SimulatorControlTest, PacedBackToBackRequestsAreEachAnswered) {
  for (const char* bits : {"10", "11"}) {
    SimProcess paced({"--freeze", "--pace", bits});
    ModbusMaster master(paced.path());
    // 123 registers make a request of 9 + 2 * 123 = 255 bytes: 2550 bits at 10 per character, 0.27
    // s at 9600 baud.
    Words longest(123);
    // Distinct values, 1000 to 1122, show up a word that was lost or shifted.
    for (std::size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<std::uint16_t>(1000 + i);
    Words words;
    ASSERT_EQ(master.Read(10, 48, words), 0) << bits;
    const Words first = words;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(master.Read(10, 48, words), 0) << bits << " read " << i;
      EXPECT_EQ(words, first);
    }
    // 48 registers from 10 fill the meter exactly, 10 to 57, so this write succeeds.
    ASSERT_EQ(master.WriteMany(10, Words(longest.begin(), longest.begin() + 48)), 0) << bits;
    ASSERT_EQ(master.Read(10, 48, words), 0) << bits;
    EXPECT_EQ(words, Words(longest.begin(), longest.begin() + 48));
    // 123 registers from 10 reach past the meter's last register: the whole request still
    // has to arrive before its exception answer.
    EXPECT_EQ(master.WriteMany(10, longest), EMBXILADD) << bits;
    const auto entries = paced.entries();
    // One read, three more in the loop, a write, a read and the refused write make 7; a request
    // split in two or run into its neighbour would change the count.
    ASSERT_EQ(entries.size(), 7u) << bits;
    EXPECT_EQ(entries.back().outcome, "illegal");
    EXPECT_EQ(entries.back().count, 123);
  }
}

TEST(SimulatorControlTest, PacedTcpAnswersAreTheSameAnswers) {
  SimProcess paced({"--tcp", "0", "--freeze", "--pace", "11"});
  ModbusMaster master(paced.path());
  Words words;
  ASSERT_EQ(master.Read(10, 48, words), 0);
  EXPECT_EQ(paced.entries().back().words, words);
}

TEST(SimulatorControlTest, MbpollReadsWhatTheLogRecords) {
  SimProcess sim({"--freeze"});
  // -0 makes -r 10 mean address 10 rather than 9, -t 4 picks holding registers and -1 polls once;
  // without -1 mbpoll would go on until ProgramRun killed it.
  ProgramRun mbpoll({"mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-t", "4", "-0", "-r", "10", "-c",
                     "48", "-1", sim.path()});
  ASSERT_EQ(mbpoll.Status(), 0) << mbpoll.Output();

  // Lines like "[30]: \t43815 (-21721)": the unsigned value comes first.
  std::regex line(R"(^\[(\d+)\]:\s+(\d+))");
  std::map<int, std::uint16_t> printed;
  std::istringstream in(mbpoll.Output());
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    // Output lines that show no register, such as a banner, do not match and are passed over.
    if (std::regex_search(text, m, line)) printed[std::stoi(m[1])] = static_cast<std::uint16_t>(std::stoul(m[2]));
  }
  auto log = sim.entries();
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].words.size(), 48u);
  // Checked before the loop, because operator[] there would add a 0 for a register that was not
  // printed.
  ASSERT_EQ(printed.size(), 48u) << mbpoll.Output();
  for (int i = 0; i < 48; ++i) EXPECT_EQ(printed[10 + i], log[0].words[i]) << "register " << 10 + i;
}

TEST(SimulatorControlTest, HelpDocumentsEveryRegister) {
  ProgramRun help({SimProcess::program(), "--help"});
  ASSERT_EQ(help.Status(), 0);
  // The number must open a line, after two spaces and before two more, so the same digits
  // elsewhere in the text do not count.
  for (int address = 10; address <= 57; ++address)
    EXPECT_NE(help.Output().find("\n  " + std::to_string(address) + "  "), std::string::npos) << address;
  for (const char* option :
       {"--device", "--tcp", "--bind", "--baud", "--parity", "--data-bits", "--stop-bits", "--unit", "--units",
        "--link", "--seed", "--freeze", "--set", "--fault", "--delay-ms", "--pace", "--log", "--quiet"})
    EXPECT_NE(help.Output().find(option), std::string::npos) << option;
}

TEST(SimulatorControlTest, RejectsBadCommandLines) {
  // A mistake on the command line exits 2; a device that does not open is a failure to run.
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  // Several cases sit just past a limit: registers are 10 to 57, a word ends at 65535, units run
  // from 1 to 247. silent:unit=3 fails because --units 1-2 does not serve 3, and silent:unit=2
  // because unit 1 alone is served by default.
  const std::vector<Case> cases = {
      {{"--set", "9=1"}, 2},
      {{"--set", "58=1"}, 2},
      {{"--set", "20=65536"}, 2},
      {{"--set", "20"}, 2},
      {{"--fault", "bogus"}, 2},
      {{"--fault", "silent:every=0"}, 2},
      {{"--tcp", "0", "--fault", "crc"}, 2},
      {{"--device", "/dev/null", "--tcp", "0"}, 2},
      {{"--tcp", "0", "--link", "/tmp/x"}, 2},
      {{"--bind", "0.0.0.0"}, 2},
      {{"--pace", "9"}, 2},
      {{"--parity", "X"}, 2},
      {{"--unit", "0"}, 2},
      {{"--unit", "248"}, 2},
      {{"--baud", "1000"}, 2},
      {{"--no-such-option"}, 2},
      {{"--unit"}, 2},
      {{"stray"}, 2},
      {{"--units", "0"}, 2},
      {{"--units", "248"}, 2},
      {{"--units", "3-1"}, 2},
      {{"--units", "1,,2"}, 2},
      {{"--units", "1-"}, 2},
      {{"--units", "a"}, 2},
      {{"--units", "1,2-x"}, 2},
      {{"--units", "+1"}, 2},
      {{"--unit", "1", "--units", "2"}, 2},
      {{"--units", "1-2", "--fault", "silent:unit=3"}, 2},
      {{"--fault", "silent:unit=2"}, 2},
      {{"--device", "/nonexistent/tty"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{SimProcess::program()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    ProgramRun run(argv);
    std::string shown;
    for (const auto& a : c.arguments) shown += a + " ";
    EXPECT_EQ(run.Status(), c.status) << shown << run.Output();
    EXPECT_FALSE(run.Output().empty()) << shown << "fails without saying why";
    EXPECT_EQ(run.Output().find("listening on"), std::string::npos) << shown;
  }
}
