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
    case EXCHANGE_LINK_DOWN: {
      ++line_down_;
      if (!detail.empty()) cause = "port " + detail;
      Cause(cause);
      LineFails();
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
  if (rounds_ > rounds_at_poll_start_) {
    consecutive_failures_ = 0;
    if (state_ == State::Unknown) change = "online: the meter answers";
    if (state_ == State::Offline) change = "online again: the meter answers";
    state_ = State::Online;
    return true;
  }
  last_cause_ = poll_cause_.empty() ? "no round completed" : poll_cause_;
  ++consecutive_failures_;
  if (consecutive_failures_ >= offline_after_ && state_ != State::Offline) {
    state_ = State::Offline;
    change = "offline: " + last_cause_ + " (" + std::to_string(consecutive_failures_) +
             (consecutive_failures_ == 1 ? " poll" : " polls in a row") + " without a round)";
  }
  return false;
}

std::string DeviceStats::CountersText() const {
  return "rounds " + std::to_string(rounds_) + ", time-outs " + std::to_string(timeouts_) + ", CRC errors " +
         std::to_string(crc_errors_) + ", exceptions " + std::to_string(exceptions_) + ", malformed " +
         std::to_string(malformed_) + ", line down " + std::to_string(line_down_) + ", reconnects " +
         std::to_string(reconnects_) + ", overruns " + std::to_string(overruns_) + ", skipped " +
         std::to_string(skipped_) + ", stale " + std::to_string(stale_) + ", not stored " + std::to_string(not_stored_);
}
