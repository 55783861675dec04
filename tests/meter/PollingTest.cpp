// The meter's construction, its poll and the judging of write answers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Drives the meter through polls and writes, either over the recording link or by placing words in
// resp_regs_ and calling process_payload directly. The transaction code in cmd_ decides how an
// answer is treated: 11 fills the record and publishes it, 206 and 210 are judged against
// write_expect_, and the other codes tried are turned away. The tests follow that shared state,
// because a poll and a write use the same cmd_ while write_result_ has to outlive the polls.
class PollingTest : public testing::Test {
 protected:
  PollingTest() : meter(controller) {}

  void Poll(uint16_t base) {
    StdoutOf([&] { meter.Poll(Words(base)); });
  }
  // Puts a write answer in resp_regs_ and delivers it under the transaction code.
  int Deliver(int cmd, std::vector<uint16_t> words, SPModbus::tab_type table = SPModbus::TAB_WRITE_SINGLE) {
    // Set by hand, so an answer can be judged under a code for which nothing was sent. The
    // registers beyond the given words keep their earlier contents.
    meter.cmd_ = cmd;
    for (size_t i = 0; i < words.size(); ++i) meter.resp_regs_[i] = words[i];
    int result = -1;
    StdoutOf([&] { result = meter.process_payload(table, static_cast<unsigned>(words.size())); });
    return result;
  }

  RecordingController controller;
  TestMeter meter;
};

TEST_F(PollingTest, ConstructionDefaults) {
  EXPECT_EQ("qlt507d", meter.DeviceType());
  EXPECT_EQ(9600, meter.baud_rate_);
  EXPECT_EQ(1, meter.serial_option_);
  EXPECT_EQ(-1, meter.write_result_);
  EXPECT_EQ(-1, meter.write_expect_);
  EXPECT_FALSE(meter.data_ready_);
  QLT507D_Data_t zero;
  // Clears padding too, as the memcmp below compares the whole record byte by byte.
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, std::memcmp(&zero, &meter.data_, sizeof zero));
}

TEST_F(PollingTest, InitSettingStampsTheDataId) {
  // Has to be set before InitSetting, which copies it into the record.
  meter.data_id_ = 77;
  StdoutOf([&] { meter.InitSetting(ParseJson(R"({"appSetting": {"b_mode": 2}})")); });
  EXPECT_EQ(77u, meter.data_.data_id);
}

TEST_F(PollingTest, PollReadsFortyEightRegistersFromTen) {
  EXPECT_EQ(1, meter.RefreshStatus());
  EXPECT_EQ(11, meter.cmd_);
  ASSERT_EQ(1u, controller.link().Requests().size());
  const ModbusRequest& r = controller.link().Requests()[0];
  EXPECT_EQ(3, r.function);
  EXPECT_EQ(10, r.address);
  EXPECT_EQ(48, r.count);
}

// The return value says nothing about the port: a failed open shows in the printed line and in
// data_ready_ staying false.
TEST_F(PollingTest, PollReportsSuccessEvenWhenThePortFails) {
  controller.link().SetOpenFails(true);
  std::string out = StdoutOf([&] { EXPECT_EQ(1, meter.RefreshStatus()); });
  EXPECT_EQ(11, meter.cmd_);
  EXPECT_EQ("SPModbus get error\n", out);
  EXPECT_FALSE(meter.data_ready_);
}

TEST_F(PollingTest, ReadAnswerFillsTheRecordAndCompletesOneRound) {
  Poll(2000);
  for (int i = 0; i < 48; ++i) EXPECT_EQ(2000 + i, meter.data_.regs[i]);
  EXPECT_EQ(1u, controller.Of("publish").size());
  EXPECT_TRUE(meter.data_ready_);
  EXPECT_EQ(1, meter.resets);
}

// A line may answer from within the read call itself: the code must already be 11 then.
TEST_F(PollingTest, AnswerDeliveredWithinTheReadCallIsARead) {
  // 2005 differs from the first word of the read answer, 2000. Were cmd_ still 206 when that
  // answer arrives, it would be judged as an echo and turn write_result_ from 1 to 3.
  const uint16_t write[] = {40, 2005};
  StdoutOf([&] { meter.Request(206, write, sizeof write); });
  controller.link().AnswerEcho();
  ASSERT_EQ(1, meter.write_result_);
  controller.Clear();
  controller.link().AnswerReadsWith(Words(2000));
  StdoutOf([&] { EXPECT_EQ(1, meter.RefreshStatus()); });
  EXPECT_FALSE(controller.link().HasPending());
  for (int i = 0; i < 48; ++i) EXPECT_EQ(2000 + i, meter.data_.regs[i]) << i;
  EXPECT_EQ(1u, controller.Of("publish").size());
  EXPECT_TRUE(meter.data_ready_);
  EXPECT_EQ(1, meter.write_result_);  // not judged as an echo of the write
  EXPECT_EQ(11, meter.cmd_);
}

TEST_F(PollingTest, ReadIsJudgedByTheTransactionCodeAloneWhateverTheTable) {
  // One delivered word replaces the first of these, yet regs[47] must be 48: a read copies the 48
  // registers from resp_regs_ whatever count was delivered.
  for (int i = 0; i < 48; ++i) meter.resp_regs_[i] = static_cast<uint16_t>(i + 1);
  EXPECT_EQ(0, Deliver(11, {9}, SPModbus::TAB_WRITE_MULTIPLE));
  EXPECT_EQ(9, meter.data_.regs[0]);
  EXPECT_EQ(48, meter.data_.regs[47]);
  EXPECT_EQ(1u, controller.Of("publish").size());
}

TEST_F(PollingTest, WriteAnswersAreJudgedAgainstTheExpectation) {
  // 206 compares the first word with the expected value; 210 wants 16 in the first word and the
  // register count in the second, so {17, 4} fails although the count fits. Word 0xFFFF is 65535
  // and must not pass for an expectation of -1.
  struct Case {
    int cmd;
    int expect;
    std::vector<uint16_t> words;
    int result;
  } cases[] = {
      {206, 500, {500}, 1}, {206, 500, {501}, 3}, {206, -1, {0xFFFF}, 3},
      {210, 4, {16, 4}, 1}, {210, 4, {16, 3}, 3}, {210, 4, {17, 4}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cmd << " expecting " << c.expect);
    meter.write_result_ = -1;
    meter.write_expect_ = c.expect;
    const int resets = meter.resets;
    // Taken before delivery, to show that a write answer ends the transaction, with one more
    // reset, but leaves the measurements alone and publishes nothing.
    const QLT507D_Data_t before = meter.data_;
    EXPECT_EQ(0, Deliver(c.cmd, c.words));
    EXPECT_EQ(c.result, meter.write_result_);
    EXPECT_EQ(resets + 1, meter.resets);
    EXPECT_EQ(0, std::memcmp(&before, &meter.data_, sizeof before));
    EXPECT_FALSE(meter.data_ready_);
    EXPECT_TRUE(controller.Of("publish").empty());
  }
}

TEST_F(PollingTest, AnswersUnderOtherCodesChangeNothing) {
  for (int cmd : {310, 320, 0, 12, 205, 801}) {
    meter.write_result_ = 1;
    // The return value 1 marks an answer that was not taken, against 0 for reads and for write
    // answers, even mismatched ones.
    EXPECT_EQ(1, Deliver(cmd, {16, 4})) << cmd;
    EXPECT_EQ(1, meter.write_result_) << cmd;
    EXPECT_EQ(0, meter.resets) << cmd;
    EXPECT_EQ(0, meter.data_.regs[0]) << cmd;
    EXPECT_EQ(cmd, meter.cmd_) << cmd;
  }
}

TEST_F(PollingTest, WriteOutcomeSurvivesPollsUntilTheNextTransaction) {
  const uint16_t write[] = {40, 7};
  for (int code : {206, 210, 310, 320}) {
    SCOPED_TRACE(code);
    StdoutOf([&] { meter.Request(206, write, sizeof write); });
    controller.link().AnswerEcho();
    EXPECT_EQ(1, meter.write_result_);
    // Each poll moves cmd_ to 11, so its answer counts as a read and the confirmed outcome stays.
    for (int i = 0; i < 3; ++i) Poll(static_cast<uint16_t>(i));
    EXPECT_EQ(1, meter.write_result_);
    // 310 needs text that parses, so it gets the 2 bytes of {}; the others get the 4 bytes of
    // address and value, the least a write accepts.
    StdoutOf(
        [&] { meter.Request(code, code == 310 ? "{}" : reinterpret_cast<const char*>(write), code == 310 ? 2 : 4); });
    EXPECT_EQ(-1, meter.write_result_);
    // Answers a write that is still waiting, so that the next pass starts with a free line. 9999
    // matches neither the value 7 nor the count 1.
    if (controller.link().HasPending()) controller.link().AnswerEcho(9999);
  }
}

TEST_F(PollingTest, ThresholdHookChangesNothingInAnyMode) {
  Poll(100);
  for (int mode : {1, 2, 3, 0, -7}) {
    meter.b_mode_ = mode;
    // Copied anew in each pass, after the mode is set, so a difference can only come from the
    // check itself.
    const QLT507D_Data_t before = meter.data_;
    const bool alarm = meter.alarm_flag_;
    meter.RunCheckThreshold();
    EXPECT_TRUE(meter.rule_values_.empty()) << mode;
    EXPECT_EQ(alarm, meter.alarm_flag_) << mode;
    EXPECT_EQ(0, std::memcmp(&before, &meter.data_, sizeof before)) << mode;
  }
}

}  // namespace
