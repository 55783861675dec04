// The framework's inline defaults, as every device compiled against the headers has them.
#include <climits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OutputCapture.h"
#include "RecordingController.h"
#include "TestDevices.h"
#include "calendar_time.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(Defaults, ValueQueryIsNeverReadyWhateverTheArguments) {
  RecordingController controller;
  TestDevice device(controller);
  for (unsigned id : {0u, 7u, UINT_MAX}) {
    for (const std::string& name : {std::string(), std::string("Ua")}) {
      // A try block instead of EXPECT_THROW, because the message is checked too. FAIL() returns
      // from the test, so a call that wrongly succeeds ends it there.
      try {
        device.Get_Value(id, name);
        FAIL() << "Get_Value returned";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ("数据未就绪", e.what());
      }
    }
  }
}

TEST(Defaults, AccessorsReturnTheHostFields) {
  RecordingController controller;
  TestDevice device(controller);
  device.data_id_ = 4242;
  device.device_type_ = "kind";
  device.use_controller_db_ = true;
  EXPECT_EQ(4242u, device.DataId());
  // Compares addresses: the accessor returns a reference to the field itself, not a copy, so it is
  // valid only as long as the device.
  EXPECT_EQ(&device.device_type_, &device.DeviceType());
  EXPECT_TRUE(device.UseControllerDb());
}

TEST(Defaults, DevicesHaveNoChildren) {
  RecordingController controller;
  TestDevice device(controller);
  // Index 0 gives an empty pointer as well, so callers must test the result before using it.
  EXPECT_FALSE(device.GetChildVDevice(0));
  EXPECT_FALSE(device.GetChildVDevice(UINT_MAX));
  EXPECT_TRUE(device.GetAllChildVDevices().empty());
}

TEST(Defaults, OnErrorPrintsOneLineAndChangesNothing) {
  RecordingController controller;
  TestDevice device(controller);
  // A command number set beforehand, so that a reset of cmd_ by on_error would be noticed.
  device.cmd_ = 206;
  int result = -1;
  EXPECT_EQ("SPModbus get error\n", StdoutOf([&] { result = device.on_error(); }));
  EXPECT_EQ(0, result);
  EXPECT_EQ(206, device.cmd_);
}

TEST(Defaults, StringCacheLoaderPassesBytesAndLength) {
  RecordingController controller;
  TestDevice device(controller);
  // A full-length record of zero bytes with three of them changed. The registers start at offset
  // 4, after the id, and the low byte comes first, so 0x34 then 0x12 reads as 0x1234.
  std::string record(107, '\0');
  record[0] = 9;  // data_id 9
  record[4] = 0x34;
  record[5] = 0x12;  // first register 0x1234
  StdoutOf([&] { EXPECT_EQ(1, device.LoadFromCache(record)); });
  EXPECT_EQ(9u, device.data_.data_id);
  EXPECT_EQ(0x1234, device.data_.regs[0]);
  // One byte short is refused, so the string's own length is what gets checked.
  StdoutOf([&] { EXPECT_EQ(0, device.LoadFromCache(std::string(106, '\0'))); });
}

// Months and days count from 1 and the year is written in full, unlike the C library's struct tm,
// so March is 3 and 2024 is 2024.
TEST(CalendarTime, SplitsLocalTimeIntoFields) {
  struct Case {
    const char* time;
    calendar_time expected;
  } cases[] = {
      {"2024-03-05 07:04:09", {2024, 3, 5, 7, 4, 9}},
      {"2024-11-25 13:45:30", {2024, 11, 25, 13, 45, 30}},
      {"1999-12-31 23:59:59", {1999, 12, 31, 23, 59, 59}},
  };
  for (const Case& c : cases) {
    const calendar_time t = get_ttime(time_from_string(c.time));
    // Comparing raw bytes works because the struct has no padding: its fields fill all 7 bytes.
    EXPECT_EQ(0, std::memcmp(&c.expected, &t, sizeof t)) << c.time;
  }
}

TEST(CalendarTime, NotADateTimeIsAllZero) {
  // A default ptime is not_a_date_time; it turns into zeros and does not throw.
  const calendar_time t = get_ttime(ptime());
  const calendar_time zero = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(&zero, &t, sizeof t));
}

TEST(FrameworkRequests, HandedToTheControllerOrRefusedWithoutOne) {
  RecordingController controller;
  controller.request_result = 17;
  TestDevice device(controller);
  char out[8] = {};
  int used = 3;
  // The qualified name skips any override in the derived classes and calls the framework's own
  // version, whose result is the controller's 17 unchanged.
  EXPECT_EQ(17, device.QORVDevice::DeviceIoControl(42, "ab", 2, out, sizeof out, used));
  ASSERT_EQ(1u, controller.Of("request").size());
  EXPECT_EQ(42, controller.Of("request")[0].code);

  device.AttachController(nullptr);
  EXPECT_EQ(-1, device.QORVDevice::DeviceIoControl(42, "ab", 2, out, sizeof out, used));
  // The refusal leaves the caller's count alone, so used means nothing after a -1 from this
  // function.
  EXPECT_EQ(3, used);
}

}  // namespace
