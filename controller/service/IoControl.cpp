/*
 * Sends control requests to one device through DeviceIoControl and gathers each answer in a
 * Result. A write is followed by request 0 for its outcome, which the static helpers put into
 * words, taking the cause of an unanswered write from the device's DeviceStats. Snapshots go
 * through one path that enlarges its buffer on demand and keeps the parsed document while the text
 * is unchanged.
 */
#include "service/IoControl.h"

#include <cstring>
#include <stdexcept>

#include "SPModbus.h"
#include "service/DeviceStats.h"

namespace {

const int kSnapshotRequest = 801;
const int kOutcomeRequest = 0;

}  // namespace

const char* IoControl::OutcomeText(int outcome) {
  switch (outcome) {
    case kPending:
      return "none or pending";
    case kConfirmed:
      return "confirmed";
    case kRefused:
      return "refused";
    case kNoOutcome:
      return "not reported";
    default:
      return "unknown";
  }
}

const char* IoControl::WriteOutcomeText(int outcome) {
  return outcome == kConfirmed || outcome == kRefused ? OutcomeText(outcome) : "not answered";
}

std::string IoControl::WriteCause(int outcome, const DeviceStats& stats) {
  if (outcome == kConfirmed) return std::string();
  if (outcome == kRefused) return "the answer did not echo the write";
  // This holds the first failure since BeginRequest, so the caller must have called that before
  // the write; otherwise a poll's failure could be given as the reason.
  const std::string& cause = stats.RequestCause();
  return cause.empty() ? "no answer to the write" : cause;
}

int IoControl::Outcome() {
  int32_t outcome = 0;
  int used = 0;
  device_.DeviceIoControl(kOutcomeRequest, nullptr, 0, &outcome, sizeof outcome, used);
  // The value counts only when the device reports exactly four bytes written; the request's return
  // value is not looked at.
  return used == static_cast<int>(sizeof outcome) ? outcome : kNoOutcome;
}

IoControl::Result IoControl::Write(const WriteRequest& write) {
  // The address, then the values: 206 reads one, 210 as many as the input holds.
  std::vector<uint16_t> in;
  in.push_back(static_cast<uint16_t>(write.address));
  // Everything goes as 16-bit words after the address: one value makes 4 bytes of input, three
  // make 8.
  in.insert(in.end(), write.values.begin(), write.values.end());
  Result r;
  r.code = write.Code();
  r.result = device_.DeviceIoControl(r.code, in.data(), static_cast<int>(in.size() * sizeof(uint16_t)), nullptr, 0,
                                     r.out_used);
  r.outcome = Outcome();
  return r;
}

IoControl::Result IoControl::JsonRequest(const std::string& text) {
  Result r;
  r.code = 310;
  char out[4096];
  r.result = device_.DeviceIoControl(r.code, text.data(), static_cast<int>(text.size()), out, sizeof out, r.out_used);
  // A reported length beyond the buffer leaves the text empty instead of reading past the end of
  // out.
  if (r.out_used > 0 && r.out_used <= static_cast<int>(sizeof out)) r.text.assign(out, static_cast<size_t>(r.out_used));
  return r;
}

IoControl::Result IoControl::Code(int code) {
  Result r;
  r.code = code;
  int32_t out = 0;
  r.result = device_.DeviceIoControl(code, nullptr, 0, &out, sizeof out, r.out_used);
  if (r.out_used == static_cast<int>(sizeof out)) r.outcome = out;
  return r;
}

IoControl::Result IoControl::Snapshot() {
  Result r;
  RefreshSnapshot(r);
  return r;
}

void IoControl::RefreshSnapshot(Result& r) {
  r.code = kSnapshotRequest;
  r.out_used = 0;
  char buffer[4096];
  std::vector<char> larger;
  char* out = buffer;
  int size = static_cast<int>(sizeof buffer);
  r.result = device_.DeviceIoControl(r.code, nullptr, 0, out, size, r.out_used);
  // A device that needs 6000 bytes fails the first call with out_used 6000 and is asked once more
  // with a buffer of that size. If the text has outgrown that too, the check below treats it as a
  // failure.
  if (r.result != 0 && r.out_used > size) {
    // Too small: the device said how much it needs.
    larger.resize(static_cast<size_t>(r.out_used));
    out = larger.data();
    size = r.out_used;
    r.result = device_.DeviceIoControl(r.code, nullptr, 0, out, size, r.out_used);
  }
  if (r.result != 0 || r.out_used < 0 || r.out_used > size) {
    r.text.clear();
    r.snapshot = Json::Value();
    return;
  }
  size_t length = static_cast<size_t>(r.out_used);
  while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r')) --length;
  // r.text was stored without its line end, so the trimmed length is the one to compare. The
  // isObject test has a text that did not parse tried again.
  if (r.snapshot.isObject() && r.text.size() == length && std::memcmp(r.text.data(), out, length) == 0) return;
  r.text.assign(out, length);
  Json::Reader reader;
  if (!reader.parse(r.text, r.snapshot, false)) r.snapshot = Json::Value();
}

IoControl::Result IoControl::GetValue(unsigned int id, const std::string& name) {
  Result r;
  r.value_query = true;
  try {
    r.value = device_.Get_Value(id, name);
    // std::to_string writes six decimals, so 230.5 becomes "230.500000"; r.value keeps the full
    // double.
    r.text = std::to_string(r.value);
  } catch (const std::out_of_range& e) {
    // Only std::out_of_range becomes a result; another exception passes on to the caller.
    r.result = -1;
    r.text = e.what();
  }
  return r;
}
