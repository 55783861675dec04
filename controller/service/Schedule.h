#ifndef QOR_CONTROLLER_SCHEDULE_H
#define QOR_CONTROLLER_SCHEDULE_H

#include <chrono>
#include <cstddef>
#include <vector>

// When each device on one line has its turn. A device with a period has its turns on a fixed
// grid from the start (start + n * period), so a late poll delays the next one but never
// shifts the grid; a turn reached a whole period or more late counts the periods it missed
// and the device's turn moves to the latest grid point. A device with period 0 has its turn
// again as soon as the others on the line have had theirs.
//
// Back-off: a device that is offline after a poll is tried only every k-th turn, k doubling
// from 2 with each failed try, as long as k periods stay within `retry_max_ms`. The turns in
// between are skipped. Without a period, a skipped turn lasts as long as the device's last
// poll did, and `retry_max_ms` after the last try ends the back-off. A poll that leaves the
// device online ends the back-off at once.
class Schedule {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Action { Poll, Skip };

  // The device's index, from 0 in the order added.
  size_t Add(int period_ms, int retry_max_ms, Clock::time_point start);
  // The device whose turn comes first and when; ties go to the device added first. False
  // when no device has turns left.
  bool Next(size_t& device, Clock::time_point& due) const;
  // The device's turn has come at `now`: poll it, or skip this turn (the back-off).
  // `missed` receives the periods missed since its turn was due.
  Action Begin(size_t device, Clock::time_point now, int& missed);
  // After the poll that Begin asked for: `offline` is the device's state now.
  void End(size_t device, bool offline, Clock::time_point now);
  // The device has no more turns.
  void Finish(size_t device);

 private:
  struct Slot {
    Clock::duration period;
    Clock::duration retry_max;
    int max_factor;
    Clock::time_point due;
    Clock::time_point last_try;
    Clock::duration last_duration = Clock::duration::zero();
    int factor = 1;
    int skips_left = 0;
    bool active = true;
  };

  std::vector<Slot> slots_;
};

#endif
