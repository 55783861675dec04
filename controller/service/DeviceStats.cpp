/*
 * Turns the events of one device's polls, control requests and line into counters, an
 * online/offline state and a message when something changes. A poll is bracketed by BeginPoll and
 * EndPoll: the first failure in between is kept as its cause, and a rise in the round count
 * decides whether it succeeded. The port's state is tracked apart from the device's, so a lost
 * line is told once while the polls failing on it still count toward offline. The class holds no
 * lock, so use from several threads needs one outside.
 */
#include "service/DeviceStats.h"

#include "ModbusLink.h"

const char* DeviceStats::StateName(State state) {
  switch (state) {
    case State::Online:
      return "online";
    case State::Offline:
      return "offline";
    default:
      return "unknown";
  }
}

void DeviceStats::Cause(const std::string& cause) {
  // The first failure of a poll is its cause; what follows from it is not.
  if (poll_cause_.empty()) poll_cause_ = cause;
}

// The device reached its line: after a loss, that is a reconnect.
void DeviceStats::LineWorks() {
  // lost_ is set only once the line has worked, so a first opening is no reconnect. Clearing it
  // below makes one loss count once, however many good exchanges follow.
  if (lost_) ++reconnects_;
  lost_ = false;
  had_line_ = true;
}

void DeviceStats::LineFails() {
  if (had_line_) lost_ = true;
}

std::string DeviceStats::OnExchange(ExchangeError error, const std::string& detail) {
  std::string cause = ExchangeErrorText(error);
  switch (error) {
    case EXCHANGE_OK:
      LineWorks();
      return std::string();
    case EXCHANGE_TIMEOUT:
      ++timeouts_;
      break;
    case EXCHANGE_BAD_CRC:
      ++crc_errors_;
      break;
    case EXCHANGE_EXCEPTION:
      ++exceptions_;
      if (!detail.empty()) cause += ": " + detail;
      break;
    case EXCHANGE_BAD_ANSWER:
      ++malformed_;
      if (!detail.empty()) cause += ": " + detail;
      break;
    case EXCHANGE_SUSPECT:  // counted as suspect by OnSuspect
      if (!detail.empty()) cause += ": " + detail;
      break;
    case EXCHANGE_LINK_DOWN: {
      ++line_down_;
      if (!detail.empty()) cause = "port " + detail;
      Cause(cause);
      LineFails();
      // Only the loss of an open port is told. Later exchanges on the same dead line still raise
      // line_down_ and set the cause, but return an empty string until the port has opened again.
      if (port_ != Port::Open) return std::string();
      port_ = Port::Lost;
      return cause;
    }
  }
  // An answer of any kind, or silence on an open line: the line itself works.
  LineWorks();
  Cause(cause);
  return std::string();
}

std::string DeviceStats::OnPortOpen(bool ok, const std::string& port, const std::string& detail) {
  if (ok) {
    LineWorks();
    // Both old values are read before they are overwritten. A first opening says "open", one after
    // an earlier success says "open again", and a port already open says nothing.
    const Port before = port_;
    const bool again = ever_open_;
    port_ = Port::Open;
    ever_open_ = true;
    if (before == Port::Open) return std::string();
    return "port " + port + (again ? " open again" : " open");
  }
  const std::string cause = "port " + port + " does not open: " + detail;
  Cause(cause);
  LineFails();
  // The cause is recorded at each failed attempt, but the message goes out once per run of
  // failures, since port_ stays Failing until an opening succeeds.
  if (port_ == Port::Failing) return std::string();
  port_ = Port::Failing;
  return cause + " (retrying at every poll)";
}

void DeviceStats::BeginPoll() {
  ++polls_;
  rounds_at_poll_start_ = rounds_;
  poll_cause_.clear();
}

bool DeviceStats::EndPoll(std::string& change) {
  change.clear();
  // A completed round is what counts, not the absence of errors: a poll with a time-out that still
  // finished its round is a success. Rounds from the cache go to restored_ and do not count here.
  if (rounds_ > rounds_at_poll_start_) {
    consecutive_failures_ = 0;
    if (state_ == State::Unknown) change = "online: the meter answers";
    if (state_ == State::Offline) change = "online again: the meter answers";
    state_ = State::Online;
    return true;
  }
  last_cause_ = poll_cause_.empty() ? "no round completed" : poll_cause_;
  ++consecutive_failures_;
  // With offline_after_ 3, two failed polls leave the state alone and the third turns it offline,
  // from Unknown as well as from Online. The state check keeps a fourth from repeating the
  // message, while the failure count goes on.
  if (consecutive_failures_ >= offline_after_ && state_ != State::Offline) {
    state_ = State::Offline;
    change = "offline: " + last_cause_ + " (" + std::to_string(consecutive_failures_) +
             (consecutive_failures_ == 1 ? " poll" : " polls in a row") + " without a round)";
  }
  return false;
}

std::string DeviceStats::OnSuspect(int late_ms, int timeout_ms) {
  ++suspect_;
  if (late_told_) return std::string();
  late_told_ = true;
  // The next hundred milliseconds above the delay seen.
  const int cover_ms = (late_ms / 100 + 1) * 100;
  // The value named lies above the delay even on an exact hundred: 250 ms gives (250 / 100 + 1) *
  // 100 = 300, and 300 ms gives 400.
  return "an answer came " + std::to_string(late_ms) + " ms after its request, later than timeoutMs " +
         std::to_string(timeout_ms) + " allows, and could be taken for the next request's: timeoutMs " +
         std::to_string(cover_ms) + " would cover it (such polls are counted as suspect)";
}

const std::vector<DeviceStats::Counter>& DeviceStats::Counters() {
  // The text and the JSON both walk this table through its member pointers, so a counter added
  // here shows up in both. The order of the rows is the order of the text.
  static const std::vector<Counter> kCounters = {
      {"polls", "polls", "Polls started.", &DeviceStats::polls_},
      {"rounds", "rounds", "Rounds completed by a poll.", &DeviceStats::rounds_},
      {"restored", "restored", "Rounds completed from the record cache.", &DeviceStats::restored_},
      {"timeouts", "time-outs", "Exchanges the meter did not answer in time.", &DeviceStats::timeouts_},
      {"crcErrors", "CRC errors", "Answers with a wrong CRC.", &DeviceStats::crc_errors_},
      {"exceptions", "exceptions", "Modbus exception answers.", &DeviceStats::exceptions_},
      {"malformed", "malformed", "Answers that did not fit their request.", &DeviceStats::malformed_},
      {"lineDown", "line down", "Exchanges that found the line down.", &DeviceStats::line_down_},
      {"reconnects", "reconnects", "Times the line worked again after it was lost.", &DeviceStats::reconnects_},
      {"overruns", "overruns", "Periods of its schedule the device missed because its line was busy.",
       &DeviceStats::overruns_},
      {"skipped", "skipped", "Periods passed over while the device was offline and backed off.",
       &DeviceStats::skipped_},
      {"stale", "stale", "Frames dropped as no answer to the device's request: late, or another's.",
       &DeviceStats::stale_},
      {"suspect", "suspect",
       "Polls whose meter answered later than its time-outs allow; an answer followed by another is dropped.",
       &DeviceStats::suspect_},
      {"notStored", "not stored", "Rounds the store lost.", &DeviceStats::not_stored_},
  };
  return kCounters;
}

std::string DeviceStats::CountersText() const {
  std::string text;
  for (const Counter& c : Counters()) {
    if (!text.empty()) text += ", ";
    text += std::string(c.words) + " " + std::to_string(Count(c));
  }
  return text;
}

Json::Value DeviceStats::CountersJson() const {
  Json::Value counters(Json::objectValue);
  for (const Counter& c : Counters()) counters[c.name] = Count(c);
  return counters;
}
