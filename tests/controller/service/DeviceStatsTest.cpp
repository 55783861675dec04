// A device's counters and state as polls and exchanges happen to it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/DeviceStats.h"

namespace {

// One poll: `rounds` completed during it (0 or 1), after these exchange results.
std::string Poll(DeviceStats& s, const std::vector<ExchangeError>& exchanges, int rounds) {
  s.BeginPoll();
  for (ExchangeError e : exchanges) s.OnExchange(e, "");
  for (int i = 0; i < rounds; ++i) s.OnRound();
  std::string change;
  s.EndPoll(change);
  return change;
}

TEST(DeviceStats, UnknownUntilTheFirstPollThenOnlineOrOfflineAfterSoManyFailures) {
  DeviceStats s(3);
  EXPECT_EQ(DeviceStats::State::Unknown, s.state());
  EXPECT_EQ("", Poll(s, {EXCHANGE_TIMEOUT}, 0));
  EXPECT_EQ("", Poll(s, {EXCHANGE_BAD_CRC}, 0));
  EXPECT_EQ(DeviceStats::State::Unknown, s.state());
  EXPECT_EQ("offline: answer with a bad CRC (3 polls in a row without a round)", Poll(s, {EXCHANGE_BAD_CRC}, 0));
  EXPECT_EQ(DeviceStats::State::Offline, s.state());
  EXPECT_EQ("", Poll(s, {EXCHANGE_TIMEOUT}, 0));  // still offline: no second line
  EXPECT_EQ("online again: the meter answers", Poll(s, {EXCHANGE_OK}, 1));
  EXPECT_EQ("", Poll(s, {EXCHANGE_OK}, 1));
  EXPECT_EQ("", Poll(s, {EXCHANGE_TIMEOUT}, 0));  // one failure does not make it offline
  EXPECT_EQ(DeviceStats::State::Online, s.state());
  EXPECT_EQ("no answer (time-out)", s.LastCause());

  EXPECT_EQ(7, s.polls());
  EXPECT_EQ(2, s.rounds());
  EXPECT_EQ(3, s.timeouts());
  EXPECT_EQ(2, s.crc_errors());
  // Dropped frames are counted, and change neither the state nor a poll's cause.
  s.OnStale(2);
  EXPECT_EQ(2, s.stale());
  EXPECT_EQ(DeviceStats::State::Online, s.state());
  EXPECT_EQ("no answer (time-out)", s.LastCause());
  EXPECT_EQ(
      "polls 7, rounds 2, restored 0, time-outs 3, CRC errors 2, exceptions 0, malformed 0, line down 0, "
      "reconnects 0, overruns 0, skipped 0, stale 2, suspect 0, not stored 0",
      s.CountersText());
  s.SetNotStored(4);
  EXPECT_EQ(4, s.not_stored());
  EXPECT_NE(std::string::npos, s.CountersText().find(", not stored 4")) << s.CountersText();
}

// A meter seen answering late is told once, with the delay and the time-out that would cover
// it; every such poll is counted, and a dropped answer fails its poll without another counter.
TEST(DeviceStats, ALateMeterIsToldOnceAndEachSuspectPollCounted) {
  DeviceStats s(3);
  EXPECT_EQ(
      "an answer came 1704 ms after its request, later than timeoutMs 1000 allows, and could be taken for the "
      "next request's: timeoutMs 1800 would cover it (such polls are counted as suspect)",
      s.OnSuspect(1704, 1000));
  s.BeginPoll();
  EXPECT_EQ("", s.OnSuspect(1900, 1000));
  EXPECT_EQ("", s.OnExchange(EXCHANGE_SUSPECT, "another answer came 1900 ms after the request: both dropped"));
  std::string change;
  EXPECT_FALSE(s.EndPoll(change));
  EXPECT_EQ(2, s.suspect());
  EXPECT_EQ("answer followed by another (dropped): another answer came 1900 ms after the request: both dropped",
            s.LastCause());
  EXPECT_EQ(0, s.timeouts() + s.crc_errors() + s.exceptions() + s.malformed() + s.line_down() + s.stale());
}

TEST(DeviceStats, AFirstPollWithARoundIsOnlineAtOnce) {
  DeviceStats s(3);
  EXPECT_EQ("online: the meter answers", Poll(s, {EXCHANGE_OK}, 1));
  EXPECT_EQ(DeviceStats::State::Online, s.state());
}

TEST(DeviceStats, OfflineAfterOneWhenSoConfigured) {
  DeviceStats s(1);
  EXPECT_EQ("offline: exception answer: exception 4 (Slave device or server failure) (1 poll without a round)", [&] {
    s.BeginPoll();
    s.OnExchange(EXCHANGE_EXCEPTION, "exception 4 (Slave device or server failure)");
    std::string change;
    s.EndPoll(change);
    return change;
  }());
  EXPECT_EQ(1, s.exceptions());
}

// The port's own lines, and reconnects: a line that worked, was lost and came back.
TEST(DeviceStats, PortChangesPrintOnceAndALineThatComesBackIsAReconnect) {
  DeviceStats s(3);
  EXPECT_EQ("port P open", s.OnPortOpen(true, "P", ""));
  EXPECT_EQ("", s.OnExchange(EXCHANGE_OK, ""));
  EXPECT_EQ("port P lost (Input/output error)", s.OnExchange(EXCHANGE_LINK_DOWN, "P lost (Input/output error)"));
  EXPECT_EQ("port P does not open: No such file or directory (retrying at every poll)",
            s.OnPortOpen(false, "P", "No such file or directory"));
  EXPECT_EQ("", s.OnPortOpen(false, "P", "No such file or directory"));
  EXPECT_EQ("", s.OnExchange(EXCHANGE_LINK_DOWN, "P not open"));
  EXPECT_EQ(0, s.reconnects());
  EXPECT_EQ("port P open again", s.OnPortOpen(true, "P", ""));
  EXPECT_EQ(1, s.reconnects());
  EXPECT_EQ("", s.OnPortOpen(true, "P", ""));
  EXPECT_EQ(1, s.reconnects());
  EXPECT_EQ(2, s.line_down());
}

TEST(DeviceStats, APortThatNeverOpenedIsNoReconnectWhenItFinallyDoes) {
  DeviceStats s(3);
  EXPECT_NE("", s.OnPortOpen(false, "P", "No such file or directory"));
  EXPECT_EQ("port P open", s.OnPortOpen(true, "P", ""));
  EXPECT_EQ(0, s.reconnects());
}

// A device sharing a line another device reopened learns of it from its next answer.
TEST(DeviceStats, AnAnswerAfterALossIsAReconnectToo) {
  DeviceStats s(3);
  s.OnExchange(EXCHANGE_OK, "");
  s.OnExchange(EXCHANGE_LINK_DOWN, "P not open");
  s.OnExchange(EXCHANGE_TIMEOUT, "");
  EXPECT_EQ(1, s.reconnects());
}

TEST(DeviceStats, ThePollsFirstFailureIsItsCause) {
  DeviceStats s(3);
  s.BeginPoll();
  s.OnPortOpen(false, "P", "No such file or directory");
  s.OnExchange(EXCHANGE_LINK_DOWN, "P not open");
  std::string change;
  EXPECT_FALSE(s.EndPoll(change));
  EXPECT_EQ("port P does not open: No such file or directory", s.LastCause());
  s.BeginPoll();
  EXPECT_FALSE(s.EndPoll(change));
  EXPECT_EQ("no round completed", s.LastCause());
}

}  // namespace
