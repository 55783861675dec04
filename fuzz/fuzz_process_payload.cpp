// Answers under every transaction code: decoded words handed straight to process_payload
// with any code, expectation, table kind and count, and raw PDUs delivered through the line
// after a read or a write was started, so the runtime's answer checking runs first.
#include <cstdint>
#include <cstring>
#include <vector>

#include "CoutSilencer.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "ModbusLink.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

const int kCodes[] = {11, 206, 210, 310, 320};
const int kOutcomes[] = {-1, 1, 3};
const size_t kMaxOps = 48;

bool ValidOutcome(int write_result) { return write_result == -1 || write_result == 1 || write_result == 3; }

int Word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// What a line answer means for the request it answers: the right function with the byte
// count and length a read of `count` registers needs, or the echoed address of a write; an
// exception answer is the function with its top bit and one code byte.
ExchangeError Verdict(const ModbusRequest& request, const std::vector<uint8_t>& pdu) {
  const size_t len = pdu.size();
  if (len == 2 && pdu[0] == (request.function | 0x80)) return EXCHANGE_EXCEPTION;
  if (len == 0 || pdu[0] != request.function) return EXCHANGE_BAD_ANSWER;
  if (request.function == 3) {
    const size_t bytes = 2 * static_cast<size_t>(request.count);
    return len == 2 + bytes && pdu[1] == bytes ? EXCHANGE_OK : EXCHANGE_BAD_ANSWER;
  }
  return len == 5 && Word(&pdu[1]) == request.address ? EXCHANGE_OK : EXCHANGE_BAD_ANSWER;
}

class Session {
 public:
  explicit Session(FuzzInput& input) : input_(input), meter_(controller_), link_(controller_.link()) {}

  void Run() {
    for (size_t ops = 0; ops < kMaxOps && !input_.Empty(); ++ops) {
      controller_.Clear();
      switch (input_.U8() % 6) {
        case 0:
          Direct();
          break;
        case 1:
          meter_.RefreshStatus();
          break;
        case 2:
          WriteOne();
          break;
        case 3:
          WriteMany();
          break;
        case 4:
          AnswerPdu();
          break;
        default:
          Fail();
          break;
      }
      FUZZ_CHECK(ValidOutcome(meter_.write_result_));
    }
  }

 private:
  int PickCode() {
    const uint8_t pick = input_.U8();
    return pick % 6 < 5 ? kCodes[pick % 6] : input_.I32();
  }

  int PickExpect() {
    switch (input_.U8() % 4) {
      case 0:
        return -1;
      case 1:
        return input_.U16();
      case 2:
        return input_.I32();
      default:
        return input_.U8() % 8;
    }
  }

  static int ResultFor(int cmd) { return cmd == 11 || cmd == 206 || cmd == 210 ? 0 : 1; }

  // What a payload under the code now in cmd_ must have done, given the words it saw.
  void CheckHandled(int result, const QLT507D_Data_t& before, int resets) {
    const uint16_t* regs = meter_.resp_regs_;
    switch (meter_.cmd_) {
      case 11:
        FUZZ_CHECK(std::memcmp(meter_.data_.regs, regs, sizeof meter_.data_.regs) == 0);
        FUZZ_CHECK(meter_.data_ready_ && meter_.write_result_ == result);
        FUZZ_CHECK(controller_.Of("publish").size() == 1 && controller_.Of("history").size() == 1);
        FUZZ_CHECK(meter_.resets == resets + 1);
        return;
      case 206:
        FUZZ_CHECK(meter_.write_result_ == (regs[0] == meter_.write_expect_ ? 1 : 3));
        break;
      case 210:
        FUZZ_CHECK(meter_.write_result_ == (regs[0] == 16 && regs[1] == meter_.write_expect_ ? 1 : 3));
        break;
      default:
        FUZZ_CHECK(meter_.write_result_ == result && meter_.resets == resets);
        FUZZ_CHECK(std::memcmp(&meter_.data_, &before, sizeof before) == 0);
        FUZZ_CHECK(controller_.Of("publish").empty());
        return;
    }
    // A write's answer completes no round.
    FUZZ_CHECK(meter_.resets == resets + 1);
    FUZZ_CHECK(std::memcmp(&meter_.data_, &before, sizeof before) == 0);
    FUZZ_CHECK(controller_.Of("publish").empty());
  }

  void Direct() {
    meter_.cmd_ = PickCode();
    meter_.write_expect_ = PickExpect();
    meter_.write_result_ = kOutcomes[input_.U8() % 3];
    const SPModbus::tab_type table = static_cast<SPModbus::tab_type>(input_.U8() % 3);
    const unsigned int count = input_.U32();
    const size_t words = input_.U8() % (SPModbus::MAX_RESPONSE_WORDS + 1);
    for (size_t i = 0; i < words; ++i) meter_.resp_regs_[i] = input_.U16();

    const int result = meter_.write_result_;
    const QLT507D_Data_t before = meter_.data_;
    const int resets = meter_.resets;
    FUZZ_CHECK(meter_.process_payload(table, count) == ResultFor(meter_.cmd_));
    CheckHandled(result, before, resets);
  }

  void WriteOne() {
    const uint16_t in[] = {input_.U16(), input_.U16()};
    FUZZ_CHECK(meter_.Request(206, in, sizeof in) == 0 && meter_.write_expect_ == in[1]);
  }

  void WriteMany() {
    const size_t n = input_.U8() % 130;
    std::vector<uint16_t> in(n + 1);
    for (uint16_t& w : in) w = input_.U16();
    const int in_len = static_cast<int>(2 * in.size()) - (input_.U8() & 1);
    const int rc = meter_.Request(210, in.data(), in_len);
    FUZZ_CHECK(rc == (in_len < 4 ? -1 : 0));
  }

  // Any PDU for the exchange in flight: handled only if the runtime's check lets it through.
  void AnswerPdu() {
    const std::vector<uint8_t> pdu = input_.Bytes(input_.U8());
    if (!link_.HasPending()) return;
    const ModbusRequest pending = link_.Requests().back();
    const ExchangeError expected = Verdict(pending, pdu);

    const int cmd = meter_.cmd_;
    const int expect = meter_.write_expect_;
    const int result = meter_.write_result_;
    const QLT507D_Data_t before = meter_.data_;
    const int resets = meter_.resets;
    const bool ready = meter_.data_ready_;
    link_.AnswerPdu(pdu);

    const std::vector<RecordingController::Event> exchanges = controller_.Of("exchange");
    FUZZ_CHECK(exchanges.size() == 1 && exchanges[0].error == expected);
    FUZZ_CHECK(meter_.cmd_ == cmd && meter_.write_expect_ == expect);
    if (expected != EXCHANGE_OK) {
      FUZZ_CHECK(meter_.write_result_ == result && meter_.resets == resets && meter_.data_ready_ == ready);
      FUZZ_CHECK(std::memcmp(&meter_.data_, &before, sizeof before) == 0);
      FUZZ_CHECK(controller_.Of("publish").empty());
      return;
    }
    // The words the runtime decoded from the answer.
    const uint16_t* regs = meter_.resp_regs_;
    if (pending.function == 3) {
      for (int i = 0; i < pending.count; ++i) FUZZ_CHECK(regs[i] == Word(&pdu[2 + 2 * i]));
    } else if (pending.function == 6) {
      FUZZ_CHECK(regs[0] == Word(&pdu[3]) && regs[1] == Word(&pdu[1]));
    } else {
      FUZZ_CHECK(regs[0] == 16 && regs[1] == Word(&pdu[3]) && regs[2] == Word(&pdu[1]));
    }
    CheckHandled(result, before, resets);
  }

  void Fail() {
    const ExchangeError error = static_cast<ExchangeError>(EXCHANGE_TIMEOUT + input_.U8() % 5);
    if (!link_.HasPending()) return;
    const int result = meter_.write_result_;
    const int resets = meter_.resets;
    link_.Fail(error);
    FUZZ_CHECK(meter_.write_result_ == result && meter_.resets == resets);
    FUZZ_CHECK(controller_.Of("publish").empty());
  }

  FuzzInput& input_;
  RecordingController controller_;
  TestMeter meter_;
  MemoryLink& link_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CoutSilencer quiet;
  FuzzInput input(data, size);
  Session session(input);
  session.Run();
  return 0;
}
