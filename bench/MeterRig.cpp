/*
 * Sets up a meter on an in-memory line that answers reads with fixed registers, then drives it
 * through its own polls and requests. The answers and the controller are in place before the first
 * poll, and a poll that completes no round throws, so a constructed rig has a finished round
 * behind it.
 */
#include "MeterRig.h"

#include <cstring>
#include <stdexcept>

#include "StdoutToNull.h"

MeterRig::MeterRig() {
  controller_.recording = false;
  controller_.link().SetRecording(false);
  controller_.link().AnswerReadsWith(Readings());
  meter_.AttachController(&controller_);
  meter_.data_id_ = 1;
  StdoutToNull quiet;
  meter_.InitSetting(Json::Value(Json::objectValue));
  if (!PollCompletesRound()) throw std::runtime_error("a poll on the memory line completes no round");
  SnapshotText();
}

std::vector<uint16_t> MeterRig::Readings() {
  return {2231, 2245,  2219, 3862, 3871,  3849, 1523, 1498, 1537, 3391, 3347, 3402, 10140, 1187, 1204, 1166,
          3557, 10747, 943,  5002, 41873, 120,  8123, 377,  18,   21,   19,   42,   47,    39,   27,   3416,
          1602, 3305,  9,    11,   385,   1342, 1,    1,    1,    3,    0,    0,    15,    102,  0,    0};
}

bool MeterRig::PollCompletesRound() {
  StdoutToNull quiet;
  // Cleared first, so that a 1 afterwards comes from this poll and not an earlier one.
  meter_.status_ = 0;
  Poll();
  return meter_.status_ == 1 && !meter_.IsProcessing() && !controller_.link().HasPending();
}

std::string MeterRig::SnapshotText() {
  char out[4096];
  int used = 0;
  if (meter_.DeviceIoControl(801, nullptr, 0, out, sizeof out, used) != 0) throw std::runtime_error("801 failed");
  return std::string(out, static_cast<size_t>(used));
}

const Json::Value& MeterRig::Document() {
  const Json::Value* doc = nullptr;
  int used = 0;
  StdoutToNull quiet;
  // Unlike 801, which fills the buffer with text, 803 writes a pointer to the document into it.
  if (meter_.DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, used) != 0 || doc == nullptr)
    throw std::runtime_error("803 failed");
  return *doc;
}
