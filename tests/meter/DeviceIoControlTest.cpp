// The meter's control requests.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Sends control codes to a meter built on a recording controller and checks the returned int, the
// out buffer, the meter's transaction fields and what the controller and its link recorded. Writes
// 206 and 210 go to the link and stay open until an echo is judged; 801 and 803 are answered from
// the snapshot; 310, 320 and unknown codes end at the controller. CompleteRound and ConfirmWrite
// bring the meter to a known start, a finished poll or a write_result_ of 1. Tests that loop over
// cases clear the recorded events or requests between them, because both pile up.
class DeviceIoControlTest : public testing::Test {
 protected:
  // 77 differs from the meter's own results 0 and -1, so a 77 coming back proves that the
  // controller's answer was passed through.
  DeviceIoControlTest() : meter(controller) { controller.request_result = 77; }

  // Runs the call inside StdoutOf and keeps the printed text in output, which holds the text of
  // the latest call only.
  int Request(int code, const void* in, int inLen, void* out, int outLen) {
    int result = 0;
    output = StdoutOf([&] { result = meter.Request(code, in, inLen, out, outLen); });
    return result;
  }
  int Request(int code) { return Request(code, nullptr, 0, nullptr, 0); }
  void CompleteRound() {
    StdoutOf([&] { meter.Poll(Words(100)); });
  }
  // Writes 7 to address 40 and lets the link echo it, which takes write_result_ from -1 to 1. The
  // ASSERT leaves this helper only; the calling test would go on after a failure.
  void ConfirmWrite() {
    const uint16_t write[] = {40, 7};
    Request(206, write, sizeof write, nullptr, 0);
    controller.link().AnswerEcho();
    ASSERT_EQ(1, meter.write_result_);
  }
  // Drops function 3, the register read, so that a poll's requests don't count as writes. The list
  // covers the time since the last ClearRequests.
  std::vector<ModbusRequest> Writes() {
    std::vector<ModbusRequest> writes;
    for (const ModbusRequest& r : controller.link().Requests())
      if (r.function != 3) writes.push_back(r);
    return writes;
  }

  // Must stay declared before meter: members are built in this order, and the meter's constructor
  // takes the controller.
  RecordingController controller;
  TestMeter meter;
  std::string output;
};

TEST_F(DeviceIoControlTest, EveryRequestFirstPrintsItsCode) {
  const uint16_t in[] = {40, 7, 8};
  char out[4096];
  // The mix covers writes, JSON, snapshots and unknown codes, negative ones too. The results are
  // ignored, because the line is due even where the request is refused, as 310 is for these bytes
  // that are not JSON.
  for (int code : {206, 210, 310, 320, 801, 803, 0, -1, 99999}) {
    Request(code, in, sizeof in, out, sizeof out);
    const std::string line = "QLT507D::DeviceIoControl " + std::to_string(code) + "\n";
    EXPECT_EQ(line, output.substr(0, line.size())) << code;
  }
}

TEST_F(DeviceIoControlTest, SingleWriteStartsTheTransaction) {
  const uint16_t in[] = {40, 7, 99, 98, 97};  // inLen 10: only words 0 and 1 count
  EXPECT_EQ(0, Request(206, in, sizeof in, nullptr, 0));
  EXPECT_EQ(206, meter.cmd_);
  // -1 means that no answer has been judged yet; an echo turns it into 1 for a match or 3 for a
  // mismatch.
  EXPECT_EQ(-1, meter.write_result_);
  EXPECT_EQ(7, meter.write_expect_);
  EXPECT_EQ(-12345, meter.out_used);
  ASSERT_EQ(1u, Writes().size());
  EXPECT_EQ(6, Writes()[0].function);
  EXPECT_EQ(40, Writes()[0].address);
  EXPECT_EQ(std::vector<uint16_t>{7}, Writes()[0].values);
  EXPECT_EQ("open", controller.Kinds().at(0));
}

TEST_F(DeviceIoControlTest, MultipleWriteTakesOneWordPerRegister) {
  struct Case {
    std::vector<uint16_t> words;
    // Bytes, not words. The whole words less the address give the register count: 8 bytes are 4
    // words and so 3 values, 7 bytes are 3 whole words and so 2 values, 4 bytes leave 1.
    int in_len;
    std::vector<uint16_t> values;
  } cases[] = {
      {{100, 1, 2, 3}, 8, {1, 2, 3}},
      {{100, 1, 2, 3}, 7, {1, 2}},  // an odd last byte is ignored
      {{100, 65535}, 4, {65535}},
  };
  for (const Case& c : cases) {
    controller.link().ClearRequests();
    EXPECT_EQ(0, Request(210, c.words.data(), c.in_len, nullptr, 0));
    EXPECT_EQ(210, meter.cmd_);
    // For 210 the expectation is the number of registers, whereas 206 expects the written value
    // itself.
    EXPECT_EQ(static_cast<int>(c.values.size()), meter.write_expect_);
    ASSERT_EQ(1u, Writes().size());
    EXPECT_EQ(16, Writes()[0].function);
    EXPECT_EQ(100, Writes()[0].address);
    EXPECT_EQ(c.values, Writes()[0].values);
    // Finishes this write before the next case starts, and shows that a matching count is accepted
    // for each length.
    controller.link().AnswerEcho();
    EXPECT_EQ(1, meter.write_result_);
  }
}

TEST_F(DeviceIoControlTest, WriteAnswerWithAWrongEchoIsRefused) {
  const uint16_t in[] = {100, 1, 2};
  Request(210, in, sizeof in, nullptr, 0);
  // Two registers were sent, so an echo of 3 does not match. The 3 expected below is the code for
  // a mismatch and not the echoed number; PollingTest gets the same 3 for 501 against 500.
  controller.link().AnswerEcho(3);
  EXPECT_EQ(3, meter.write_result_);
}

// A buffer too short for an address and a value starts nothing.
TEST_F(DeviceIoControlTest, ShortWriteRequestsAreRefused) {
  const uint16_t in[] = {40, 7};
  // Four bytes are the least that hold an address and one value, so 3 is the nearest refused
  // length. The negative lengths would look huge if they were taken as unsigned.
  struct Case {
    int code;
    const void* in;
    int in_len;
  } cases[] = {
      {206, in, 0}, {206, in, 3}, {206, in, -4},   {206, nullptr, 4}, {210, in, 0},
      {210, in, 2}, {210, in, 3}, {210, in, -100}, {210, nullptr, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " inLen " << c.in_len);
    // These three values differ from what a started write would leave: 206 with {40, 7} would set
    // 206, -1 and 7. A refusal therefore has to come before the first change of state.
    meter.cmd_ = 11;
    meter.write_result_ = 1;
    meter.write_expect_ = 500;
    EXPECT_EQ(-1, Request(c.code, c.in, c.in_len, nullptr, 0));
    EXPECT_EQ(11, meter.cmd_);
    EXPECT_EQ(1, meter.write_result_);
    EXPECT_EQ(500, meter.write_expect_);
    // The length is tested before the port is opened, unlike request 310, which opens it first and
    // then looks at its text.
    EXPECT_EQ(0, controller.link().OpenCount());
    EXPECT_TRUE(controller.link().Requests().empty());
  }
}

TEST_F(DeviceIoControlTest, TextSnapshotOnlyIfItFits) {
  CompleteRound();
  // A first call with ample room learns the text and its length; the calls below then use exactly
  // that length.
  char probe[4096];
  ASSERT_EQ(0, Request(801, nullptr, 0, probe, sizeof probe));
  const int len = meter.out_used;
  const std::string text(probe, static_cast<size_t>(len));
  ASSERT_EQ('\n', text.back());

  // One byte more than the text needs, to catch a write past the given length.
  std::vector<char> out(static_cast<size_t>(len) + 1, 'X');
  EXPECT_EQ(0, Request(801, nullptr, 0, out.data(), len));
  EXPECT_EQ(len, meter.out_used);
  EXPECT_EQ(text, std::string(out.data(), static_cast<size_t>(len)));
  EXPECT_EQ('X', out[static_cast<size_t>(len)]);  // no terminator added

  std::fill(out.begin(), out.end(), 'X');
  for (int too_small : {len - 1, 0, -1, -len}) {
    // Reset so that the len found afterwards must come from the refused call: a caller learns the
    // needed size from the failure and can try again.
    meter.out_used = 0;
    EXPECT_EQ(-1, Request(801, nullptr, 0, out.data(), too_small)) << too_small;
    EXPECT_EQ(len, meter.out_used) << too_small;
    EXPECT_EQ(std::string(out.size(), 'X'), std::string(out.begin(), out.end())) << too_small;
  }
  EXPECT_EQ(-1, Request(801, nullptr, 0, nullptr, 4096));
}

TEST_F(DeviceIoControlTest, SnapshotReferenceIsThePointerToTheDocument) {
  CompleteRound();
  unsigned char out[16];
  std::memset(out, 0xAA, sizeof out);
  // One byte less than a pointer is refused, yet out_used still tells the size needed and the
  // buffer keeps its 0xAA bytes.
  EXPECT_EQ(-1, Request(803, nullptr, 0, out, static_cast<int>(sizeof(void*)) - 1));
  EXPECT_EQ(static_cast<int>(sizeof(void*)), meter.out_used);
  EXPECT_EQ(std::vector<unsigned char>(16, 0xAA), std::vector<unsigned char>(out, out + 16));
  EXPECT_FALSE(meter.doc_.isNull());  // refreshed before the size test

  // Asked twice, the request must give the same address, as the document is a member of the meter
  // and not a copy made for the caller.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(0, Request(803, nullptr, 0, out, sizeof out));
    EXPECT_EQ(static_cast<int>(sizeof(void*)), meter.out_used);
    const Json::Value* doc = nullptr;
    // Copied out because a byte array need not be aligned for a pointer.
    std::memcpy(&doc, out, sizeof doc);
    EXPECT_EQ(&meter.doc_, doc);
    for (size_t i = sizeof(void*); i < sizeof out; ++i) EXPECT_EQ(0xAA, out[i]) << i;
  }
  EXPECT_EQ(-1, Request(803, nullptr, 0, out, -8));
}

TEST_F(DeviceIoControlTest, SnapshotRequestsStartNoTransaction) {
  // Leaves 206 and 1 behind, so that a snapshot request that began a transaction would show in
  // either field.
  ConfirmWrite();
  char out[4096];
  Request(801, nullptr, 0, out, sizeof out);
  Request(803, nullptr, 0, out, sizeof out);
  EXPECT_EQ(206, meter.cmd_);
  EXPECT_EQ(1, meter.write_result_);
  EXPECT_TRUE(controller.Of("request").empty());
}

TEST_F(DeviceIoControlTest, OtherCodesReportTheWriteOutcomeThenHandOn) {
  unsigned char out[8];
  struct Case {
    bool confirmed_before;
    int code;
    int out_len;
    int reported;  // in out at the handed-on call; 0 when nothing fits
    int out_used;
  } cases[] = {
      {false, 0, 4, -1, 4}, {true, 0, 4, 1, 4}, {true, 12345, 8, 1, 4}, {true, 0, 3, 0, 0}, {true, 0, -4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " outLen " << c.out_len);
    // The unconfirmed case has to stay first: once a write is confirmed, write_result_ keeps its 1
    // through the following cases, since these codes don't reset it.
    if (c.confirmed_before) ConfirmWrite();
    controller.Clear();
    // Zero is neither of the reported outcomes, -1 and 1, so a 0 read back means that nothing was
    // written.
    std::memset(out, 0, sizeof out);
    const char in[] = "in";
    EXPECT_EQ(77, Request(c.code, in, 2, out, c.out_len));
    ASSERT_EQ(1u, controller.Of("request").size());
    const RecordingController::Event e = controller.Of("request")[0];
    EXPECT_EQ(c.code, e.code);
    EXPECT_EQ(static_cast<const void*>(in), e.in);
    EXPECT_EQ(2, e.in_len);
    EXPECT_EQ(static_cast<void*>(out), e.out);
    // A buffer under 4 bytes does not stop the request. The outcome is left out, out_used is 0,
    // and the length goes on to the controller unchanged.
    EXPECT_EQ(c.out_len, e.out_len);
    EXPECT_EQ(c.out_used, e.out_used_at_call);
    int32_t reported = 0;
    std::memcpy(&reported, out, sizeof reported);
    EXPECT_EQ(c.reported, reported);
  }
}

TEST_F(DeviceIoControlTest, JsonRequestIsHandedOnOnlyIfItParses) {
  ConfirmWrite();
  const char text[] = R"({"signal_id": 3}trailing bytes)";
  // 16 is the length up to the closing brace, so the trailing bytes are outside the request. The
  // controller gets the caller's own pointer and length.
  EXPECT_EQ(77, Request(310, text, 16, nullptr, 0));
  EXPECT_EQ(310, meter.cmd_);
  EXPECT_EQ(-1, meter.write_result_);
  ASSERT_EQ(1u, controller.Of("request").size());
  EXPECT_EQ(static_cast<const void*>(text), controller.Of("request")[0].in);
  EXPECT_EQ(16, controller.Of("request")[0].in_len);

  struct Case {
    const char* text;
    int len;
  } bad[] = {{"{\"a\": 1", 7}, {"", 0}, {"{}", -1}, {nullptr, 5}};
  for (const Case& c : bad) {
    // Confirmed again for each case, so that the -1 checked below comes from this refused request
    // and not from an earlier one.
    ConfirmWrite();
    controller.Clear();
    meter.out_used = 5;
    EXPECT_EQ(-1, Request(310, c.text, c.len, nullptr, 0)) << c.len;
    EXPECT_TRUE(controller.Of("request").empty()) << c.len;
    EXPECT_EQ(310, meter.cmd_);
    EXPECT_EQ(-1, meter.write_result_);
    EXPECT_EQ(5, meter.out_used);
  }
  int32_t reported = 0;
  // The refused 310 has already wiped the confirmed write, so the next status query reports -1 and
  // no longer 1.
  Request(0, nullptr, 0, &reported, sizeof reported);
  EXPECT_EQ(-1, reported);
}

// The default reader: comments are allowed and any value may be the root.
TEST_F(DeviceIoControlTest, JsonRequestTakesCommentsAndAnyRoot) {
  // The text null parses to a null value and is still handed on, so acceptance depends on the
  // parser's success and not on the value it gives.
  const char* const texts[] = {
      "// a comment\n{\"signal_id\": 3}",
      "/* a comment */ {}",
      "{} // a trailing comment",
      "[1]",
      "5",
      "\"text\"",
      "null",
      "[]",
  };
  for (const char* text : texts) {
    controller.Clear();
    const int len = static_cast<int>(std::strlen(text));
    EXPECT_EQ(77, Request(310, text, len, nullptr, 0)) << text;
    ASSERT_EQ(1u, controller.Of("request").size()) << text;
    EXPECT_EQ(static_cast<const void*>(text), controller.Of("request")[0].in) << text;
    EXPECT_EQ(len, controller.Of("request")[0].in_len) << text;
  }
}

// Requests 310 and 320 open the port before they hand anything on, also when the text is
// refused; each case starts on a device whose port is not open yet.
TEST(DeviceIoControlPort, JsonRequestAndRequest320OpenThePortFirst) {
  struct Case {
    int code;
    const char* text;
    std::vector<std::string> kinds;
  } cases[] = {
      {310, "{}", {"open", "request"}},
      {310, "{\"a\": 1", {"open"}},
      {320, "", {"open", "request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.text);
    // Built anew for each case, since a port opened by an earlier one would hide the \"open\"
    // event.
    RecordingController controller;
    TestMeter meter(controller);
    StdoutOf([&] { meter.Request(c.code, c.text, static_cast<int>(std::strlen(c.text))); });
    EXPECT_EQ(c.kinds, controller.Kinds());
    EXPECT_EQ(1, controller.link().OpenCount());
    EXPECT_EQ(c.code, meter.cmd_);
    // Once more after the line went down: opened again.
    controller.link().Close();
    // Empties the recorded events but not the link's OpenCount, which is why the same kinds are
    // expected again while the count goes on to 2.
    controller.Clear();
    StdoutOf([&] { meter.Request(c.code, c.text, static_cast<int>(std::strlen(c.text))); });
    EXPECT_EQ(c.kinds, controller.Kinds());
    EXPECT_EQ(2, controller.link().OpenCount());
  }
}

TEST_F(DeviceIoControlTest, Request320IsHandedOn) {
  ConfirmWrite();
  // Goes through with a null pointer and length 0, which 310 would refuse, and still resets the
  // write outcome like the other transactions.
  EXPECT_EQ(77, Request(320));
  EXPECT_EQ(320, meter.cmd_);
  EXPECT_EQ(-1, meter.write_result_);
  EXPECT_EQ(1u, controller.Of("request").size());
}

}  // namespace
