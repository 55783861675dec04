/*
 * Converts between milliseconds since 1970 UTC and text. The two formatters split the count into
 * whole seconds for the C library and a remainder for the fraction. ParseTime goes the other way:
 * it reads fields from left to right with a pointer that Digits advances, then picks local time,
 * UTC or an offset by what follows the last field.
 */
#include "base/Clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads exactly `count` digits and leaves p behind them. On anything else, the terminator
// included, it returns -1 with p still on that character, so p does not run past the end of the
// text.
int Digits(const char*& p, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i, ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
  }
  return value;
}

}  // namespace

namespace Clock {

int64_t NowUtcMs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string LocalText(int64_t utc_ms) {
  const time_t seconds = static_cast<time_t>(utc_ms / 1000);
  struct tm local;
  localtime_r(&seconds, &local);
  char text[80];  // room for any int the compiler can imagine in each field
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(utc_ms % 1000));
  return text;
}

std::string UtcText(int64_t utc_ms) {
  const time_t seconds = static_cast<time_t>(utc_ms / 1000);
  struct tm utc;
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(utc_ms % 1000));
  return text;
}

bool ParseTime(const std::string& text, int64_t& utc_ms) {
  if (text.empty()) return false;
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    // Fifteen digits stay far below the int64_t limit, so strtoll cannot overflow.
    if (text.size() > 15) return false;
    utc_ms = std::strtoll(text.c_str(), nullptr, 10);
    return true;
  }
  const char* p = text.c_str();
  struct tm t;
  std::memset(&t, 0, sizeof t);
  const int year = Digits(p, 4);
  // The -1 of Digits falls below the lower bound, so one comparison rejects both bad digits and
  // early years; the later fields work the same way.
  if (year < 1970 || *p++ != '-') return false;
  const int month = Digits(p, 2);
  if (month < 1 || month > 12 || *p++ != '-') return false;
  const int day = Digits(p, 2);
  if (day < 1 || day > 31) return false;
  int hour = 0, minute = 0, second = 0, millis = 0;
  // The time of day is optional: a date alone means midnight.
  if (*p == 'T' || *p == ' ') {
    ++p;
    hour = Digits(p, 2);
    if (hour < 0 || hour > 23 || *p++ != ':') return false;
    minute = Digits(p, 2);
    if (minute < 0 || minute > 59) return false;
    if (*p == ':') {
      ++p;
      second = Digits(p, 2);
      if (second < 0 || second > 60) return false;
      if (*p == '.') {
        ++p;
        int scale = 100;
        if (*p < '0' || *p > '9') return false;
        // ".5" gives 500 and ".1234" gives 123, because scale has reached 0 by the fourth digit
        // and further ones add nothing.
        for (; *p >= '0' && *p <= '9'; ++p, scale /= 10) millis += (*p - '0') * scale;
      }
    }
  }
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  time_t seconds = 0;
  if (*p == '\0') {
    // -1 makes mktime work out whether daylight saving time applies at that moment.
    t.tm_isdst = -1;
    seconds = mktime(&t);
  } else {
    int offset = 0;
    if (*p == 'Z') {
      ++p;
    } else if (*p == '+' || *p == '-') {
      const int sign = *p++ == '-' ? -1 : 1;
      const int oh = Digits(p, 2);
      if (*p == ':') ++p;
      const int om = Digits(p, 2);
      if (oh < 0 || oh > 23 || om < 0 || om > 59) return false;
      // "+08:00" gives 28800. Local clocks there are ahead of UTC, so the offset is subtracted
      // below: 10:16:35+08:00 is 02:16:35 UTC.
      offset = sign * (oh * 3600 + om * 60);
    } else {
      return false;
    }
    if (*p != '\0') return false;
    seconds = timegm(&t) - offset;
  }
  if (seconds == static_cast<time_t>(-1)) return false;
  utc_ms = static_cast<int64_t>(seconds) * 1000 + millis;
  return true;
}

}  // namespace Clock
