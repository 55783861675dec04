/*
 * Keeps one slot per device with the time its next turn is due, and picks the earliest. The caller
 * gets a device from Next and passes it to Begin; after Action::Poll it must call End, which moves
 * the due time on, while for a skip Begin has already moved it. There is no lock, so one thread at
 * a time may use it.
 */
#include "service/Schedule.h"

#include <algorithm>

namespace {

// With period 0 the time limit alone ends a back-off; the factor only has to stay an int.
const int kMaxFactorWithoutPeriod = 1 << 20;

}  // namespace

size_t Schedule::Add(int period_ms, int retry_max_ms, Clock::time_point start) {
  Slot slot;
  slot.period = std::chrono::milliseconds(std::max(0, period_ms));
  slot.retry_max = std::chrono::milliseconds(std::max(0, retry_max_ms));
  // The division rounds down: period 1000 and retry limit 10000 give 10, so failed polls raise the
  // factor through 2, 4 and 8 to 10.
  slot.max_factor = period_ms > 0 ? std::max(1, retry_max_ms / period_ms) : kMaxFactorWithoutPeriod;
  slot.due = start;
  slot.last_try = start;
  slots_.push_back(slot);
  return slots_.size() - 1;
}

bool Schedule::Next(size_t& device, Clock::time_point& due) const {
  bool found = false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].active) continue;
    if (!found || slots_[i].due < due) {
      device = i;
      due = slots_[i].due;
      found = true;
    }
  }
  return found;
}

Schedule::Action Schedule::Begin(size_t device, Clock::time_point now, int& missed) {
  Slot& s = slots_[device];
  missed = 0;
  if (s.period > Clock::duration::zero() && now >= s.due + s.period) {
    // With period 1000, a turn due at 5000 and begun at 7300 has missed 2 periods, and due becomes
    // 7000.
    const auto late = (now - s.due) / s.period;
    missed = static_cast<int>(std::min<decltype(late)>(late, 1 << 30));
    s.due += late * s.period;
  }
  if (s.skips_left > 0 && now - s.last_try < s.retry_max) {
    --s.skips_left;
    // Without a period, the device's own last poll is the time its turn would take.
    s.due = s.period > Clock::duration::zero()
                ? s.due + s.period
                : now + std::max<Clock::duration>(s.last_duration, std::chrono::milliseconds(1));
    return Action::Skip;
  }
  s.skips_left = 0;
  s.last_try = now;
  return Action::Poll;
}

void Schedule::End(size_t device, bool offline, Clock::time_point now) {
  Slot& s = slots_[device];
  s.last_duration = now - s.last_try;
  if (s.period > Clock::duration::zero()) {
    s.due += s.period;
  } else {
    s.due = now;
  }
  if (!offline) {
    s.factor = 1;
    s.skips_left = 0;
    return;
  }
  s.factor = std::min(s.factor == 1 ? 2 : s.factor * 2, s.max_factor);
  if (s.factor < 1) s.factor = 1;
  // A factor of 4 skips 3 turns and polls on the fourth.
  s.skips_left = s.factor - 1;
}

void Schedule::Finish(size_t device) { slots_[device].active = false; }
