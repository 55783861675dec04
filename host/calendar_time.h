#ifndef QOR_HOST_CALENDAR_TIME_H
#define QOR_HOST_CALENDAR_TIME_H

#include <stdint.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// The records that carry this are little-endian on the wire and in the store; the
// controller's processors are little-endian, so the native layout is the stored one.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "records are laid out little-endian: this host must be little-endian"
#endif

#pragma pack(push, 1)
// The controller's calendar record: full year, month 1-12, day 1-31, hour, minute, second.
struct calendar_time {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};
#pragma pack(pop)

static_assert(sizeof(calendar_time) == 7, "calendar_time is 7 packed bytes");

// Splits a local time into its calendar fields; not-a-date-time gives all zero.
calendar_time get_ttime(const boost::posix_time::ptime& t);

#endif
