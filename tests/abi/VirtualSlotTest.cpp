// The binary interface a controller's framework was built against: every virtual operation
// of the meter and the providers in its slot, the host fields in their declared order.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QLT507D.h"
#include "QLT507DProvider.h"
#include "QORSPDeviceProvider.h"
#include "VirtualSlot.h"

namespace {

struct Slot {
  const char* name;
  long slot;
  long expected;
};

#define SLOT(expr, expected) \
  { #expr, VirtualSlot::Of(expr), expected }

TEST(VirtualSlots, MeterOperationsSitInTheFrameworksOrder) {
  const Slot slots[] = {
      SLOT(&QLT507D::Get_Value, 0),
      SLOT(static_cast<int (QLT507D::*)(const std::string&)>(&QLT507D::LoadFromCache), 1),
      SLOT(static_cast<int (QLT507D::*)(const unsigned char*, int)>(&QLT507D::LoadFromCache), 2),
      SLOT(&QLT507D::DataId, 3),
      SLOT(&QLT507D::DeviceType, 4),
      SLOT(&QLT507D::DeviceIoControl, 5),
      SLOT(&QLT507D::RoundDone, 6),
      SLOT(&QLT507D::UseControllerDb, 7),
      // 8 and 9: the complete and the deleting destructor.
      SLOT(&QLT507D::Reset, 10),
      SLOT(&QLT507D::InitV, 11),
      SLOT(&QLT507D::Init, 12),
      SLOT(&QLT507D::InitSetting, 13),
      SLOT(&QLT507D::IsSupportDevice, 14),
      SLOT(&QLT507D::GetChildVDevice, 15),
      SLOT(&QLT507D::GetAllChildVDevices, 16),
      SLOT(&QLT507D::SendSP, 17),
      SLOT(&QLT507D::SendDelayData, 18),
      SLOT(&QLT507D::SendDoData, 19),
      SLOT(&QLT507D::ReadDi, 20),
      SLOT(&QLT507D::ReadAi, 21),
      SLOT(&QLT507D::Get_SP_Value, 22),
      SLOT(&QLT507D::RefreshStatus, 23),
      SLOT(&QLT507D::process, 24),
      SLOT(&QLT507D::IsProcessing, 25),
      SLOT(&QLT507D::IsStalled, 26),
      SLOT(&QLT507D::SendData, 27),
      SLOT(&QLT507D::SendParityData, 28),
      SLOT(&QLT507D::OpenPort, 29),
      SLOT(&QLT507D::ClosePort, 30),
      SLOT(&QLT507D::process_payload, 31),
      SLOT(&QLT507D::on_error, 32),
      SLOT(&QLT507D::RunCheckThreshold, 33),
  };
  for (const Slot& s : slots) EXPECT_EQ(s.expected, s.slot) << s.name;
  // Single inheritance: no operation needs its this adjusted.
  EXPECT_EQ(0, VirtualSlot::Adjustment(&QLT507D::RunCheckThreshold));
  EXPECT_EQ(0, VirtualSlot::Adjustment(&QLT507D::Get_Value));
}

TEST(VirtualSlots, ProvidersCreateAfterTheDestructorsTwoSlots) {
  const Slot slots[] = {
      SLOT(&QORSPDeviceProvider::create, 2),
      SLOT(&QLT507DProvider::create, 2),
  };
  for (const Slot& s : slots) EXPECT_EQ(s.expected, s.slot) << s.name;
}

TEST(VirtualSlots, DecodingTellsNonVirtualFromVirtual) {
  EXPECT_EQ(-1, VirtualSlot::Of(&QLT507D::RefreshDoc));
  EXPECT_EQ(-1, VirtualSlot::Of(&QORVDevice::SaveDeviceHistory));
}

// Where a field of a host class lies in a meter, and how big it is.
struct Field {
  const char* name;
  size_t offset;
  size_t size;
  size_t align;
};

template <typename T>
Field FieldOf(const char* name, const QLT507D& meter, const T& member) {
  const size_t offset =
      static_cast<size_t>(reinterpret_cast<const char*>(&member) - reinterpret_cast<const char*>(&meter));
  return Field{name, offset, sizeof(T), alignof(T)};
}

size_t RoundUp(size_t n, size_t align) { return (n + align - 1) / align * align; }

#define FIELD(m) FieldOf(#m, meter, meter.m)

TEST(HostFields, LieInTheirDeclaredOrder) {
  QLT507D meter;
  // Each group is one host class's fields, declared one after the other with nothing between.
  const std::vector<std::vector<Field> > groups = {
      {FIELD(data_id_), FIELD(device_type_), FIELD(use_controller_db_)},
      {FIELD(status_), FIELD(last_update_), FIELD(data_ready_), FIELD(rule_values_), FIELD(alarm_flag_),
       FIELD(threshold_levels_), FIELD(threshold_values_)},
      {FIELD(cmd_), FIELD(serial_option_), FIELD(baud_rate_)},
      {FIELD(resp_regs_)},
  };
  // The first field follows the vtable pointer.
  EXPECT_EQ(sizeof(void*), groups[0][0].offset);
  size_t last_end = 0;
  for (const std::vector<Field>& group : groups) {
    EXPECT_LE(last_end, group[0].offset) << group[0].name << " comes after the class before";
    for (size_t i = 1; i < group.size(); ++i) {
      const Field& before = group[i - 1];
      const Field& f = group[i];
      EXPECT_EQ(RoundUp(before.offset + before.size, f.align), f.offset) << f.name << " right after " << before.name;
    }
    last_end = group.back().offset + group.back().size;
  }
  EXPECT_EQ(static_cast<size_t>(SPModbus::MAX_RESPONSE_WORDS) * 2, groups[3][0].size);
}

TEST(HostFields, StringIsTheBuildsStringAbi) {
  // The framework's signatures and device_type_ carry std::string: its size is the ABI's.
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
  const size_t expected = 2 * sizeof(void*) + 16;  // pointer, length, local buffer
  EXPECT_EQ(QLT507D_EXPECT_CXX11_STRING_ABI, 1);
#else
  const size_t expected = sizeof(void*);  // one pointer to a shared representation
  EXPECT_EQ(QLT507D_EXPECT_CXX11_STRING_ABI, 0);
#endif
  EXPECT_EQ(expected, sizeof(std::string));
  QLT507D meter;
  EXPECT_EQ(expected, static_cast<size_t>(reinterpret_cast<const char*>(&meter.use_controller_db_) -
                                          reinterpret_cast<const char*>(&meter.device_type_)));
}

}  // namespace
