// Control requests with any code, any lengths and any buffers, between polls and write
// answers, on a meter attached to a recording controller or to none. The harness owns every
// buffer: a length handed over is never more than its buffer holds, but may be negative.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <json/json.h>

#include "CoutSilencer.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "GuardedBuffer.h"
#include "ModbusLink.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

// Request picks one of these seven by index; 0 falls to the default branch of Call.
const int kCodes[] = {206, 210, 310, 320, 801, 803, 0};
const size_t kMaxOps = 48;
const size_t kMaxIn = 2048;
const size_t kMaxOut = 4096;
// The most registers one Modbus function 16 request carries; a 210 request with more sends
// nothing.
const int kMaxWriteCount = 123;
// Preset for outUsed. Sizes are never negative, so finding it afterwards proves the call left
// outUsed alone.
const int kUnset = -7777;

// A length for a buffer of `size` bytes: the whole buffer, part of it, or negative.
int LengthFor(FuzzInput& input, unsigned mode, size_t size) {
  // Only the low two bits of mode count. The modulus size + 1 lets the full size come up and
  // avoids dividing by zero for an empty buffer. The negative case spans -1 down to INT_MIN
  // without overflow. The default gives 0 to 7, close to the 4-byte minimum of a write request.
  switch (mode & 3) {
    case 0:
      return static_cast<int>(size);
    case 1:
      return static_cast<int>(input.U16() % (size + 1));
    case 2:
      return -1 - static_cast<int>(input.U32() & 0x7FFFFFFF);
    default:
      return static_cast<int>(std::min<size_t>(input.U8() % 8, size));
  }
}

// Reads a 16-bit word in the host's byte order; memcpy because the caller's buffer need not be
// aligned.
int WordAt(const uint8_t* in, int index) {
  uint16_t w;
  std::memcpy(&w, in + 2 * index, sizeof w);
  return w;
}

// -1 means no outcome yet, 1 that the answer matched the write, 3 that it did not.
bool ValidOutcome(int write_result) { return write_result == -1 || write_result == 1 || write_result == 3; }

// One input's run: it drives the meter with operations decoded from the bytes and keeps its own
// note of the transaction last put on the line, against which answers are judged.
class Session {
 public:
  // Bit 0 of the flags detaches the controller and bits 1 and 2 give 0 to 3 opening rounds, so
  // snapshots are tried with and without data. Flags 0x05 means detached with two rounds.
  explicit Session(FuzzInput& input) : input_(input), meter_(controller_), link_(controller_.link()) {
    const uint8_t flags = input_.U8();
    attached_ = (flags & 1) == 0;
    if (!attached_) meter_.AttachController(nullptr);
    controller_.request_result = static_cast<int8_t>(input_.U8());
    const uint16_t base = input_.U16();
    for (int i = 0; i < ((flags >> 1) & 3); ++i) Round(Words(static_cast<uint16_t>(base + i)));
    NoteTransaction();
  }

  // Runs until the input is used up or kMaxOps is reached. Events are cleared before each
  // operation, so NoteTransaction must run after it and before the next clear, or a link-down
  // event would be missed.
  void Run() {
    for (size_t ops = 0; ops < kMaxOps && !input_.Empty(); ++ops) {
      controller_.Clear();
      switch (input_.U8() % 6) {
        case 0:
          Request();
          break;
        case 1:
          Round(Polled());
          break;
        case 2:
          AnswerWrite();
          break;
        case 3:
          FailPending();
          break;
        case 4:
          Reopen();
          break;
        default:
          SizedSnapshot();
          break;
      }
      FUZZ_CHECK(ValidOutcome(meter_.write_result_));
      NoteTransaction();
    }
  }

 private:
  // One poll answer of 48 registers; when the input runs out the remaining words are zero.
  std::vector<uint16_t> Polled() {
    std::vector<uint16_t> words(48);
    for (uint16_t& w : words) w = input_.U16();
    return words;
  }

  // Whether the exchange on the line is still the device's own transaction: one the device
  // started while the line was down supersedes it without reaching the line, and a write
  // request that sends nothing (too many registers) still takes over cmd_ and write_expect_.
  void NoteTransaction() {
    // Looked at before the request count, so a request that did reach the line in the same step
    // resets superseded_ below.
    for (const RecordingController::Event& e : controller_.Of("exchange"))
      if (e.error == EXCHANGE_LINK_DOWN) superseded_ = true;
    // A changed count means a new exchange went out. Its cmd_ and write_expect_ are kept so
    // AnswerWrite can tell whether the meter still expects that exchange's answer.
    if (link_.Requests().size() != exchanged_) {
      exchanged_ = link_.Requests().size();
      superseded_ = false;
      sent_cmd_ = meter_.cmd_;
      sent_expect_ = meter_.write_expect_;
    }
  }

  // What DeviceIoControl must return for a request it hands on: the controller's own result, or -1
  // with no controller attached.
  int HandedResult() const { return attached_ ? controller_.request_result : -1; }

  // A request handed on reaches the controller once, with the caller's own arguments.
  void CheckHandedOn(int code, const void* in, int in_len, void* out, int out_len) const {
    // The buffers are compared by address, so handing on a copy with equal contents would fail as
    // well.
    const std::vector<RecordingController::Event> requests = controller_.Of("request");
    if (!attached_) {
      FUZZ_CHECK(requests.empty());
      return;
    }
    FUZZ_CHECK(requests.size() == 1);
    const RecordingController::Event& e = requests[0];
    FUZZ_CHECK(e.code == code && e.in == in && e.in_len == in_len && e.out == out && e.out_len == out_len);
  }

  void Request() {
    const uint8_t pick = input_.U8();
    // Values 0 to 6 index the table; 7 takes any 32-bit code, which may still happen to be a known
    // one.
    const int code = (pick & 7) < 7 ? kCodes[pick & 7] : input_.I32();
    const uint8_t flags = input_.U8();
    const size_t in_size = input_.U16() % (kMaxIn + 1);
    const size_t out_size = input_.U16() % (kMaxOut + 1);
    // Flags bits 2-3 and 4-5 choose the length modes, bits 0 and 1 null pointers. Flags 0x09 gives
    // a null input with a negative length and an output with its full length. A null pointer can
    // also come with a positive length.
    const int in_len = LengthFor(input_, flags >> 2, in_size);
    const int out_len = LengthFor(input_, flags >> 4, out_size);
    GuardedBuffer in(in_size, input_.Bytes(in_size));
    // The filler is not zero, so bytes the call sets to zero count as changes.
    GuardedBuffer out(out_size, std::vector<uint8_t>(out_size, 0x5A));
    Call(code, in, (flags & 1) ? nullptr : in.data(), in_len, out, (flags & 2) ? nullptr : out.data(), out_len);
  }

  // A snapshot as a caller takes it: first the size, then a buffer of that size or one less.
  void SizedSnapshot() {
    const bool short_by_one = (input_.U8() & 1) != 0;
    GuardedBuffer none(0, std::vector<uint8_t>());
    // With no output buffer the call must fail, yet still report the size it needs.
    const int needed = Call(801, none, nullptr, 0, none, nullptr, 0);
    // Also keeps the subtraction below from wrapping.
    FUZZ_CHECK(needed > 0);
    // If 500 bytes are needed, a buffer of 500 must be filled and one of 499 refused untouched.
    const size_t size = static_cast<size_t>(needed) - (short_by_one ? 1 : 0);
    GuardedBuffer out(size, std::vector<uint8_t>(size, 0x5A));
    Call(801, none, nullptr, 0, out, out.data(), static_cast<int>(size));
  }

  // One request, checked against what it must and must not do; gives the outUsed it left.
  int Call(int code, GuardedBuffer& in, const uint8_t* in_ptr, int in_len, GuardedBuffer& out, uint8_t* out_ptr,
           int out_len) {
    controller_.Clear();
    // What the call may write: nothing for a null pointer or a negative length, whatever the other
    // argument says.
    const size_t capacity = (out_ptr == nullptr || out_len < 0) ? 0 : static_cast<size_t>(out_len);

    // The state before the call, for the branches below to compare with. The document is copied
    // whole because the call may rebuild it in place.
    const int cmd = meter_.cmd_;
    const int result = meter_.write_result_;
    const int expect = meter_.write_expect_;
    const size_t sent = link_.Requests().size();
    const int opens = link_.OpenCount();
    const Json::Value doc = meter_.doc_;
    // The document carries the time of the round it was built from, so a different last_update_
    // means a rebuild is due.
    const bool stale = meter_.doc_time_ != meter_.last_update_;

    int out_used = kUnset;
    int rc = 0;
    bool threw = false;
    try {
      rc = meter_.DeviceIoControl(code, in_ptr, in_len, out_ptr, out_len, out_used);
    } catch (const Json::RuntimeError&) {
      // The reader's nesting limit: the library's error, let through by design.
      FUZZ_CHECK(code == 310);
      // rc still holds its initial 0 here, so the 310 branch has to test threw before rc.
      threw = true;
    }

    FUZZ_CHECK(in.GuardIntact() && in.UnchangedFrom(0));
    FUZZ_CHECK(out.GuardIntact());

    switch (code) {
      case 206:
      case 210: {
        // A write needs two words, the address and at least one value. A shorter request must
        // change nothing, since an earlier write may still be waiting for its answer.
        if (in_ptr == nullptr || in_len < 4) {
          FUZZ_CHECK(rc == -1);
          FUZZ_CHECK(meter_.cmd_ == cmd && meter_.write_result_ == result && meter_.write_expect_ == expect);
          FUZZ_CHECK(link_.Requests().size() == sent && link_.OpenCount() == opens);
          FUZZ_CHECK(controller_.events.empty());
        } else {
          // The return value only says the request was taken; the outcome goes back to -1 until an
          // answer arrives.
          FUZZ_CHECK(rc == 0 && meter_.cmd_ == code && meter_.write_result_ == -1);
          // The words after the address; an odd last byte is dropped. in_len 9 gives 9 / 2 - 1 = 3
          // registers.
          const int count = in_len / 2 - 1;
          // What the answer will be held against: the written value for 206, the register count
          // for 210.
          FUZZ_CHECK(meter_.write_expect_ == (code == 206 ? WordAt(in_ptr, 1) : count));
          const bool sendable = code == 206 || count <= kMaxWriteCount;
          // The line is examined after the call, so a port the call itself opened counts as open.
          if (attached_ && link_.IsOpen() && sendable) {
            FUZZ_CHECK(link_.Requests().size() == sent + 1);
            const ModbusRequest& r = link_.Requests().back();
            FUZZ_CHECK(r.function == (code == 206 ? 6 : 16) && r.address == WordAt(in_ptr, 0));
            const size_t n = code == 206 ? 1 : static_cast<size_t>(count);
            FUZZ_CHECK(r.values.size() == n);
            for (size_t i = 0; i < n; ++i) FUZZ_CHECK(r.values[i] == WordAt(in_ptr, static_cast<int>(i) + 1));
          } else {
            FUZZ_CHECK(link_.Requests().size() == sent);
          }
          FUZZ_CHECK(controller_.Of("request").empty());
        }
        FUZZ_CHECK(out_used == kUnset && out.UnchangedFrom(0));
        break;
      }

      case 310: {
        // Holds for refused and throwing requests too: cmd_ and the outcome are set whether or not
        // the text parses.
        FUZZ_CHECK(meter_.cmd_ == 310 && meter_.write_result_ == -1 && meter_.write_expect_ == expect);
        // The recording controller writes nothing, so out and outUsed stay as they were.
        FUZZ_CHECK(out_used == kUnset && out.UnchangedFrom(0));
        // Leaving here also guarantees a length of zero or more for the conversion to size_t
        // below.
        if (threw || in_ptr == nullptr || in_len < 0) {
          FUZZ_CHECK(threw || rc == -1);
          FUZZ_CHECK(controller_.Of("request").empty());
          break;
        }
        Json::Value parsed;
        Json::Reader reader;
        // The same text is parsed here to decide which result to expect: valid JSON is handed on
        // in the caller's own buffer, anything else gives -1 and never reaches the controller.
        const std::string text(reinterpret_cast<const char*>(in_ptr), static_cast<size_t>(in_len));
        if (reader.parse(text, parsed, true)) {
          FUZZ_CHECK(rc == HandedResult());
          CheckHandedOn(code, in_ptr, in_len, out_ptr, out_len);
        } else {
          FUZZ_CHECK(rc == -1 && controller_.Of("request").empty());
        }
        break;
      }

      case 320:
        // Unlike 310, the input is not examined: null pointers and negative lengths are handed on
        // as they came.
        FUZZ_CHECK(meter_.cmd_ == 320 && meter_.write_result_ == -1 && meter_.write_expect_ == expect);
        FUZZ_CHECK(rc == HandedResult());
        CheckHandedOn(code, in_ptr, in_len, out_ptr, out_len);
        FUZZ_CHECK(out_used == kUnset && out.UnchangedFrom(0));
        break;

      case 801: {
        FUZZ_CHECK(meter_.cmd_ == cmd && meter_.write_result_ == result && meter_.write_expect_ == expect);
        FUZZ_CHECK(controller_.Of("request").empty());
        CheckDoc(doc, stale);
        // Written from the document as it stands after the call, once CheckDoc has accepted it.
        const std::string text = Json::FastWriter().write(meter_.doc_);
        // The needed size is reported even when the buffer is too small; SizedSnapshot depends on
        // this.
        FUZZ_CHECK(out_used == static_cast<int>(text.size()));
        // An exact fit is enough, because no terminating zero is written after the text.
        if (capacity >= text.size()) {
          FUZZ_CHECK(rc == 0);
          FUZZ_CHECK(std::memcmp(out.data(), text.data(), text.size()) == 0 && out.UnchangedFrom(text.size()));
        } else {
          FUZZ_CHECK(rc == -1 && out.UnchangedFrom(0));
        }
        break;
      }

      case 803: {
        FUZZ_CHECK(meter_.cmd_ == cmd && meter_.write_result_ == result && meter_.write_expect_ == expect);
        FUZZ_CHECK(controller_.Of("request").empty());
        CheckDoc(doc, stale);
        // This code gives out the address of the meter's own document, not a copy, so the size
        // needed is that of a pointer on the target.
        const Json::Value* pointer = nullptr;
        FUZZ_CHECK(out_used == static_cast<int>(sizeof pointer));
        if (capacity >= sizeof pointer) {
          FUZZ_CHECK(rc == 0);
          std::memcpy(&pointer, out.data(), sizeof pointer);
          FUZZ_CHECK(pointer == &meter_.doc_ && out.UnchangedFrom(sizeof pointer));
        } else {
          FUZZ_CHECK(rc == -1 && out.UnchangedFrom(0));
        }
        break;
      }

      default: {
        // Other codes are handed on, after the last write's outcome is put into the first four
        // output bytes if they fit. Asking leaves the outcome as it was.
        FUZZ_CHECK(meter_.cmd_ == cmd && meter_.write_result_ == result && meter_.write_expect_ == expect);
        FUZZ_CHECK(rc == HandedResult());
        CheckHandedOn(code, in_ptr, in_len, out_ptr, out_len);
        const int reported = capacity < 4 ? 0 : 4;
        FUZZ_CHECK(out_used == reported);
        // outUsed must already be set when the controller sees the request. Taking the first event
        // is valid because CheckHandedOn found exactly one.
        if (attached_) FUZZ_CHECK(controller_.Of("request")[0].out_used_at_call == reported);
        if (reported == 4) {
          int32_t outcome;
          std::memcpy(&outcome, out.data(), sizeof outcome);
          FUZZ_CHECK(outcome == result && out.UnchangedFrom(4));
        } else {
          FUZZ_CHECK(out.UnchangedFrom(0));
        }
        break;
      }
    }
    return out_used;
  }

  // A snapshot request rebuilds the document if a round completed since the last build, from
  // that round; otherwise the document stays as it was.
  void CheckDoc(const Json::Value& before, bool stale) const {
    // The document is null exactly as long as no data is ready.
    FUZZ_CHECK(meter_.doc_.isNull() == !meter_.data_ready_);
    if (!stale) {
      FUZZ_CHECK(meter_.doc_ == before);
      return;
    }
    FUZZ_CHECK(meter_.doc_time_ == meter_.last_update_);
    // The member count and three sampled members stand for the whole document; the samples tie it
    // to the current record.
    FUZZ_CHECK(meter_.doc_.size() == 25);
    FUZZ_CHECK(meter_.doc_["Ua"].asDouble() == meter_.data_.regs[0]);
    FUZZ_CHECK(meter_.doc_["功率因数"].asDouble() == meter_.data_.regs[18]);
    FUZZ_CHECK(meter_.doc_["更新时间"].asString() == QLT507D::UpdateTimeText(meter_.data_.update_time));
  }

  // Starts a poll and, if a read is waiting on the line, answers it with the given words.
  void Round(const std::vector<uint16_t>& words) {
    const int result = meter_.write_result_;
    FUZZ_CHECK(meter_.RefreshStatus() == 1 && meter_.cmd_ == 11);
    // Has to come before the clear below, which would drop the exchange events it reads.
    NoteTransaction();
    // The poll may not have reached the line, and the pending exchange may be a write; then there
    // is nothing to answer here.
    if (link_.HasPending() && link_.Requests().back().function == 3) {
      controller_.Clear();
      link_.Answer(words);
      FUZZ_CHECK(meter_.data_ready_ && std::memcmp(meter_.data_.regs, words.data(), sizeof meter_.data_.regs) == 0);
      const std::vector<RecordingController::Event> published = controller_.Of("publish");
      // A completed round publishes once, and the bytes must equal the whole 107-byte record.
      FUZZ_CHECK(published.size() == 1 && published[0].record_id == 5156 && published[0].bytes.size() == 107);
      FUZZ_CHECK(std::memcmp(published[0].bytes.data(), &meter_.data_, 107) == 0);
    }
    // A poll changes cmd_ but not the outcome of an earlier write, which can still be asked for
    // afterwards.
    FUZZ_CHECK(meter_.write_result_ == result);
  }

  // Answers the exchange in flight with a write's echo, its own or a chosen one.
  void AnswerWrite() {
    // Both choices are read before the pending check, so an operation uses the same number of
    // bytes whatever the link's state.
    const bool own = (input_.U8() & 1) != 0;
    const uint16_t echo = input_.U16();
    if (!link_.HasPending()) return;
    const ModbusRequest pending = link_.Requests().back();
    const int cmd = meter_.cmd_;
    const int result = meter_.write_result_;
    const int expect = meter_.write_expect_;
    if (own) {
      link_.AnswerEcho();
    } else {
      link_.AnswerEcho(echo);
    }
    const std::vector<RecordingController::Event> exchanges = controller_.Of("exchange");
    FUZZ_CHECK(exchanges.size() == 1);
    const ExchangeError error = exchanges[0].error;
    // An echo carries the request's function and address: only a read refuses it, or a
    // device that has since started another transaction.
    if (!superseded_) FUZZ_CHECK(error == (pending.function == 3 ? EXCHANGE_BAD_ANSWER : EXCHANGE_OK));
    FUZZ_CHECK(meter_.cmd_ == cmd && meter_.write_expect_ == expect);
    if (error != EXCHANGE_OK) {
      // A refused answer leaves the previous outcome standing.
      FUZZ_CHECK(meter_.write_result_ == result);
      return;
    }
    const uint16_t* regs = meter_.resp_regs_;
    // False when a later request took over the expectation without sending. After a 210 with 2
    // registers goes out, one with 124 sets write_expect_ to 124; the correct echo of 2 then gives
    // 3, so success is not demanded.
    const bool current = !superseded_ && cmd == sent_cmd_ && expect == sent_expect_;
    switch (cmd) {
      // The meter's cmd_ at the time of the answer selects the decoding, not the request that was
      // sent: under 11 an accepted answer goes to the registers.
      case 11:
        FUZZ_CHECK(std::memcmp(meter_.data_.regs, regs, sizeof meter_.data_.regs) == 0);
        FUZZ_CHECK(meter_.write_result_ == result);
        break;
      case 206:
        FUZZ_CHECK(meter_.write_result_ == (regs[0] == expect ? 1 : 3));
        if (own && current && pending.function == 6) FUZZ_CHECK(meter_.write_result_ == 1);
        break;
      case 210:
        // Success needs both the function code 16 and the expected register count in the answer.
        FUZZ_CHECK(meter_.write_result_ == (regs[0] == 16 && regs[1] == expect ? 1 : 3));
        if (own && current && pending.function == 16) FUZZ_CHECK(meter_.write_result_ == 1);
        break;
      // Under other commands, such as 310 or 320, an accepted answer leaves the outcome alone.
      default:
        FUZZ_CHECK(meter_.write_result_ == result);
        break;
    }
  }

  void FailPending() {
    // One of five consecutive error values, starting at the timeout.
    const ExchangeError error = static_cast<ExchangeError>(EXCHANGE_TIMEOUT + input_.U8() % 5);
    if (!link_.HasPending()) return;
    const int result = meter_.write_result_;
    const bool ready = meter_.data_ready_;
    link_.Fail(error);
    // A failure must leave the outcome and the readiness as they were and publish no record.
    FUZZ_CHECK(meter_.write_result_ == result && meter_.data_ready_ == ready);
    FUZZ_CHECK(controller_.Of("publish").empty());
  }

  void Reopen() {
    // Bit 0 closes the port; bit 1 makes opening fail until a later Reopen has it clear. Flags 3
    // therefore keeps the line down for a while.
    const uint8_t flags = input_.U8();
    if (flags & 1) meter_.ClosePort();
    link_.SetOpenFails((flags & 2) != 0);
  }

  FuzzInput& input_;
  // Declared before the meter and the link reference, which are both initialized from it.
  RecordingController controller_;
  TestMeter meter_;
  MemoryLink& link_;
  bool attached_ = true;
  // True once the meter has started a transaction that never reached the line, so the pending
  // answer may be refused.
  bool superseded_ = false;
  // The number of requests on the link when NoteTransaction last saw it change.
  size_t exchanged_ = 0;
  int sent_cmd_ = 0;
  int sent_expect_ = 0;
};

}  // namespace

// Each input gets a fresh Session, so a finding depends on its own bytes. The silencer is declared
// first and destroyed last, which also covers what the session prints while being torn down.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CoutSilencer quiet;
  FuzzInput input(data, size);
  Session session(input);
  session.Run();
  return 0;
}
