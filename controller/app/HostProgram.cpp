#include "app/HostProgram.h"

#include <chrono>
#include <exception>
#include <iostream>

#include <json/json.h>

#include "SPModbus.h"
#include "app/ProgramDir.h"
#include "base/ExitStatus.h"
#include "base/HostLog.h"
#include "control/BearerToken.h"
#include "mqtt/MqttReporter.h"
#include "output/RunReport.h"
#include "output/ThreadLineBuffer.h"
#include "service/LineService.h"

HostProgram::HostProgram(const HostOptions& options) : options_(options), registry_(options.offline_after) {}

HostProgram::~HostProgram() = default;

int HostProgram::Fail(const std::string& line) const {
  HostLog::Write(HostLog::kError, line);
  return kBadInput;
}

int HostProgram::Run() {
  std::string error;
  if (!SetUpOutput(error) || !ReadConfiguration(error) || !StartDevices(error)) return Fail(error);
  if (options_.check_config) {
    HostLog::Write(HostLog::kInfo, "configuration " + options_.config + ": valid, " +
                                       std::to_string(config_.devices.size()) +
                                       (config_.devices.size() == 1 ? " device" : " devices"));
    return kOk;
  }
  if (!StartService(error)) return Fail(error);
  return Finish(Serve());
}

bool HostProgram::SetUpOutput(std::string& error) {
  HostLog::Level level = HostLog::kInfo;
  if (HostLog::ParseLevel(options_.log_level, level)) HostLog::SetLevel(level);
  // With --json, stdout carries JSON lines only: what the plug-in writes to its standard
  // output (descriptor 1) goes to stderr instead. As a service (--log-level, --check-config)
  // its lines are log messages.
  const PluginOutput::Mode mode = options_.log_level_given || options_.check_config ? PluginOutput::kLog
                                  : options_.json                                   ? PluginOutput::kStderr
                                                                                    : PluginOutput::kConsole;
  if (!plugin_output_.Start(mode, error)) return false;
  // Line by line, so the plug-in's lines (std::cout and puts alike) and ours keep their order.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The plug-in writes a line to std::cout in pieces, on each line's thread at once.
  plugin_lines_.reset(new ThreadLineBuffer(std::cout, stdout));
  output_.reset(new RunReport(options_.json, plugin_output_.ProgramOut()));
  return true;
}

bool HostProgram::ReadConfiguration(std::string& error) {
  const auto interrupted = [this] { return EndingSignal(); };
  const std::string name = "configuration " + options_.config + ": ";
  if (options_.simulate && !options_.config.empty()) {
    // Everything but the devices: the simulated meter is the one device.
    config_.simulated = true;
    if (!HostConfig::Load(options_.config, config_, error, interrupted)) {
      error = name + error;
      return false;
    }
    if (config_.devices_ignored) HostLog::Write(HostLog::kInfo, name + "its devices are not polled with --simulate");
  }
  if (options_.simulate) {
    const std::string program = options_.sim.empty() ? SimulatorProcess::FindNextToSelf() : options_.sim;
    if (!simulator_.Start(program, options_.sim_args, signals_.OriginalMask(), error)) {
      error = "simulator " + program + " did not start: " + error;
      return false;
    }
    HostLog::Write(HostLog::kInfo, "simulator " + program + " (pid " + std::to_string(simulator_.Pid()) + ") on " +
                                       simulator_.LinkPath());
    HostConfig::Device device;
    device.data_id = 1;
    device.settings["portSetting"]["device"] = simulator_.LinkPath();
    device.settings["portSetting"]["unit"] = 1;
    config_.devices.push_back(device);
  } else if (!HostConfig::Load(options_.config, config_, error, interrupted)) {
    error = name + error;
    return false;
  }
  if (!StoreOptions::FromJson(config_.history, store_options_, error) ||
      (!config_.mqtt.isNull() && !MqttConfig::FromJson(config_.mqtt, mqtt_config_, error))) {
    error = name + error;
    return false;
  }
  return true;
}

bool HostProgram::StartDevices(std::string& error) {
  const std::string plugin = options_.plugin.empty()
                                 ? BesideProgram({"../plugin/qlt507d.so", "../lib/qor/plugins/qlt507d.so"})
                                 : options_.plugin;
  if (!library_.Load(plugin, error)) {
    error = "plug-in " + plugin + ": " + error;
    return false;
  }
  for (const HostConfig::Device& d : config_.devices) {
    const std::string name = "device " + std::to_string(d.data_id) + ": ";
    SPModbus* device = nullptr;
    try {
      device = library_.Create();
    } catch (const std::exception& e) {
      error = name + "the plug-in's create() failed: " + e.what();
      return false;
    }
    if (device == nullptr) {
      error = name + "the plug-in's create() gave no device";
      return false;
    }
    registry_.Add(device, d.data_id);
    // The plug-in lets the JSON library's and its own exceptions through: they end here.
    try {
      device->InitSetting(d.settings);
    } catch (const Json::Exception& e) {
      const std::string key = HostConfig::UnreadableSetting(d.settings);
      error = name + "settings refused: " + (key.empty() ? "" : key + ": not a text or a number: ") + e.what();
      return false;
    } catch (const std::exception& e) {
      error = name + "settings refused: " + e.what();
      return false;
    } catch (...) {
      error = name + "settings refused";
      return false;
    }
  }
  if (!registry_.CheckLines(error)) return false;
  if (!options_.requests.empty()) {
    DeviceRegistry::Entry* target =
        options_.has_device_id ? registry_.Find(options_.device_id) : registry_.Entries().front().get();
    if (target == nullptr) {
      error = "--device-id " + std::to_string(options_.device_id) + ": no device with this dataId";
      return false;
    }
    requests_.reset(new CommandLineRequests(options_.requests, *target, *output_));
  }
  return true;
}

bool HostProgram::StartService(std::string& error) {
  if (!store_.Open(options_.store, store_options_, error)) {
    error = "store " + options_.store + ": " + error;
    return false;
  }
  registry_.SetStore(&store_);

  LineWorker::Settings settings;
  settings.rounds = options_.rounds;
  service_.reset(new LineService(registry_, settings, [this] { signals_.Wake(); }));
  // The table or the JSON lines watch the lines as MQTT does. Quiet, the snapshot is taken only
  // for those who show it: MQTT, or the control endpoint once asked for one.
  if (!options_.quiet) service_->AddObserver(output_.get());
  for (size_t i = 0; i < registry_.Entries().size(); ++i) {
    const HostConfig::Device& d = config_.devices[i];
    service_->Add(*registry_.Entries()[i], d.interval_ms >= 0 ? d.interval_ms : options_.interval_ms,
                  d.offline_retry_max_ms);
  }

  // The control endpoint serves from before the first poll: a value query needs no round.
  control_.reset(new ControlServer(*service_));
  ControlServer::Settings control_settings;
  if (!ControlSettings(options_, control_settings, error)) return false;
  if (!control_->Start(control_settings, error)) {
    error = "control endpoint: " + error;
    return false;
  }
  // The port the kernel gave for ":0" is the one named.
  const std::string tcp = control_settings.tcp_host.find(':') == std::string::npos
                              ? control_settings.tcp_host
                              : "[" + control_settings.tcp_host + "]";
  HostLog::Write(HostLog::kInfo,
                 "control endpoint on " + control_settings.socket_path +
                     (options_.listen.empty() ? "" : " and " + tcp + ":" + std::to_string(control_->TcpPort())));

  // MQTT upstream: an observer of every line, started before they are and stopped after.
  if (!config_.mqtt.isNull()) {
    mqtt_.reset(new MqttReporter(mqtt_config_, *service_));
    service_->AddObserver(mqtt_.get());
    if (!mqtt_->Start(error)) return false;
  }
  for (const std::unique_ptr<DeviceRegistry::Entry>& entry : registry_.Entries()) service_->Restore(*entry);
  if (requests_) requests_->Queue(*service_);
  return true;
}

bool HostProgram::ControlSettings(const HostOptions& options, ControlServer::Settings& settings, std::string& error) {
  settings = ControlServer::Settings();
  settings.socket_path = options.control_socket.empty() ? options.store + ".sock" : options.control_socket;
  settings.store_path = options.store;
  if (!options.listen.empty()) {
    settings.tcp_host = options.listen_address.host;
    settings.tcp_port = options.listen_address.port;
  }
  return options.token_file.empty() || BearerToken::Read(options.token_file, settings.token, error);
}

bool HostProgram::Serve() {
  service_->Start();
  for (;;) {
    // A line that ends after this look wakes the wait below.
    if (service_->Ended()) return true;
    const int s = signals_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (s == SIGUSR1) PrintCounters();
    if (s == SIGHUP) HostLog::Write(HostLog::kInfo, "SIGHUP ignored");
    if (SignalWaiter::Ends(s)) {
      HostLog::Write(HostLog::kInfo, "signal " + std::to_string(s) + ": ending after this poll");
      service_->Stop();
      return false;
    }
  }
}

int HostProgram::Finish(bool completed) {
  service_->Join();
  // Before the devices go: a request queued from now on is answered as refused.
  control_->Stop();
  if (mqtt_) mqtt_->Stop();
  if (requests_) requests_->Finish(completed);

  // What is still queued is committed (or counted as lost) before the counters are told.
  store_.Flush();
  registry_.SyncNotStored();
  int status = kOk;
  for (const std::unique_ptr<DeviceRegistry::Entry>& entry : registry_.Entries()) {
    output_->Counters(entry->data_id, entry->stats);
    if (completed && options_.rounds > 0 && entry->stats.rounds() == 0) {
      DeviceRegistry::Message(entry->data_id, "no round completed in " + std::to_string(options_.rounds) +
                                                  (options_.rounds == 1 ? " poll" : " polls"));
      status = kNoRound;
    }
  }
  registry_.DeleteDevices();
  library_.Release();
  simulator_.Stop();
  return status;
}

void HostProgram::PrintCounters() {
  for (uint32_t id : service_->Order()) {
    DeviceStats stats(1);
    if (service_->Counters(id, stats)) output_->Counters(id, stats);
  }
}

int HostProgram::EndingSignal() {
  // Before the run starts only an ending signal matters; the others are dropped.
  for (int s = signals_.Take(); s != 0; s = signals_.Take())
    if (SignalWaiter::Ends(s)) return s;
  return 0;
}
