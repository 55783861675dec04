/*
 * Breaks a boost ptime into six integer fields, year down to second, and drops any fraction of a
 * second.
 */
#include "calendar_time.h"

#include <boost/date_time/posix_time/posix_time.hpp>

calendar_time get_ttime(const boost::posix_time::ptime& t) {
  calendar_time c = {0, 0, 0, 0, 0, 0};
  // Not-a-date-time and the infinities have no calendar date, so they come back as all zeros.
  if (t.is_special()) return c;
  const boost::gregorian::date::ymd_type ymd = t.date().year_month_day();
  const boost::posix_time::time_duration tod = t.time_of_day();
  c.year = static_cast<uint16_t>(ymd.year);
  c.month = static_cast<uint8_t>(ymd.month.as_number());
  c.day = static_cast<uint8_t>(ymd.day);
  c.hour = static_cast<uint8_t>(tod.hours());
  c.minute = static_cast<uint8_t>(tod.minutes());
  c.second = static_cast<uint8_t>(tod.seconds());
  return c;
}
