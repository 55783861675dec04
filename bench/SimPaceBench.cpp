// How close the paced simulator (qlt507d-sim --pace) comes to the line it stands in for: the
// upper side of what tests/simulator/SimulatorPaceTest.cpp holds from below. Usage:
// sim_pace_bench [EXCHANGES]. Prints the rows of bench/README.md's table.
//
// 1. Reads of 48 registers at 9600 baud, 10 bits, each sent after the silence that follows the
//    last answer: from the request's write to the answer's first byte, over the request's
//    characters + t3.5 + one character; from the first to the last byte, over 100 characters;
//    the whole exchange, over 8 + 101 characters + t3.5.
// 2. Reads of one register at 1200 baud, each sent 5, 6 or 12 characters after the last
//    answer: the lateness the simulator logs, less what the master measured, in characters.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <modbus/modbus.h>

#include "ModbusFrame.h"
#include "SimProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

double SecondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Largest(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

// The arrival time of each of `count` bytes, or an empty list after 5 s.
std::vector<Clock::time_point> ReadTimed(int fd, std::size_t count) {
  std::vector<Clock::time_point> times;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (times.size() < count) {
    struct pollfd p = {fd, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return {};
    std::uint8_t buffer[256];
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - times.size()));
    const auto now = Clock::now();
    for (ssize_t i = 0; i < n; ++i) times.push_back(now);
  }
  return times;
}

// A master on the simulator's pty (libmodbus sets the line raw); its descriptor is used as is.
struct Master {
  explicit Master(const std::string& path, int baud) : context(modbus_new_rtu(path.c_str(), baud, 'N', 8, 1)) {
    if (context == nullptr || modbus_set_slave(context, 1) != 0 || modbus_connect(context) != 0) {
      std::fprintf(stderr, "sim_pace_bench: cannot open %s\n", path.c_str());
      std::exit(1);
    }
  }
  ~Master() {
    modbus_close(context);
    modbus_free(context);
  }
  int Fd() const { return modbus_get_socket(context); }
  modbus_t* context;
};

// One row of the table; a figure without a target has no verdict.
void Row(const char* figure, double value, const char* target = "", bool met = true) {
  if (*target == '\0')
    std::printf("| %s | %.3f | | |\n", figure, value);
  else
    std::printf("| %s | %.3f | %s | %s |\n", figure, value, target, met ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc > 1 ? std::atoi(argv[1]) : 40;
  if (exchanges < 3) {
    std::fprintf(stderr, "usage: %s [EXCHANGES >= 3]\n", argv[0]);
    return 2;
  }

  {
    const double character = 10.0 / 9600;
    const double silence = 3.5 * character;
    SimProcess sim({"--freeze", "--pace", "10", "--quiet"});
    Master master(sim.path(), 9600);
    const Bytes request = ModbusFrame::Rtu(1, {0x03, 0, 10, 0, 48});
    const std::size_t answer = 5 + 2 * 48;
    std::vector<double> starts, spreads, whole;
    for (int i = 0; i < exchanges; ++i) {
      const auto t0 = Clock::now();
      if (::write(master.Fd(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
      const auto times = ReadTimed(master.Fd(), answer);
      if (times.empty()) {
        std::fprintf(stderr, "sim_pace_bench: no answer to exchange %d\n", i + 1);
        return 1;
      }
      starts.push_back(SecondsOf(times.front() - t0) / ((request.size() + 1) * character + silence));
      spreads.push_back(SecondsOf(times.back() - times.front()) / ((answer - 1) * character));
      whole.push_back(SecondsOf(times.back() - t0) / ((request.size() + answer) * character + silence));
      std::this_thread::sleep_until(
          times.back() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(silence)));
    }
    Row("paced sim, 9600 8N1, 48 registers: answer's first byte / its time on the line, median", Median(starts),
        "<= 1.1", Median(starts) <= 1.1);
    Row("the same, largest", Largest(starts));
    Row("paced sim: first to last answer byte / 100 characters, median", Median(spreads), "0.98 to 1.02",
        Median(spreads) >= 0.98 && Median(spreads) <= 1.02);
    Row("paced sim: request to the answer's last byte / 109 characters + t3.5, median", Median(whole), "<= 1.02",
        Median(whole) <= 1.02);
    Row("the same, largest", Largest(whole));
  }

  {
    const double character = 10.0 / 1200;
    const double silence = 3.5 * character;
    SimProcess sim({"--freeze", "--pace", "10", "--baud", "1200", "--quiet"});
    Master master(sim.path(), 1200);
    const double pauses[] = {5, 6, 12};  // characters after the last answer, all past t3.5
    std::vector<double> measured;
    Clock::time_point last_end = Clock::now();
    std::uint16_t word;
    for (int i = 0; i < exchanges; ++i) {
      if (i > 0)
        std::this_thread::sleep_until(last_end + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(pauses[i % 3] * character)));
      const auto t0 = Clock::now();
      if (modbus_read_registers(master.context, 10, 1, &word) != 1) {
        std::fprintf(stderr, "sim_pace_bench: read %d: %s\n", i + 1, modbus_strerror(errno));
        return 1;
      }
      measured.push_back(SecondsOf(t0 - last_end) - silence);
      last_end = Clock::now();
    }
    sim.stop();
    const auto entries = sim.entries();
    if (entries.size() != static_cast<std::size_t>(exchanges)) {
      std::fprintf(stderr, "sim_pace_bench: the log holds %zu requests, not %d\n", entries.size(), exchanges);
      return 1;
    }
    std::vector<double> excess;  // the first request has no silence before it
    for (int i = 1; i < exchanges; ++i) excess.push_back((entries[i].lateUs / 1e6 - measured[i]) / character);
    Row("paced sim, 1200 8N1: lateness it logs less the master's pause past t3.5, in characters, median",
        Median(excess), "<= 0.25", Median(excess) <= 0.25);
    Row("the same, largest", Largest(excess), "<= 1", Largest(excess) <= 1.0);
  }
  return 0;
}
