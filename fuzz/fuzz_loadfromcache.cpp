// A record handed back from the cache: any bytes, any length, through the byte overload,
// the string overload, or with a length that differs from the bytes there are.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CoutSilencer.h"
#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "RecordingController.h"
#include "TestDevices.h"

namespace {

const int kRecordSize = 107;
const size_t kRecordBody = 100;  // data_id and regs: what the cache gives and the round keeps

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CoutSilencer quiet;
  FuzzInput input(data, size);
  const uint8_t mode = input.U8();
  const int chosen = input.I32();
  const std::vector<uint8_t> bytes = input.Rest();

  RecordingController controller;
  TestMeter meter(controller);
  meter.data_id_ = 31;
  if (mode & 4) meter.Poll(Words(static_cast<uint16_t>(chosen)));
  controller.Clear();
  const QLT507D_Data_t before = meter.data_;
  const bool ready = meter.data_ready_;

  // The bytes in a buffer of exactly their size, so a read past them is caught.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
  int len = static_cast<int>(bytes.size());
  int rc = 0;
  switch (mode & 3) {
    case 0:
      rc = meter.LoadFromCache(buffer.get(), len);
      break;
    case 1: {
      const std::string record(bytes.begin(), bytes.end());
      rc = static_cast<VDeviceInterface&>(meter).LoadFromCache(record);
      break;
    }
    default:
      // A length that claims less than there is, or a negative one.
      len = chosen < 0 ? chosen : static_cast<int>(static_cast<uint32_t>(chosen) % (bytes.size() + 1));
      rc = meter.LoadFromCache(buffer.get(), len);
      break;
  }

  if (len != kRecordSize) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(std::memcmp(&meter.data_, &before, sizeof before) == 0 && meter.data_ready_ == ready);
    FUZZ_CHECK(controller.events.empty());
    return 0;
  }
  FUZZ_CHECK(rc == 1 && meter.data_ready_);
  FUZZ_CHECK(std::memcmp(&meter.data_, bytes.data(), kRecordBody) == 0);
  const std::vector<RecordingController::Event> published = controller.Of("publish");
  const std::vector<RecordingController::Event> saved = controller.Of("history");
  FUZZ_CHECK(published.size() == 1 && saved.size() == 1);
  FUZZ_CHECK(published[0].record_id == 5156 && published[0].bytes.size() == 107u);
  FUZZ_CHECK(std::memcmp(published[0].bytes.data(), bytes.data(), kRecordBody) == 0);
  FUZZ_CHECK(published[0].bytes == saved[0].bytes);
  // The restored record carries the time of the restore, not the cached one.
  const calendar_time now = get_ttime(meter.last_update_);
  FUZZ_CHECK(std::memcmp(&published[0].bytes[kRecordBody], &now, sizeof now) == 0);
  return 0;
}
