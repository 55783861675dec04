// Register writes from the command line: the request the meter gets, the outcome the plug-in
// judges from its answer, and the registers read back by the next poll.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

// One write with everything expected of it. What the meter did and what the host reports are kept
// apart, because with a wrong echo the registers change although the write counts as refused.
struct WriteCase {
  const char* name;
  std::vector<std::string> sim_args;
  std::vector<std::string> request;  // the host's option and its value
  int function;
  int address;
  std::vector<uint16_t> values;
  const char* sim_outcome;  // how the simulator logged the write
  bool carried_out;
  int outcome;          // the write outcome the host reports
  const char* counter;  // the counter the failure shows in, if any
  const char* outcome_text;
  const char* cause;  // nullptr when confirmed
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in WriteCase's namespace.
// Failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class HostWrite : public HostTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(HostWrite, OutcomeAndReadBack) {
  const WriteCase& c = GetParam();
  // With the readings frozen, a register that differs between the two polls can have been changed
  // only by the write.
  std::vector<std::string> sim_args = {"--freeze"};
  sim_args.insert(sim_args.end(), c.sim_args.begin(), c.sim_args.end());
  SimProcess sim(sim_args);
  const HostRun run = RunOneMeter(sim.path(), 2, 20, c.request);
  ASSERT_EQ(0, run.status) << run.err;

  // The meter got the write, between the two reads.
  const std::vector<SimProcess::Entry> log = sim.entries();
  // Exactly read, write, read. This holds for the faulty cases too, so a write that fails or goes
  // unanswered is not sent a second time.
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(3, log[0].function);
  EXPECT_EQ(c.function, log[1].function);
  EXPECT_EQ(c.address, log[1].address);
  EXPECT_EQ(c.values, log[1].values);
  EXPECT_EQ(c.sim_outcome, log[1].outcome);
  EXPECT_EQ(3, log[2].function);

  const std::vector<Json::Value> requests = run.Lines("request");
  ASSERT_EQ(1u, requests.size());
  // The request number follows from the Modbus function: 6, a single register, is 206, and 16,
  // several registers, is 210.
  EXPECT_EQ(c.function == 6 ? 206 : 210, requests[0]["request"].asInt());
  // The result is 0 in every case, even when the meter refuses or stays silent. How the write
  // ended is told by the outcome alone.
  EXPECT_EQ(0, requests[0]["result"].asInt());
  EXPECT_EQ(c.outcome, requests[0]["outcome"].asInt());
  // In the control endpoint's words.
  EXPECT_EQ(c.outcome_text, requests[0]["outcomeText"].asString());
  EXPECT_EQ(c.cause != nullptr ? c.cause : "", requests[0]["cause"].asString());

  // Read back: the second poll's words, as served and as stored.
  const std::vector<uint16_t>& before = log[0].words;
  const std::vector<uint16_t>& after = log[2].words;
  const StoreContents store = Store();
  ASSERT_EQ(2u, store.history.size());
  EXPECT_EQ(after, MeterRecord::Decode(store.history[1].record).regs);
  for (size_t i = 0; i < c.values.size(); ++i) {
    // The polled block begins at register 10, so an address less 10 is the index of its word.
    // Writing 11,12,13 from register 41 must show in words 31, 32 and 33.
    const size_t word = static_cast<size_t>(c.address - 10) + i;
    // A write that was not carried out must leave the words of the first poll as they were.
    EXPECT_EQ(c.carried_out ? c.values[i] : before[word], after[word]) << "register " << c.address + i;
  }

  // A failure may raise its own counter by one and no other. A wrong echo is in none of the four,
  // as the answer itself was well formed.
  const Json::Value& counters = run.lines.back()["counters"];
  for (const char* name : {"timeouts", "exceptions", "malformed", "crcErrors"})
    EXPECT_EQ(c.counter != nullptr && std::string(c.counter) == name ? 1 : 0, counters[name].asInt()) << name;
}

// Both kinds of write are tried with a good answer (outcome 1) and with a wrong echo (3). For no
// usable answer (-1), the single write gets an exception and the multiple one silence. Address
// 0x28 is 40 again, which checks that hexadecimal is read. The case names become part of the test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostWrite,
    testing::Values(
        WriteCase{"SingleConfirmed", {}, {"--write", "40=7"}, 6, 40, {7}, "ok", true, 1, nullptr, "confirmed", nullptr},
        WriteCase{"MultipleConfirmed",
                  {},
                  {"--write-multi", "41=11,12,13"},
                  16,
                  41,
                  {11, 12, 13},
                  "ok",
                  true,
                  1,
                  nullptr,
                  "confirmed",
                  nullptr},
        WriteCase{"SingleWrongEcho",
                  {"--fault", "echo"},
                  {"--write", "0x28=300"},
                  6,
                  40,
                  {300},
                  "echo",
                  true,
                  3,
                  nullptr,
                  "refused",
                  "the answer did not echo the write"},
        WriteCase{"MultipleWrongEcho",
                  {"--fault", "echo"},
                  {"--write-multi", "44=1,2"},
                  16,
                  44,
                  {1, 2},
                  "echo",
                  true,
                  3,
                  nullptr,
                  "refused",
                  "the answer did not echo the write"},
        WriteCase{"SingleException",
                  {"--fault", "exception:fn=6"},
                  {"--write", "40=9"},
                  6,
                  40,
                  {9},
                  "exception",
                  false,
                  -1,
                  "exceptions",
                  "not answered",
                  "exception answer: exception 4 (Slave device or server failure)"},
        WriteCase{"MultipleUnanswered",
                  {"--fault", "silent:fn=16"},
                  {"--write-multi", "40=5,6"},
                  16,
                  40,
                  {5, 6},
                  "silent",
                  false,
                  -1,
                  "timeouts",
                  "not answered",
                  "no answer (time-out)"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The table gives a write's outcome in the same words, and why it was not confirmed.
class HostWriteTable : public HostTest {};

TEST_F(HostWriteTable, SaysTheOutcomeAndWhy) {
  // The fault is limited to function 6, so in one run the single write is refused and the multiple
  // write confirmed.
  SimProcess sim({"--freeze", "--fault", "echo:fn=6"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path(), "\"timeoutMs\": 100"));
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--rounds", "1", "--write", "40=7", "--write-multi", "41=1,2"}) args.push_back(a);
  const HostRun run = HostRun::Of(args, dir_, false);
  ASSERT_EQ(0, run.status) << run.err;
  // The reason is appended only to the refused write; the confirmed line ends right after its
  // outcome.
  EXPECT_EQ(1, Occurrences(run.out,
                           "device 12: write 40=7 (request 206): refused (write outcome 3): the answer did not echo "
                           "the write\n"))
      << run.out;
  EXPECT_EQ(1, Occurrences(run.out, "device 12: write 41=1,2 (request 210): confirmed (write outcome 1)\n")) << run.out;
}

class HostRequests : public HostTest {};

// Every request kind, in the order given, one line each, on the device --device-id names.
TEST_F(HostRequests, RunInTheOrderGivenOnTheChosenDevice) {
  SimProcess sim({"--freeze"});
  // Both devices name the same port and differ in their unit, so they have to take turns on one
  // line.
  const std::string config = WriteFile(
      "two.json", "{\"devices\": [{\"dataId\": 12, \"portSetting\": {\"device\": \"" + sim.path() +
                      "\"}}, {\"dataId\": 13, \"portSetting\": {\"device\": \"" + sim.path() + "\", \"unit\": 2}}]}");
  std::vector<std::string> args = Base(config);
  // The write stands between two requests of code 0, so their outcomes show whether the order was
  // kept: -1 before the write and 1 after it.
  for (const char* a :
       {"--rounds", "1", "--json", "--device-id", "12", "--code", "0", "--write", "40=7", "--code", "0",
        "--json-request", "{\"signal_id\": 1}", "--json-request", "{unclosed", "--snapshot", "--get-value", "7:Ua"})
    args.push_back(a);
  const HostRun run = HostRun::Of(args, dir_, true);
  // Unit 2 never answers, so device 13 completes no round.
  EXPECT_EQ(3, run.status) << run.err;

  // Both devices polled, one after the other, on the one line.
  const std::vector<Json::Value> rounds = run.Lines("round");
  // The unanswered poll also prints a round line, with an error in place of success, so one round
  // of two devices gives two lines.
  ASSERT_EQ(2u, rounds.size());
  EXPECT_EQ(12u, rounds[0]["dataId"].asUInt());
  EXPECT_TRUE(rounds[0]["ok"].asBool());
  EXPECT_EQ(13u, rounds[1]["dataId"].asUInt());
  EXPECT_EQ("no answer (time-out)", rounds[1]["error"].asString());
  EXPECT_NE(std::string::npos, run.err.find("qlt507d-host: device 13: no round completed in 1 poll\n"));

  const std::vector<Json::Value> requests = run.Lines("request");
  ASSERT_EQ(7u, requests.size());
  // The requests name no device themselves; --device-id 12 must apply to all seven, though 13 is
  // configured too.
  for (const Json::Value& r : requests) EXPECT_EQ(12u, r["dataId"].asUInt());
  EXPECT_EQ(-1, requests[0]["outcome"].asInt());  // no write yet
  EXPECT_EQ(1, requests[1]["outcome"].asInt());
  EXPECT_EQ(1, requests[2]["outcome"].asInt());
  EXPECT_EQ(310, requests[3]["request"].asInt());
  // Result 0 for JSON that parses; the unclosed text after it must fail by itself and not hold up
  // the requests that follow.
  EXPECT_EQ(0, requests[3]["result"].asInt());
  EXPECT_EQ(-1, requests[4]["result"].asInt());  // the text does not parse
  EXPECT_EQ(801, requests[5]["request"].asInt());
  // The frozen meter serves the same words throughout, so the first word of the first read is the
  // value the snapshot must show.
  EXPECT_EQ(ServedReads(sim).at(0)[0], requests[5]["snapshot"]["Ua"].asDouble());
  EXPECT_EQ(-1, requests[6]["result"].asInt());
  EXPECT_EQ("\xE4\xB8\x8D\xE6\x94\xAF\xE6\x8C\x81\xE5\x8F\x98\xE9\x87\x8F",
            requests[6]["text"].asString());  // 不支持变量
}

}  // namespace
