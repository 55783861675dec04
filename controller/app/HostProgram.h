#ifndef QOR_CONTROLLER_HOSTPROGRAM_H
#define QOR_CONTROLLER_HOSTPROGRAM_H

#include <memory>
#include <string>

#include "app/CommandLineRequests.h"
#include "app/PluginLibrary.h"
#include "app/SignalWaiter.h"
#include "app/SimulatorProcess.h"
#include "config/HostConfig.h"
#include "config/HostOptions.h"
#include "control/ControlServer.h"
#include "mqtt/MqttConfig.h"
#include "output/PluginOutput.h"
#include "service/DeviceRegistry.h"
#include "store/HistoryStore.h"

class LineService;
class MqttReporter;
class RunReport;
class ThreadLineBuffer;

// One run of qlt507d-host, in its phases: the output, the configuration (and the simulator
// child), the plug-in and its devices, then the store, the lines and the front ends; the lines
// poll on their threads while this thread waits for signals, and the counters end the run. A
// failure of an input ends the run with one line on stderr and exit status 2, before the store
// has been touched.
class HostProgram {
 public:
  explicit HostProgram(const HostOptions& options);
  ~HostProgram();
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // The exit status.
  int Run();

  // The control endpoint's settings the command line asks for, the token read from its file.
  static bool ControlSettings(const HostOptions& options, ControlServer::Settings& settings, std::string& error);

 private:
  // Where the log, the plug-in's own lines and the table or JSON lines go.
  bool SetUpOutput(std::string& error);
  // The configuration file, or the simulated meter of --simulate, and the options of the parts.
  bool ReadConfiguration(std::string& error);
  // The plug-in, each device with its settings, the lines they share, the requests' target.
  bool StartDevices(std::string& error);
  // The store, the lines, the control endpoint, MQTT, the cached records, the requests.
  bool StartService(std::string& error);
  // Runs the lines until their rounds are done or a signal ends the run; false when a signal
  // ended it.
  bool Serve();
  // After the lines have ended: the front ends stop, the store commits, the counters are told.
  int Finish(bool completed);
  int Fail(const std::string& line) const;
  // Each device's counters as of its last poll, one line each (SIGUSR1).
  void PrintCounters();
  // A pending signal that ends the run, or 0.
  int EndingSignal();

  const HostOptions& options_;
  // Before any child starts, so that it inherits the mask this program had.
  SignalWaiter signals_;
  PluginOutput plugin_output_;
  std::unique_ptr<ThreadLineBuffer> plugin_lines_;
  std::unique_ptr<RunReport> output_;
  SimulatorProcess simulator_;
  HostConfig config_;
  StoreOptions store_options_;
  MqttConfig mqtt_config_;
  // In this order, so that the devices are deleted before the store closes and the plug-in
  // whose code they are is unloaded.
  PluginLibrary library_;
  HistoryStore store_;
  DeviceRegistry registry_;
  std::unique_ptr<LineService> service_;
  std::unique_ptr<ControlServer> control_;
  std::unique_ptr<MqttReporter> mqtt_;
  std::unique_ptr<CommandLineRequests> requests_;
};

#endif
