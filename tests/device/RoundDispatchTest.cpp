// How a round reaches its steps: which calls go through the virtual operations, and where the
// "rvSize is " line falls among the controller's calls, also when a step throws.
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Sends each line written to std::cout into the controller's event list as "out:LINE", so one
// list shows the lines among the controller's calls.
class CoutToEvents : public std::streambuf {
 public:
  // rdbuf(this) installs this buffer and returns the previous one, which is kept for the
  // destructor. No put area is set up, so each character written to std::cout arrives in overflow.
  explicit CoutToEvents(RecordingController& controller) : controller_(controller), saved_(std::cout.rdbuf(this)) {}
  // Has to run before anything else prints to std::cout, which would otherwise go on pointing at a
  // destroyed buffer. The tests therefore keep the object in a block of its own.
  ~CoutToEvents() override { std::cout.rdbuf(saved_); }

 protected:
  // Collects characters until a newline, then notes the line without it: "rvSize is 3\n" becomes
  // the event "out:rvSize is 3". Text with no closing newline is never noted.
  int_type overflow(int_type c) override {
    if (c == '\n') {
      controller_.Note("out:" + line_);
      line_.clear();
    } else if (c != traits_type::eof()) {
      line_ += static_cast<char>(c);
    }
    // Returning eof would tell the stream that the write failed and stop later output; not_eof
    // gives a value other than eof whatever c is.
    return traits_type::not_eof(c);
  }

 private:
  RecordingController& controller_;
  std::streambuf* saved_;
  std::string line_;
};

// Leaves out the "exchange" and "open" events, so a round started by a poll compares equal to one
// started directly. Order and repeats are kept.
std::vector<std::string> RoundSteps(const RecordingController& controller) {
  std::vector<std::string> steps;
  for (const std::string& kind : controller.Kinds())
    if (kind != "exchange" && kind != "open") steps.push_back(kind);
  return steps;
}

// The meter with its publication and round completion overridden, each noting its call.
class OverridingMeter : public TestMeter {
 public:
  explicit OverridingMeter(RecordingController& controller) : TestMeter(controller), controller_(controller) {}

  // Notes first and then forwards, so a call that came through here would leave both this note and
  // the base class's effect.
  int SendSP(int record_id, const void* data, int len, bool delayed) override {
    controller_.Note("SendSP override");
    return TestMeter::SendSP(record_id, data, len, delayed);
  }
  void RoundDone() override {
    controller_.Note("RoundDone override");
    TestMeter::RoundDone();
  }

 private:
  RecordingController& controller_;
};

// The RoundDone override has to be the first step, which shows that the call into the round is
// virtual. A publication without a "SendSP override" note then shows that the round does not
// publish through the virtual SendSP. Overriding SendSP therefore does not intercept a round's
// record.
TEST(RoundDispatch, AnswerAndCacheReachTheOverriddenRoundButNotTheOverriddenSendSP) {
  struct Case {
    const char* how;
    // A plain function pointer is enough because the lambdas capture nothing; each gets its meter
    // as an argument.
    void (*complete)(OverridingMeter&);
  } cases[] = {
      {"read answer", [](OverridingMeter& m) { m.Poll(Words(100)); }},
      {"cache restore",
       [](OverridingMeter& m) {
         const std::vector<unsigned char> record(sizeof(QLT507D_Data_t), 0x11);
         EXPECT_EQ(1, m.LoadFromCache(record.data(), static_cast<int>(record.size())));
       }},
      {"cache restore from a string",
       [](OverridingMeter& m) { EXPECT_EQ(1, m.LoadFromCache(std::string(sizeof(QLT507D_Data_t), '\x22'))); }},
  };
  for (const Case& c : cases) {
    RecordingController controller;
    OverridingMeter meter(controller);
    StdoutOf([&] { c.complete(meter); });
    const std::vector<std::string> steps = RoundSteps(controller);
    // Stops the test here when no step was recorded, since front() on an empty vector is
    // undefined.
    ASSERT_FALSE(steps.empty()) << c.how;
    EXPECT_EQ("RoundDone override", steps.front()) << c.how;
    EXPECT_EQ(1u, controller.Of("publish").size()) << c.how;
    EXPECT_TRUE(controller.Of("SendSP override").empty()) << c.how;
  }
}

TEST(RoundDispatch, RvSizeLineFallsBetweenTheHookAndTheBatchCheck) {
  RecordingController controller;
  TestDevice device(controller);
  // The hook adds three rules, so a printed count of 3 is only possible once the hook has run.
  device.hook_rules = 3;
  {
    // The inner block ends the redirection before the comparison below.
    CoutToEvents lines(controller);
    device.RoundDone();
  }
  EXPECT_EQ((std::vector<std::string>{"publish", "reset", "hook", "out:rvSize is 3", "check", "history"}),
            RoundSteps(controller));
}

// A controller whose batch threshold check fails.
class FailingCheckController : public RecordingController {
 public:
  bool CheckThresholds(QORVDevice& device, std::vector<rule_value>& rules) override {
    // The base call comes first so that "check" is recorded before the failure.
    RecordingController::CheckThresholds(device, rules);
    throw std::runtime_error("threshold engine down");
  }
};

// A device whose own threshold hook fails.
class FailingHookDevice : public TestDevice {
 public:
  explicit FailingHookDevice(RecordingController& controller) : TestDevice(controller) {}
  void RunCheckThreshold() override {
    // Running the base hook first records "hook", so the event list shows that the hook was
    // entered before it threw.
    TestDevice::RunCheckThreshold();
    throw std::runtime_error("hook failed");
  }
};

// Exceptions leave RoundDone uncaught, and nothing is undone. When the batch check throws, the
// record is already published but not saved to history. When the hook throws, the "rvSize is "
// line and the batch check are missing as well.
TEST(RoundDispatch, AFailingStepLeavesTheStepsBeforeItDone) {
  {
    FailingCheckController controller;
    TestDevice device(controller);
    device.hook_rules = 1;
    {
      CoutToEvents lines(controller);
      EXPECT_THROW(device.RoundDone(), std::runtime_error);
    }
    EXPECT_EQ((std::vector<std::string>{"publish", "reset", "hook", "out:rvSize is 1", "check"}),
              RoundSteps(controller));
    EXPECT_EQ(1u, device.rule_values_.size()) << "the rules are cleared only after the history save";
  }
  {
    RecordingController controller;
    FailingHookDevice device(controller);
    {
      CoutToEvents lines(controller);
      EXPECT_THROW(device.RoundDone(), std::runtime_error);
    }
    EXPECT_EQ((std::vector<std::string>{"publish", "reset", "hook"}), RoundSteps(controller));
  }
}

}  // namespace
