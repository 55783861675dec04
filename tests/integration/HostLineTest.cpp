// A meter that stops answering and a line that goes away: counters, state lines, recovery.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

// Runs the host against simulated meters and checks its output lines, final counters and stored
// history against one another. Tests that change the meter or the port mid-run use a HostProcess:
// they wait for a line to appear, act, then end it with SIGTERM and wait for its exit before
// comparing totals. The others bound the run with --rounds, which counts polls whether answered or
// not, and read the finished HostRun.
class HostLine : public HostTest {
 protected:
  // Counts over all the output so far on each call, so it can serve as a WaitFor condition and be
  // compared with an earlier count.
  static int OkRounds(const HostProcess& host) {
    int n = 0;
    for (const Json::Value& line : host.Lines("round")) n += line["ok"].asBool() ? 1 : 0;
    return n;
  }
  // Searches everything written so far: a match proves the text appeared at some time, not when or
  // how often. Occurrences does the counting.
  static bool ErrHas(const HostProcess& host, const std::string& text) {
    return host.Err().find(text) != std::string::npos;
  }
  // Without --rounds the host polls until it is signalled; two failed polls in a row are enough
  // for offline.
  std::vector<std::string> Unbounded(const std::string& config) const {
    std::vector<std::string> args = Base(config);
    for (const char* a : {"--json", "--interval", "20", "--offline-after", "2"}) args.push_back(a);
    return args;
  }
};

TEST_F(HostLine, ASilentMeterGoesOfflineAndComesBack) {
  SimProcess sim;
  // Muted before the host starts, so no round can complete ahead of the offline line.
  sim.mute();
  const std::string config = OneMeter(sim.path());
  HostProcess host(Unbounded(config), dir_);

  ASSERT_TRUE(host.WaitFor([&] { return ErrHas(host, "device 12: offline: no answer (time-out)"); })) << host.Err();
  EXPECT_EQ(0, OkRounds(host));
  EXPECT_TRUE(ErrHas(host, "SPModbus get error\n"));  // --json moves the plug-in's lines to stderr
  EXPECT_TRUE(Store().history.empty());
  for (const Json::Value& line : host.Lines("round")) EXPECT_EQ("no answer (time-out)", line["error"].asString());

  sim.unmute();
  ASSERT_TRUE(host.WaitFor([&] { return OkRounds(host) >= 1; })) << host.Err();
  EXPECT_TRUE(ErrHas(host, "device 12: online again: the meter answers"));
  host.Signal(SIGTERM);
  // Totals are exact only once the host has exited; until then another poll could add a round
  // between two checks.
  ASSERT_EQ(0, host.Wait()) << host.Err();

  const std::vector<Json::Value> counters = host.Lines("counters");
  ASSERT_EQ(1u, counters.size());
  EXPECT_EQ("online", counters[0]["state"].asString());
  const int rounds = counters[0]["counters"]["rounds"].asInt();
  EXPECT_EQ(OkRounds(host), rounds);
  // Two time-outs are needed to go offline; more may follow before the unmute takes effect, so
  // only the lower bound is fixed.
  EXPECT_GE(counters[0]["counters"]["timeouts"].asInt(), 2);
  EXPECT_EQ(static_cast<size_t>(rounds), Store().history.size());
  // Going offline is reported on the change of state, not again for each further failed poll.
  EXPECT_EQ(1, Occurrences(host.Err(), "offline:"));
}

// A meter that answers later than its time-out, every third request, 200 ms after it: each
// late answer is drained and counted, the host says once how late it came and what timeoutMs
// would cover it, and the polls after it (each answer now listened after) make their rounds.
TEST_F(HostLine, AMeterThatAnswersLateIsToldOnceAndItsSuspectPollsCounted) {
  // Of the 7 polls, requests 3 and 6 are delayed: 7 - 2 = 5 rounds, with 2 time-outs and 2 stale
  // answers. The lateness message still appears only once.
  SimProcess sim({"--fault", "delay:every=3", "--delay-ms", "400"});
  const std::string config =
      WriteFile("meter.json", OneDevice(12, sim.path(), "\"timeoutMs\": 200, \"byteTimeoutMs\": 300"));
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--rounds", "7", "--interval", "0", "--json"}) args.push_back(a);
  const HostRun run = HostRun::Of(args, dir_, true);
  ASSERT_EQ(0, run.status) << run.err;
  const Json::Value& end = run.lines.back();
  ASSERT_EQ("counters", end["type"].asString());
  const Json::Value& counters = end["counters"];
  EXPECT_EQ(5, counters["rounds"].asInt());
  EXPECT_EQ(2, counters["timeouts"].asInt());
  EXPECT_EQ(2, counters["stale"].asInt());
  EXPECT_EQ(2, counters["suspect"].asInt());
  EXPECT_EQ(1, Occurrences(run.err, "later than timeoutMs 200 allows")) << run.err;
  EXPECT_EQ(1, Occurrences(run.err, "qlt507d-host: device 12: an answer came ")) << run.err;
  EXPECT_EQ(5u, Store().history.size());
}

// On a paced line a late answer's 101 bytes come over 105 ms, a read or two at a time: it is
// still one stale frame.
TEST_F(HostLine, ALateAnswerOnAPacedLineIsOneStaleFrame) {
  // The answer starts 700 ms after the request, 200 ms past the time-out. Only the first of 3
  // polls is delayed, which leaves 2 rounds.
  SimProcess sim({"--pace", "10", "--fault", "delay:first=1", "--delay-ms", "700"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path(), "\"timeoutMs\": 500"));
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--rounds", "3", "--interval", "0", "--json"}) args.push_back(a);
  const HostRun run = HostRun::Of(args, dir_, true);
  ASSERT_EQ(0, run.status) << run.err;
  const Json::Value& counters = run.lines.back()["counters"];
  EXPECT_EQ(2, counters["rounds"].asInt());
  EXPECT_EQ(1, counters["timeouts"].asInt());
  EXPECT_EQ(1, counters["stale"].asInt());
  EXPECT_EQ(1, counters["suspect"].asInt());
}

TEST_F(HostLine, AMeterThatNeverAnswersEndsABoundedRunWithStatus3) {
  SimProcess sim;
  sim.mute();
  const std::string config = OneMeter(sim.path());
  std::vector<std::string> args = Base(config);
  // Without --json the plug-in's lines stay on stdout, so they are counted in run.out below, while
  // the state lines are on stderr.
  for (const char* a : {"--rounds", "3", "--interval", "20"}) args.push_back(a);
  const HostRun run = HostRun::Of(args, dir_, false);
  EXPECT_EQ(3, run.status) << run.err;
  EXPECT_EQ(3, Occurrences(run.out, "SPModbus get error\n"));
  EXPECT_EQ(3, Occurrences(run.out, "no round: no answer (time-out)"));
  EXPECT_EQ(1, Occurrences(run.err, "device 12: offline: no answer (time-out) (3 polls in a row without a round)\n"));
  EXPECT_EQ(1, Occurrences(run.err, "device 12: no round completed in 3 polls\n"));
  EXPECT_TRUE(Store().history.empty());
}

TEST_F(HostLine, ASimulatorRestartedOnItsLinkIsPickedUpAgain) {
  const std::string link = Path("meter-link");
  // Held by pointer so that the simulator can be ended while the host is still running.
  auto first = std::make_unique<SimProcess>(std::vector<std::string>{"--link", link});
  const std::string config = OneMeter(link);
  HostProcess host(Unbounded(config), dir_);
  ASSERT_TRUE(host.WaitFor([&] { return OkRounds(host) >= 2; })) << host.Err();

  first.reset();
  ASSERT_TRUE(host.WaitFor([&] { return ErrHas(host, "device 12: offline:"); })) << host.Err();
  EXPECT_TRUE(ErrHas(host, "device 12: port " + link + " (9600 8N1) does not open: No such file or directory"));
  // Taken while the link is gone, so any round beyond this count must come from the second
  // simulator.
  const int rounds_before = OkRounds(host);

  SimProcess second({"--link", link});
  ASSERT_TRUE(host.WaitFor([&] { return OkRounds(host) > rounds_before; })) << host.Err();
  EXPECT_TRUE(ErrHas(host, "device 12: port " + link + " (9600 8N1) open again"));
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  const std::vector<Json::Value> counters = host.Lines("counters");
  ASSERT_EQ(1u, counters.size());
  EXPECT_EQ(1, counters[0]["counters"]["reconnects"].asInt());
  // How many polls find the port missing depends on how soon the second simulator is up, but the
  // port comes back just once.
  EXPECT_GE(counters[0]["counters"]["lineDown"].asInt(), 1);
  // What the second simulator served is what the last rounds stored.
  const std::vector<std::vector<uint16_t> > served = ServedReads(second);
  const StoreContents store = Store();
  // An empty list would let the loop below pass without comparing anything.
  ASSERT_FALSE(served.empty());
  ASSERT_GE(store.history.size(), served.size());
  // The first simulator's rows come first in the history, so only the tail is compared: with 5
  // rows stored and 3 served by the second, it starts at row 2. The size check above keeps this
  // unsigned subtraction from wrapping.
  const size_t offset = store.history.size() - served.size();
  for (size_t i = 0; i < served.size(); ++i)
    EXPECT_EQ(served[i], MeterRecord::Decode(store.history[offset + i].record).regs) << "read " << i;
}

}  // namespace
