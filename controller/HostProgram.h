#ifndef QOR_CONTROLLER_HOSTPROGRAM_H
#define QOR_CONTROLLER_HOSTPROGRAM_H

#include <cstdio>
#include <map>
#include <memory>

#include "DeviceRequests.h"

#include "HostConfig.h"
#include "HostController.h"
#include "HostOptions.h"

class PluginLibrary;
class RoundOutput;
class SignalWaiter;

// One run of qlt507d-host: configuration, plug-in, devices, store, then the polls and the
// control requests, and the counters at the end. Every failure of an input ends the run
// with one line on stderr and exit status 2, before the store has been touched.
class HostProgram {
 public:
  explicit HostProgram(const HostOptions& options) : options_(options) {}

  // The exit status.
  int Run();

 private:
  int Fail(const std::string& line) const;
  bool StartDevices(PluginLibrary& library, HostController& controller, std::string& error);
  // Polls until the rounds are done or a signal ends the run; false when it was ended.
  bool Poll(HostController& controller, SignalWaiter& signals, RoundOutput& output);
  void PollOne(HostController& controller, HostController::Entry& entry, int poll, RoundOutput& output);
  void SendRequests(HostController::Entry& entry, RoundOutput& output);
  // Handles a signal taken between polls; true when it ends the run.
  bool OnSignal(int signal, HostController& controller, RoundOutput& output);
  // A pending signal that ends the run, or 0.
  static int EndingSignal(SignalWaiter& signals);

  const HostOptions& options_;
  HostConfig config_;
  // Each device's last snapshot (801) for the output of its rounds.
  const DeviceRequests::Result& Snapshot(const HostController::Entry& entry);

  std::map<const HostController::Entry*, DeviceRequests::Result> snapshots_;
  HostController::Entry* target_ = nullptr;
  bool requests_sent_ = false;
};

#endif
