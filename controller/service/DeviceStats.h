#ifndef QOR_CONTROLLER_DEVICESTATS_H
#define QOR_CONTROLLER_DEVICESTATS_H

#include <string>
#include <vector>

#include <json/json.h>

#include "host_types.h"

// One device's counters and its online/offline state. The state is unknown until the first
// poll decides it: online after a poll that completed a round, offline after `offline_after`
// polls in a row that did not. Each event returns the line to print when it changed the
// device's state or its port's, else an empty string.
class DeviceStats {
 public:
  enum class State { Unknown, Online, Offline };

  // One counter, as every output names it: the JSON member and metric ("crcErrors",
  // qlt507d_crc_errors_total), the words of the table ("CRC errors") and what it counts.
  struct Counter {
    const char* name;
    const char* words;
    const char* help;
    int DeviceStats::*count;
  };
  // Every counter, in the order the outputs show them.
  static const std::vector<Counter>& Counters();

  explicit DeviceStats(int offline_after) : offline_after_(offline_after) {}

  // `detail`: the link's words for a failure; for a lost line, its name first
  // ("/dev/ttyUSB0 lost (Input/output error)").
  std::string OnExchange(ExchangeError error, const std::string& detail);
  // `port`: the line's name; `detail`: why it did not open.
  std::string OnPortOpen(bool ok, const std::string& port, const std::string& detail);
  void OnRound() { ++rounds_; }
  // A round completed from the record cache at start-up.
  void OnRestored() { ++restored_; }
  // Periods of its schedule the device missed because its line was busy.
  void OnOverrun(int periods) { overruns_ += periods; }
  // A period passed over while the device is offline and backed off.
  void OnSkipped() { ++skipped_; }
  // Frames the line dropped as no answer to the device's request (late, or another's).
  void OnStale(int frames) { stale_ += frames; }
  // A poll whose meter was seen to answer `late_ms` after the request, later than its
  // time-out allows; the line to print the first time, else an empty string.
  std::string OnSuspect(int late_ms, int timeout_ms);
  // Rounds the store lost so far (it counts them on its own thread).
  void SetNotStored(int rounds) { not_stored_ = rounds; }
  // A poll that failed for a reason outside the line (the device threw).
  void OnFailure(const std::string& cause) { Cause(cause); }

  void BeginPoll();
  // Whether the poll completed a round; `change` receives the state transition line, if any.
  bool EndPoll(std::string& change);
  // A control request starts: from now on, failures are the request's.
  void BeginRequest() { poll_cause_.clear(); }
  // The first failure since the request began; empty when its exchange failed in no way.
  const std::string& RequestCause() const { return poll_cause_; }

  State state() const { return state_; }
  static const char* StateName(State state);
  // Why the last poll that failed did not complete a round.
  const std::string& LastCause() const { return last_cause_; }

  int Count(const Counter& counter) const { return this->*counter.count; }
  int rounds() const { return rounds_; }
  int polls() const { return polls_; }
  int restored() const { return restored_; }
  int timeouts() const { return timeouts_; }
  int crc_errors() const { return crc_errors_; }
  int exceptions() const { return exceptions_; }
  int malformed() const { return malformed_; }
  int line_down() const { return line_down_; }
  int reconnects() const { return reconnects_; }
  int overruns() const { return overruns_; }
  int skipped() const { return skipped_; }
  int stale() const { return stale_; }
  int suspect() const { return suspect_; }
  int not_stored() const { return not_stored_; }

  // "polls 4, rounds 3, restored 0, time-outs 1, CRC errors 0, ..., not stored 0"
  std::string CountersText() const;
  // {"polls": 4, "rounds": 3, "restored": 0, "timeouts": 1, ...}
  Json::Value CountersJson() const;

 private:
  enum class Port { Unknown, Open, Failing, Lost };

  void Cause(const std::string& cause);
  void LineWorks();
  void LineFails();

  int offline_after_;  // not const: a copy of the counters is handed to other threads
  State state_ = State::Unknown;
  Port port_ = Port::Unknown;
  bool ever_open_ = false;
  bool had_line_ = false;
  bool lost_ = false;
  int consecutive_failures_ = 0;
  int rounds_at_poll_start_ = 0;
  std::string poll_cause_;  // the first failure of the poll or request in progress
  std::string last_cause_;

  int rounds_ = 0;
  int polls_ = 0;
  int restored_ = 0;
  int timeouts_ = 0;
  int crc_errors_ = 0;
  int exceptions_ = 0;
  int malformed_ = 0;
  int line_down_ = 0;
  int reconnects_ = 0;
  int overruns_ = 0;
  int skipped_ = 0;
  int stale_ = 0;
  int suspect_ = 0;
  bool late_told_ = false;
  int not_stored_ = 0;
};

#endif
