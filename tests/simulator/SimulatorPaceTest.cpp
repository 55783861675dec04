// --pace: an exchange on a pty takes the time a real line takes. Times are measured as ratios
// to the line time computed here from the baud rate, never as absolute figures.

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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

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

// From the request's first byte written to the answer's last byte read: the request's own
// characters, t3.5 and the answer's characters. A request sent inside the silence after the
// last answer starts at the silence's end, so that remainder of the silence is added.
TEST_P(SimulatorPaceTest, ExchangeTakesTheLineTime) {
  const auto& c = GetParam();
  SimProcess sim({"--freeze", "--pace", std::to_string(c.line.bits), "--baud", std::to_string(c.line.baud)});
  ModbusMaster master(sim.path(), 1, std::chrono::seconds(5));
  const double exchange = (RequestBytes(c) + AnswerBytes(c)) * c.line.Character() + c.line.Silence();
  std::vector<double> ratios;
  Clock::time_point last_end{};
  bool first = true;
  Words values(static_cast<std::size_t>(c.count), 7);
  for (int i = 0; i < 7; ++i) {
    Words words;
    auto t0 = Clock::now();
    int error = c.function == 3 ? master.Read(10, c.count, words) : master.WriteMany(10, values);
    auto t1 = Clock::now();
    ASSERT_EQ(error, 0) << modbus_strerror(error);
    double wait = first ? 0.0 : std::max(0.0, SecondsOf(last_end - t0) + c.line.Silence());
    ratios.push_back(SecondsOf(t1 - t0) / (exchange + wait));
    last_end = t1;
    first = false;
  }
  double ratio = Median(ratios);
  EXPECT_GE(ratio, 0.97) << "expected " << exchange * 1000 << " ms an exchange";
  EXPECT_LE(ratio, 1.3) << "expected " << exchange * 1000 << " ms an exchange";
}

INSTANTIATE_TEST_SUITE_P(Lines, SimulatorPaceTest,
                         testing::Values(ExchangeCase{"ReadOne9600Bits10", {9600, 10}, 3, 1},
                                         ExchangeCase{"ReadAll9600Bits11", {9600, 11}, 3, 48},
                                         ExchangeCase{"WriteTwenty4800Bits10", {4800, 10}, 16, 20},
                                         ExchangeCase{"ReadFour19200Bits11", {19200, 11}, 3, 4}),
                         [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

// The answer leaves byte by byte: its first byte comes one character after request + t3.5,
// and its bytes arrive spread over the answer's own line time, not at once.
TEST(SimulatorPaceTimingTest, AnswerBytesArriveAtLineSpeed) {
  const Line line{9600, 10};
  SimProcess sim({"--freeze", "--pace", "10"});
  ModbusMaster master(sim.path(), 1, std::chrono::seconds(5));
  int fd = modbus_get_socket(master.Context());
  const Bytes request = WithCrc({1, 3, 0, 10, 0, 48});
  const std::size_t answer = 5 + 96;
  std::vector<double> starts, spreads;
  for (int i = 0; i < 5; ++i) {
    // Each request after the silence that follows the last answer, so it is not held back.
    if (i > 0) {
      auto quiet_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(line.Silence()));
      std::this_thread::sleep_until(quiet_until);
    }
    auto t0 = Clock::now();
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    Bytes bytes;
    auto times = ReadTimed(fd, answer, bytes);
    ASSERT_EQ(bytes.size(), answer);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[2], 96);
    starts.push_back(SecondsOf(times.front() - t0) / ((request.size() + 1) * line.Character() + line.Silence()));
    spreads.push_back(SecondsOf(times.back() - times.front()) / ((answer - 1) * line.Character()));
  }
  EXPECT_GE(Median(starts), 0.97);
  EXPECT_LE(Median(starts), 1.3);
  EXPECT_GE(Median(spreads), 0.97);
  EXPECT_LE(Median(spreads), 1.3);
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
// for one sent inside the silence; otherwise at least what the master measured, and at most one
// character more (the pty's own latency). The pauses are the master's, on purpose.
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
    double late_seconds = late / 1e6;
    EXPECT_GE(late_seconds + 1e-6, measured[i]) << "request " << i + 1;
    EXPECT_LE((late_seconds - measured[i]) / line.Character(), 1.0) << "request " << i + 1;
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
