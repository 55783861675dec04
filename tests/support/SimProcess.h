#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Runs the meter simulator qlt507d-sim as a child process for the length of a test.
//
//   SimProcess sim({"--freeze", "--fault", "silent:every=3"});
//   modbus_t* ctx = modbus_new_rtu(sim.path().c_str(), 9600, 'N', 8, 1);
//   ...
//   for (const auto& entry : sim.entries()) ...   // what the simulator served
//
// The constructor adds `--log FILE` (in a private directory; do not pass --log yourself) to the
// arguments and returns once the simulator has printed where it listens; the destructor stops it
// and removes the directory.
// Signals are handled by the simulator before any request that reaches it after them, so a
// request sent after mute() returns is never answered.
class SimProcess {
 public:
  // One line of the --log file.
  struct Entry {
    long sequence = 0;
    int unit = 0;
    int function = 0;
    int address = 0;
    int count = 0;
    std::string outcome;                // ok, silent, crc, exception, delay, echo, illegal, muted
    std::vector<std::uint16_t> words;   // what a read answered with (ok, delay)
    std::vector<std::uint16_t> values;  // what a write carried
    long lateUs = -1;                   // --pace: how late the request came after the line's silence; else -1
  };

  // Throws std::runtime_error (with the simulator's stderr) if it does not start.
  explicit SimProcess(const std::vector<std::string>& arguments = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // What a client opens: the pty's path, the --device path, or "ADDR:PORT" for --tcp.
  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }

  // The --log file: one line per request, see `qlt507d-sim --help`.
  const std::string& logPath() const { return logPath_; }
  std::vector<std::string> logLines() const;
  std::vector<Entry> entries() const;
  // Throws std::invalid_argument for a line that is not in the log's format.
  static Entry parseLine(const std::string& line);
  // All the simulator wrote to stderr so far.
  std::string errorText() const;

  void mute();    // SIGUSR1, unless muted already
  void unmute();  // SIGUSR2

  // SIGTERM, then waits for it (SIGKILL after 10 s). Returns its exit status, or 128 + the
  // signal that ended it. Later calls return the same.
  int stop();

  // Waits up to `patience` for the simulator to end by itself. Returns what stop() would, or
  // -1 if it still runs.
  int waitForExit(std::chrono::milliseconds patience);

  // The simulator program this build made.
  static std::string program();

 private:
  void removeFiles();

  std::string directory_;
  std::string logPath_;
  std::string errorPath_;
  std::string path_;
  pid_t pid_ = -1;
  int output_ = -1;  // read end of the simulator's stdout
  bool muted_ = false;
  bool running_ = false;
  int status_ = -1;
};
