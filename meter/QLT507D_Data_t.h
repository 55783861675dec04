/*
 * Fixes the byte layout of one round's record, with assertions that stop the build when a field
 * moves, since saved records would then be misread.
 */
#ifndef QLT507D_METER_QLT507D_DATA_T_H
#define QLT507D_METER_QLT507D_DATA_T_H

#include <stddef.h>
#include <stdint.h>

#include "calendar_time.h"

// The meter's record as it is published, saved to history and restored from the cache:
// 107 packed little-endian bytes.
#pragma pack(push, 1)
struct QLT507D_Data_t {
  uint32_t data_id;
  // The index is the register number minus 10, so regs[12] holds register 22.
  uint16_t regs[48];  // registers 10 to 57, in the order read
  calendar_time update_time;
};
#pragma pack(pop)

// 4 bytes of id, 48 words of 2 bytes and 7 bytes of time.
static_assert(sizeof(QLT507D_Data_t) == 107, "the record is 107 bytes");
static_assert(offsetof(QLT507D_Data_t, data_id) == 0, "data_id at 0");
static_assert(offsetof(QLT507D_Data_t, regs) == 4, "regs at 4");
static_assert(offsetof(QLT507D_Data_t, update_time) == 100, "update_time at 100");
// The packing above does not reach inside calendar_time, so its own field offsets are pinned here
// too.
static_assert(offsetof(QLT507D_Data_t, update_time) + offsetof(calendar_time, year) == 100, "year at 100");
static_assert(offsetof(QLT507D_Data_t, update_time) + offsetof(calendar_time, month) == 102, "month at 102");
static_assert(offsetof(QLT507D_Data_t, update_time) + offsetof(calendar_time, day) == 103, "day at 103");
static_assert(offsetof(QLT507D_Data_t, update_time) + offsetof(calendar_time, hour) == 104, "hour at 104");
static_assert(offsetof(QLT507D_Data_t, update_time) + offsetof(calendar_time, minute) == 105, "minute at 105");
static_assert(offsetof(QLT507D_Data_t, update_time) + offsetof(calendar_time, second) == 106, "second at 106");

#endif
