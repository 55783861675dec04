// --pace: an exchange on a pty takes the time a real line takes. These tests hold what a busy
// machine cannot fake: a byte may come late, never before its time on the line. How close to
// the line's time the exchanges come is measured in bench/ (sim_pace_bench).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "ModbusMaster.h"
#include "SimProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

// A serial line's character time and t3.5, from the serial-line standard.
struct Line {
  int baud;
  int bits;
  double Character() const { return static_cast<double>(bits) / baud; }
  double Silence() const { return baud > 19200 ? 0.00175 : 3.5 * Character(); }
};

// The simulator's character time is whole nanoseconds, rounded down.
constexpr double kClockSlack = 2e-6;

double SecondsOf(Clock::duration d) { return std::chrono::duration_cast<Seconds>(d).count(); }

std::uint16_t Crc16(const Bytes& data) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

Bytes WithCrc(Bytes frame) {
  std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

// Reads `count` bytes, noting when each arrived. Fails the test after `patience` seconds.
std::vector<Clock::time_point> ReadTimed(int fd, std::size_t count, Bytes& bytes, double patience = 5.0) {
  std::vector<Clock::time_point> times;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(patience));
  while (bytes.size() < count) {
    struct pollfd p = {fd, POLLIN, 0};
    int left = static_cast<int>(SecondsOf(deadline - Clock::now()) * 1000);
    if (left <= 0 || ::poll(&p, 1, left) <= 0) {
      ADD_FAILURE() << "only " << bytes.size() << " of " << count << " bytes arrived";
      return times;
    }
    std::uint8_t buffer[256];
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
    if (n <= 0) continue;
    auto now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      bytes.push_back(buffer[i]);
      times.push_back(now);
    }
  }
  return times;
}

struct ExchangeCase {
  const char* name;
  Line line;
  int function;  // 3: read `count` registers from 10; 16: write `count` registers from 10
  int count;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// Request and answer lengths on the line, in bytes.
int RequestBytes(const ExchangeCase& c) { return c.function == 3 ? 8 : 9 + 2 * c.count; }
int AnswerBytes(const ExchangeCase& c) { return c.function == 3 ? 5 + 2 * c.count : 8; }

class SimulatorPaceTest : public testing::TestWithParam<ExchangeCase> {};

}  // namespace

// From the request's first byte written to the answer's last byte read: at least the request's
// own characters, t3.5 and the answer's characters. libmodbus sends each request as soon as the
// last answer is in, inside the silence after it, which holds the request back to the
// silence's end: N exchanges in a row take at least N of them and the N - 1 silences between.
TEST_P(SimulatorPaceTest, ExchangesTakeAtLeastTheLineTime) {
  const auto& c = GetParam();
  SimProcess sim({"--freeze", "--pace", std::to_string(c.line.bits), "--baud", std::to_string(c.line.baud)});
  ModbusMaster master(sim.path(), 1, std::chrono::seconds(5));
  const double exchange = (RequestBytes(c) + AnswerBytes(c)) * c.line.Character() + c.line.Silence();
  const int exchanges = 7;
  Words values(static_cast<std::size_t>(c.count), 7);
  const auto start = Clock::now();
  for (int i = 0; i < exchanges; ++i) {
    Words words;
    auto t0 = Clock::now();
    int error = c.function == 3 ? master.Read(10, c.count, words) : master.WriteMany(10, values);
    auto t1 = Clock::now();
    ASSERT_EQ(error, 0) << modbus_strerror(error);
    EXPECT_GE(SecondsOf(t1 - t0), exchange - kClockSlack) << "exchange " << i + 1;
  }
  EXPECT_GE(SecondsOf(Clock::now() - start), exchanges * exchange + (exchanges - 1) * c.line.Silence() - kClockSlack);
}

INSTANTIATE_TEST_SUITE_P(Lines, SimulatorPaceTest,
                         testing::Values(ExchangeCase{"ReadOne9600Bits10", {9600, 10}, 3, 1},
                                         ExchangeCase{"ReadAll9600Bits11", {9600, 11}, 3, 48},
                                         ExchangeCase{"WriteTwenty4800Bits10", {4800, 10}, 16, 20},
                                         ExchangeCase{"ReadFour19200Bits11", {19200, 11}, 3, 4}),
                         [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// The answer leaves byte by byte: byte k cannot arrive before the request's characters, t3.5
// and k + 1 of the answer's characters have passed since the request was written. An answer
// written at once, or at once after t3.5, has its later bytes early.
TEST(SimulatorPaceTimingTest, AnswerBytesNeverArriveBeforeTheirTimeOnTheLine) {
  const Line line{9600, 10};
  SimProcess sim({"--freeze", "--pace", "10"});
  ModbusMaster master(sim.path(), 1, std::chrono::seconds(5));
  int fd = modbus_get_socket(master.Context());
  const Bytes request = WithCrc({1, 3, 0, 10, 0, 48});
  const std::size_t answer = 5 + 96;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes bytes;
    auto times = ReadTimed(fd, answer, bytes);
    ASSERT_EQ(bytes.size(), answer);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{1, 3, 96}));
    std::size_t early = 0, first_early = 0;
    for (std::size_t k = 0; k < answer; ++k) {
      double due = (request.size() + k + 1) * line.Character() + line.Silence();
      if (SecondsOf(times[k] - t0) < due - kClockSlack && early++ == 0) first_early = k;
    }
    EXPECT_EQ(early, 0u) << "exchange " << i + 1 << ": the first early byte is byte " << first_early;
  }
}

namespace {

const std::regex kSummary(R"(qlt507d-sim: paced requests (\d+), late after silence: total (\d+) us, max (\d+) us\n)");

struct Summary {
  int lines = 0;
  long requests = -1;
  long long total = -1;
  long max = -1;
};

Summary SummaryOf(const std::string& text) {
  Summary s;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kSummary); it != std::sregex_iterator(); ++it) {
    ++s.lines;
    s.requests = std::stol((*it)[1]);
    s.total = std::stoll((*it)[2]);
    s.max = std::stol((*it)[3]);
  }
  return s;
}

}  // namespace

// Each request's lateness after the silence that follows the last answer: 0 for the first and
// for one sent inside the silence (29 ms at 1200 baud: a busy machine's wake-ups fit in it);
// otherwise at least what the master measured, since the simulator sees the request no earlier
// than it was sent and its answer's end no later than the master did. How much more it counts
// is the pty's latency and the machine's, measured in bench/. The pauses are the master's.
TEST(SimulatorPaceTimingTest, LogCountsHowLateEachRequestCameAfterTheSilence) {
  const Line line{1200, 10};
  SimProcess sim({"--freeze", "--pace", "10", "--baud", "1200", "--quiet"});
  ModbusMaster master(sim.path(), 1, std::chrono::seconds(5));
  const std::vector<double> pauses = {0, 0, 6, 0, 12, 5};  // characters after the last answer
  std::vector<double> measured;
  Clock::time_point last_end{};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    if (i > 0 && pauses[i] > 0)
      std::this_thread::sleep_until(last_end +
                                    std::chrono::duration_cast<Clock::duration>(Seconds(pauses[i] * line.Character())));
    auto t0 = Clock::now();
    Words words;
    ASSERT_EQ(master.Read(10, 1, words), 0);
    measured.push_back(i == 0 ? 0.0 : std::max(0.0, SecondsOf(t0 - last_end) - line.Silence()));
    last_end = Clock::now();
  }
  ASSERT_EQ(sim.stop(), 0) << sim.errorText();

  const auto entries = sim.entries();
  ASSERT_EQ(entries.size(), pauses.size());
  long long total = 0;
  long most = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    long late = entries[i].lateUs;
    total += late;
    most = std::max(most, late);
    if (i == 0 || pauses[i] == 0) {
      EXPECT_EQ(late, 0) << "request " << i + 1;
      continue;
    }
    EXPECT_GE(late / 1e6 + 1e-6, measured[i]) << "request " << i + 1;
  }
  Summary s = SummaryOf(sim.errorText());
  EXPECT_EQ(s.lines, 1) << sim.errorText();
  EXPECT_EQ(s.requests, static_cast<long>(entries.size()));
  EXPECT_EQ(s.total, total);
  EXPECT_EQ(s.max, most);
  EXPECT_GT(s.max, 0);
}

// On a serial device whose other end hangs up the simulator ends by itself; paced, it prints
// the one summary line as it does on SIGTERM.
TEST(SimulatorPaceTimingTest, EndOfInputEndsTheRunWithTheSummary) {
  for (bool paced : {true, false}) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    // The simulator must not inherit the other end, or it never hangs up.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args{"--device", name, "--freeze"};
    if (paced) args.insert(args.end(), {"--pace", "10"});
    SimProcess sim(args);
    const Bytes request = WithCrc({1, 3, 0, 10, 0, 2});
    ASSERT_EQ(::write(master, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes answer;
    ReadTimed(master, 9, answer);
    EXPECT_EQ(answer.size(), 9u);
    ::close(master);
    EXPECT_EQ(sim.waitForExit(std::chrono::seconds(10)), 0) << "paced " << paced << ": " << sim.errorText();
    Summary s = SummaryOf(sim.errorText());
    EXPECT_EQ(s.lines, paced ? 1 : 0) << sim.errorText();
    if (paced) {
      EXPECT_EQ(s.requests, 1);
      EXPECT_EQ(s.total, 0);
    }
    ASSERT_EQ(sim.entries().size(), 1u);
    EXPECT_EQ(sim.entries()[0].lateUs, paced ? 0 : -1);
  }
}

TEST(SimulatorPaceTimingTest, SummaryOnceOnSigintAndSigterm) {
  for (int signal : {SIGINT, SIGTERM}) {
    SimProcess sim({"--freeze", "--pace", "10"});
    ModbusMaster master(sim.path());
    Words words;
    ASSERT_EQ(master.Read(10, 2, words), 0);
    ASSERT_EQ(master.Read(10, 2, words), 0);
    ::kill(sim.pid(), signal);
    EXPECT_EQ(sim.waitForExit(std::chrono::seconds(10)), 0) << "signal " << signal;
    Summary s = SummaryOf(sim.errorText());
    EXPECT_EQ(s.lines, 1) << "signal " << signal << ": " << sim.errorText();
    EXPECT_EQ(s.requests, 2) << "signal " << signal;
  }
}
