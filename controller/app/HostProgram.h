#ifndef QOR_CONTROLLER_HOSTPROGRAM_H
#define QOR_CONTROLLER_HOSTPROGRAM_H

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "service/IoControl.h"

#include "config/HostConfig.h"
#include "config/HostOptions.h"
#include "control/ControlServer.h"
#include "service/DeviceRegistry.h"

class LineService;
class PluginLibrary;
class RunReport;
class SignalWaiter;

// One run of qlt507d-host: configuration, plug-in, devices, store, then the lines polling on
// their threads while this thread waits for signals, and the counters at the end. Every
// failure of an input ends the run with one line on stderr and exit status 2, before the
// store has been touched.
class HostProgram {
 public:
  explicit HostProgram(const HostOptions& options) : options_(options) {}

  // The exit status.
  int Run();

  // The control endpoint's settings the command line asks for, the token read from its file.
  static bool ControlSettings(const HostOptions& options, ControlServer::Settings& settings, std::string& error);

 private:
  int Fail(const std::string& line) const;
  bool StartDevices(PluginLibrary& library, DeviceRegistry& controller, std::string& error);
  // Runs the lines until their rounds are done or a signal ends the run; false when a signal
  // ended it.
  bool Serve(LineService& service, SignalWaiter& signals, RunReport& output);
  // Queues the command line's requests to the target's line: the value queries given first
  // at once (they start no transaction), the rest after its first polled round.
  void QueueRequests(LineService& service, RunReport& output);
  static void SendRequests(DeviceRegistry::Entry& entry, const std::vector<HostOptions::Request>& requests,
                           RunReport& output);
  // Each device's counters as of its last poll, one line each (SIGUSR1).
  static void PrintCounters(const LineService& service, RunReport& output);
  // A pending signal that ends the run, or 0.
  static int EndingSignal(SignalWaiter& signals);

  const HostOptions& options_;
  HostConfig config_;
  DeviceRegistry::Entry* target_ = nullptr;
  std::atomic<bool> requests_sent_{false};
};

#endif
