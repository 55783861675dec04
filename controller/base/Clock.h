#ifndef QOR_CONTROLLER_BASE_CLOCK_H
#define QOR_CONTROLLER_BASE_CLOCK_H

#include <cstdint>
#include <string>

// The controller's wall clock: milliseconds since 1970 UTC, as every time it reports or stores
// is kept, and the texts made of them.
namespace Clock {

int64_t NowUtcMs();
// "2026-12-18 10:16:35.123", the controller's local time of the moment.
std::string LocalText(int64_t utc_ms);
// "2026-12-18T10:16:35.123Z".
std::string UtcText(int64_t utc_ms);
// Milliseconds since 1970 UTC, or ISO 8601 "2026-12-18T10:16:35Z", with an offset ("+08:00")
// or without (local time), seconds and fractions optional, a space for the T.
bool ParseTime(const std::string& text, int64_t& utc_ms);

}  // namespace Clock

#endif
