// An independent Modbus master (mbpoll) reads the same meter: what it reads is what the host
// stored.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

class HostPeer : public HostTest {};

// mbpoll's "[10]: \t2234" lines, with " (-21721)" after values above 32767.
std::vector<uint16_t> Registers(const std::string& output, int first, int count) {
  // Collects up to `count` consecutive registers from `first` on. The label looked for depends on
  // how many words are in already: with first 10 and two words read, only "[12]:" matches. Other
  // lines are skipped, and a missing register ends the collecting early, so the result comes out
  // shorter and the comparison fails.
  std::vector<uint16_t> words;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const std::string label = "[" + std::to_string(first + static_cast<int>(words.size())) + "]:";
    if (line.compare(0, label.size(), label) != 0) continue;
    // stoul skips the blank and tab after the label and stops at the first non-digit: "43815
    // (-21721)" gives 43815.
    words.push_back(static_cast<uint16_t>(std::stoul(line.substr(label.size()))));
    if (static_cast<int>(words.size()) == count) break;
  }
  return words;
}

TEST_F(HostPeer, MbpollReadsWhatTheHostStored) {
  // The host and mbpoll read one after the other, so the registers must not change in between.
  SimProcess sim({"--freeze"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  std::vector<std::string> args = Base(config);
  for (const char* a : {"--rounds", "1"}) args.push_back(a);
  const HostRun run = HostRun::Of(args, dir_, false);
  ASSERT_EQ(0, run.status) << run.err;
  const StoreContents store = Store();
  ASSERT_EQ(1u, store.history.size());

  const std::string command =
      std::string(QLT507D_MBPOLL) + " -m rtu -b 9600 -P none -a 1 -t 4 -0 -r 10 -c 48 -1 " + sim.path() + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string output;
  char buffer[512];
  // Read to the end of the output before pclose, which waits for mbpoll to finish.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_EQ(0, status) << output;

  EXPECT_EQ(MeterRecord::Decode(store.history[0].record).regs, Registers(output, 10, 48)) << output;
}

}  // namespace
