// Completing a round: the order of its steps and what each leaves behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

using boost::posix_time::second_clock;

// The controller's events that belong to the round, in order.
std::vector<std::string> RoundSteps(const RecordingController& controller) {
  std::vector<std::string> steps;
  for (const std::string& kind : controller.Kinds())
    if (kind != "exchange" && kind != "open") steps.push_back(kind);
  return steps;
}

// Calls RoundDone directly, with no port opened and no answer received, so the published record
// holds just what a test put into data_ plus the round's time stamp.
class RoundDoneTest : public testing::Test {
 protected:
  RoundDoneTest() : device(controller) {}

  // Tests that ignore the returned text still call this, which keeps the round's printed line out
  // of the test log.
  std::string Round() {
    return StdoutOf([&] { device.RoundDone(); });
  }

  RecordingController controller;
  TestDevice device;
};

TEST_F(RoundDoneTest, StepsRunInOrder) {
  device.hook_rules = 2;
  EXPECT_EQ("rvSize is 2\n", Round());
  EXPECT_EQ((std::vector<std::string>{"publish", "reset", "hook", "check", "history"}), RoundSteps(controller));
  // The event keeps the number of rules at the moment of the check. Two there and an empty vector
  // afterwards mean that the rules are dropped within the same round, after the check has seen
  // them.
  EXPECT_EQ(2u, controller.Of("check")[0].rules);
  EXPECT_TRUE(device.rule_values_.empty());
  EXPECT_TRUE(device.data_ready_);
  EXPECT_EQ(1, device.status_);
}

TEST_F(RoundDoneTest, EmptyRulesAreStillChecked) {
  EXPECT_EQ("rvSize is 0\n", Round());
  // The batch check is called even with nothing to check, so a controller must accept an empty
  // rule list.
  ASSERT_EQ(1u, controller.Of("check").size());
  EXPECT_EQ(0u, controller.Of("check")[0].rules);
}

TEST_F(RoundDoneTest, PublishesAndSavesTheWholeRecordUnderItsRecordId) {
  device.data_.data_id = 12;
  // The first and last registers, so a record cut short or shifted would show.
  device.data_.regs[0] = 0xABCD;
  device.data_.regs[47] = 0x1234;
  Round();
  const RecordingController::Event publish = controller.Of("publish").at(0);
  EXPECT_EQ(5156, publish.record_id);
  EXPECT_FALSE(publish.delayed);
  // 107 is 4 bytes of id, 48 registers of 2 bytes, and 7 bytes of time: two for the year and one
  // for each of the other five fields.
  ASSERT_EQ(107u, publish.bytes.size());
  EXPECT_EQ(publish.bytes, controller.Of("history").at(0).bytes);
  const QLT507D_Data_t record = RecordOf(publish.bytes);
  EXPECT_EQ(12u, record.data_id);
  EXPECT_EQ(0xABCD, record.regs[0]);
  EXPECT_EQ(0x1234, record.regs[47]);
}

TEST_F(RoundDoneTest, StampsTheRecordWithTheRoundsLocalTime) {
  // The clock counts whole seconds, so all three times are often equal; the comparisons below
  // therefore allow equality.
  const boost::posix_time::ptime before = second_clock::local_time();
  Round();
  const boost::posix_time::ptime after = second_clock::local_time();
  EXPECT_LE(before, device.last_update_);
  EXPECT_GE(after, device.last_update_);
  const calendar_time expected = get_ttime(device.last_update_);
  const QLT507D_Data_t record = RecordOf(controller.Of("publish").at(0).bytes);
  // Compares the published bytes rather than data_, so the stamp must already be in place when the
  // record goes out.
  EXPECT_EQ(0, std::memcmp(&expected, &record.update_time, sizeof expected));
}

// The flag ends up as hook or batch result, whatever it was before. The second row matters most:
// assigning the batch result alone would lose the alarm that the hook raised.
TEST_F(RoundDoneTest, AlarmFlagIsTheOutcomeOfBothChecks) {
  struct Case {
    bool flag_before;
    bool hook_raises;
    bool batch_result;
    bool expected;
  } cases[] = {
      {true, false, false, false},  // a round clears the last round's alarm
      {false, true, false, true},   // the hook's alarm survives a quiet batch check
      {false, false, true, true},
      {false, true, true, true},
  };
  for (const Case& c : cases) {
    // Set anew for each row, so one device can serve them all.
    device.alarm_flag_ = c.flag_before;
    device.hook_raises_alarm = c.hook_raises;
    controller.check_result = c.batch_result;
    Round();
    EXPECT_EQ(c.expected, device.alarm_flag_)
        << "before " << c.flag_before << " hook " << c.hook_raises << " batch " << c.batch_result;
  }
}

TEST_F(RoundDoneTest, RecordBeforeSettingsCarriesDataIdZero) {
  // Setting data_id_ alone does not touch the record; InitSetting is what copies it there, and
  // this test never calls it.
  device.data_id_ = 12;
  Round();
  EXPECT_EQ(0u, RecordOf(controller.Of("publish").at(0).bytes).data_id);
}

// A round, start to end, through the runtime's line.
TEST(DataDeviceRound, PollAnswerPublishes107BytesUnder5156) {
  RecordingController controller;
  TestDevice device(controller);
  device.data_id_ = 3;
  // An empty settings object is enough to copy id 3 into the record, and it must come before the
  // answer, which publishes at once.
  StdoutOf([&] { device.InitSetting(Json::Value(Json::objectValue)); });
  device.OpenPort();
  // Asks for 48 registers from address 10, so 10 to 57. The round runs only when the answer
  // arrives below, not here.
  device.modbus_read_registers(10, 48);
  ASSERT_EQ(1u, controller.link().Requests().size());
  EXPECT_EQ(10, controller.link().Requests()[0].address);
  EXPECT_EQ(48, controller.link().Requests()[0].count);

  StdoutOf([&] { controller.link().Answer(Words(1000)); });
  ASSERT_EQ(1u, controller.Of("publish").size());
  const RecordingController::Event publish = controller.Of("publish")[0];
  EXPECT_EQ(5156, publish.record_id);
  ASSERT_EQ(107u, publish.bytes.size());
  const QLT507D_Data_t record = RecordOf(publish.bytes);
  EXPECT_EQ(3u, record.data_id);
  // The register at address 10 + i lands in regs[i]: address 10 holds 1000 and address 57 holds
  // 1047.
  for (int i = 0; i < 48; ++i) EXPECT_EQ(1000 + i, record.regs[i]) << i;
}

}  // namespace
