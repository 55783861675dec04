#include "app/HostProgram.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>

#include <json/json.h>

#include "SPModbus.h"
#include "app/PluginLibrary.h"
#include "app/ProgramDir.h"
#include "app/SignalWaiter.h"
#include "app/SimulatorProcess.h"
#include "base/ExitStatus.h"
#include "base/HostLog.h"
#include "control/BearerToken.h"
#include "control/ControlServer.h"
#include "mqtt/MqttConfig.h"
#include "mqtt/MqttReporter.h"
#include "output/PluginOutput.h"
#include "output/RunReport.h"
#include "output/ThreadLineBuffer.h"
#include "service/IoControl.h"
#include "service/LineService.h"
#include "store/HistoryStore.h"

namespace {

// The request code a command-line request sends first; a value query sends none.
int RequestCode(const HostOptions::Request& r) {
  using Kind = HostOptions::Request::Kind;
  switch (r.kind) {
    case Kind::Write:
      return 206;
    case Kind::WriteMulti:
      return 210;
    case Kind::JsonRequest:
      return 310;
    case Kind::Snapshot:
      return 801;
    case Kind::Code:
      return r.code;
    case Kind::GetValue:
      break;
  }
  return 0;
}

}  // namespace

int HostProgram::Fail(const std::string& line) const {
  HostLog::Write(HostLog::kError, line);
  return kBadInput;
}

int HostProgram::Run() {
  // Before any child starts, so that it inherits the mask this program had.
  SignalWaiter signals;

  HostLog::Level level = HostLog::kInfo;
  if (HostLog::ParseLevel(options_.log_level, level)) HostLog::SetLevel(level);
  // With --json, stdout carries JSON lines only: what the plug-in writes to its standard
  // output (descriptor 1) goes to stderr instead. As a service (--log-level, --check-config)
  // its lines are log messages.
  PluginOutput plugin_output;
  const PluginOutput::Mode mode = options_.log_level_given || options_.check_config ? PluginOutput::kLog
                                  : options_.json                                   ? PluginOutput::kStderr
                                                                                    : PluginOutput::kConsole;
  std::string error;
  if (!plugin_output.Start(mode, error)) return Fail(error);
  // Line by line, so the plug-in's lines (std::cout and puts alike) and ours keep their order.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The plug-in writes a line to std::cout in pieces, on each line's thread at once.
  ThreadLineBuffer plugin_lines(std::cout, stdout);
  RunReport output(options_.json, plugin_output.ProgramOut());

  SimulatorProcess simulator;
  if (options_.simulate && !options_.config.empty()) {
    // Everything but the devices: the simulated meter is the one device.
    config_.simulated = true;
    if (!HostConfig::Load(options_.config, config_, error, [&signals] { return EndingSignal(signals); }))
      return Fail("configuration " + options_.config + ": " + error);
    if (config_.devices_ignored)
      HostLog::Write(HostLog::kInfo,
                     "configuration " + options_.config + ": its devices are not polled with --simulate");
  }
  if (options_.simulate) {
    const std::string program = options_.sim.empty() ? SimulatorProcess::FindNextToSelf() : options_.sim;
    if (!simulator.Start(program, options_.sim_args, signals.OriginalMask(), error))
      return Fail("simulator " + program + " did not start: " + error);
    HostLog::Write(HostLog::kInfo, "simulator " + program + " (pid " + std::to_string(simulator.Pid()) + ") on " +
                                       simulator.LinkPath());
    HostConfig::Device device;
    device.data_id = 1;
    device.settings["portSetting"]["device"] = simulator.LinkPath();
    device.settings["portSetting"]["unit"] = 1;
    config_.devices.push_back(device);
  } else if (!HostConfig::Load(options_.config, config_, error, [&signals] { return EndingSignal(signals); })) {
    return Fail("configuration " + options_.config + ": " + error);
  }
  HistoryStore::Options store_options;
  if (!HistoryStore::Options::FromJson(config_.history, store_options, error))
    return Fail("configuration " + options_.config + ": " + error);
  MqttConfig mqtt_config;
  if (!config_.mqtt.isNull() && !MqttConfig::FromJson(config_.mqtt, mqtt_config, error))
    return Fail("configuration " + options_.config + ": " + error);

  // Declared in this order so that the devices are deleted before the store closes and the
  // plug-in whose code they are is unloaded.
  PluginLibrary library;
  HistoryStore store;
  DeviceRegistry controller(options_.offline_after);

  const std::string plugin = options_.plugin.empty()
                                 ? BesideProgram({"../plugin/qlt507d.so", "../lib/qor/plugins/qlt507d.so"})
                                 : options_.plugin;
  if (!library.Load(plugin, error)) return Fail("plug-in " + plugin + ": " + error);
  if (!StartDevices(library, controller, error)) return Fail(error);
  if (!controller.CheckLines(error)) return Fail(error);

  if (!options_.requests.empty()) {
    target_ = options_.has_device_id ? controller.Find(options_.device_id) : controller.Entries().front().get();
    if (target_ == nullptr)
      return Fail("--device-id " + std::to_string(options_.device_id) + ": no device with this dataId");
  }
  if (options_.check_config) {
    HostLog::Write(HostLog::kInfo, "configuration " + options_.config + ": valid, " +
                                       std::to_string(config_.devices.size()) +
                                       (config_.devices.size() == 1 ? " device" : " devices"));
    return kOk;
  }

  if (!store.Open(options_.store, store_options, error)) return Fail("store " + options_.store + ": " + error);
  controller.SetStore(&store);

  LineWorker::Settings settings;
  settings.rounds = options_.rounds;
  LineService service(controller, settings, [&signals] { signals.Wake(); });
  // The table or the JSON lines watch the lines as MQTT does. Quiet, the snapshot is taken only
  // for those who show it: MQTT, or the control endpoint once asked for one.
  if (!options_.quiet) service.AddObserver(&output);
  for (size_t i = 0; i < controller.Entries().size(); ++i) {
    const HostConfig::Device& d = config_.devices[i];
    service.Add(*controller.Entries()[i], d.interval_ms >= 0 ? d.interval_ms : options_.interval_ms,
                d.offline_retry_max_ms);
  }

  // The control endpoint serves from before the first poll: a value query needs no round.
  ControlServer control(service);
  ControlServer::Settings control_settings;
  if (!ControlSettings(options_, control_settings, error)) return Fail(error);
  if (!control.Start(control_settings, error)) return Fail("control endpoint: " + error);
  HostLog::Write(HostLog::kInfo, "control endpoint on " + control_settings.socket_path +
                                     (options_.listen.empty() ? "" : " and " + options_.listen));

  // MQTT upstream: an observer of every line, started before they are and stopped after.
  std::unique_ptr<MqttReporter> mqtt;
  if (!config_.mqtt.isNull()) {
    mqtt.reset(new MqttReporter(mqtt_config, service));
    service.AddObserver(mqtt.get());
    if (!mqtt->Start(error)) return Fail(error);
  }
  for (const std::unique_ptr<DeviceRegistry::Entry>& entry : controller.Entries()) service.Restore(*entry);

  QueueRequests(service, output);
  const bool completed = Serve(service, signals, output);
  service.Join();
  // Before the devices go: a request queued from now on is answered as refused.
  control.Stop();
  if (mqtt) mqtt->Stop();
  if (!requests_sent_ && target_ != nullptr) {
    // The lines have ended: this thread may call into the devices now. A value query is
    // answered without a round; a request that would start a transaction is not sent.
    const std::string why = completed ? "no round completed" : "the run ended before a round completed";
    bool leading = true;
    for (const HostOptions::Request& r : options_.requests) {
      const bool value_query = r.kind == HostOptions::Request::Kind::GetValue;
      if (leading && value_query) continue;  // answered at once
      leading = false;
      if (value_query) {
        SendRequests(*target_, {r}, output);
      } else {
        output.NotSent(*target_, r.what, why);
      }
    }
  }

  // What is still queued is committed (or counted as lost) before the counters are told.
  store.Flush();
  controller.SyncNotStored();
  int status = kOk;
  for (const std::unique_ptr<DeviceRegistry::Entry>& entry : controller.Entries()) {
    output.Counters(entry->data_id, entry->stats);
    if (completed && options_.rounds > 0 && entry->stats.rounds() == 0) {
      DeviceRegistry::Message(entry->data_id, "no round completed in " + std::to_string(options_.rounds) +
                                                  (options_.rounds == 1 ? " poll" : " polls"));
      status = kNoRound;
    }
  }
  controller.DeleteDevices();
  library.Release();
  simulator.Stop();
  return status;
}

bool HostProgram::ControlSettings(const HostOptions& options, ControlServer::Settings& settings, std::string& error) {
  settings = ControlServer::Settings();
  settings.socket_path = options.control_socket.empty() ? options.store + ".sock" : options.control_socket;
  if (!options.listen.empty()) {
    settings.tcp_host = options.listen_address.host;
    settings.tcp_port = options.listen_address.port;
  }
  return options.token_file.empty() || BearerToken::Read(options.token_file, settings.token, error);
}

bool HostProgram::StartDevices(PluginLibrary& library, DeviceRegistry& controller, std::string& error) {
  for (const HostConfig::Device& d : config_.devices) {
    const std::string name = "device " + std::to_string(d.data_id) + ": ";
    SPModbus* device = nullptr;
    try {
      device = library.Create();
    } catch (const std::exception& e) {
      error = name + "the plug-in's create() failed: " + e.what();
      return false;
    }
    if (device == nullptr) {
      error = name + "the plug-in's create() gave no device";
      return false;
    }
    controller.Add(device, d.data_id);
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
  return true;
}

bool HostProgram::Serve(LineService& service, SignalWaiter& signals, RunReport& output) {
  service.Start();
  for (;;) {
    // A line that ends after this look wakes the wait below.
    if (service.Ended()) return true;
    const int s = signals.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (s == SIGUSR1) PrintCounters(service, output);
    if (s == SIGHUP) HostLog::Write(HostLog::kInfo, "SIGHUP ignored");
    if (SignalWaiter::Ends(s)) {
      HostLog::Write(HostLog::kInfo, "signal " + std::to_string(s) + ": ending after this poll");
      service.Stop();
      return false;
    }
  }
}

void HostProgram::PrintCounters(const LineService& service, RunReport& output) {
  for (uint32_t id : service.Order()) {
    DeviceStats stats(1);
    if (service.Counters(id, stats)) output.Counters(id, stats);
  }
}

int HostProgram::EndingSignal(SignalWaiter& signals) {
  // Before the run starts only an ending signal matters; the others are dropped.
  for (int s = signals.Take(); s != 0; s = signals.Take())
    if (SignalWaiter::Ends(s)) return s;
  return 0;
}

void HostProgram::QueueRequests(LineService& service, RunReport& output) {
  if (target_ == nullptr) return;
  // Value queries start no transaction: those the command line gives first go at once.
  std::vector<HostOptions::Request> at_once;
  size_t first = 0;
  while (first < options_.requests.size() && options_.requests[first].kind == HostOptions::Request::Kind::GetValue)
    at_once.push_back(options_.requests[first++]);
  const std::vector<HostOptions::Request> after_round(options_.requests.begin() + static_cast<long>(first),
                                                      options_.requests.end());
  DeviceRegistry::Entry& entry = *target_;
  RunReport* out = &output;
  if (!at_once.empty())
    service.Submit(entry.data_id,
                   [&entry, at_once, out](SPModbus&, DeviceStats&) { SendRequests(entry, at_once, *out); });
  if (after_round.empty()) {
    requests_sent_ = true;
    return;
  }
  std::atomic<bool>* sent = &requests_sent_;
  service.SubmitAfterPolledRound(entry.data_id, [&entry, after_round, out, sent](SPModbus&, DeviceStats&) {
    *sent = true;
    SendRequests(entry, after_round, *out);
  });
}

void HostProgram::SendRequests(DeviceRegistry::Entry& entry, const std::vector<HostOptions::Request>& requests,
                               RunReport& output) {
  using Kind = HostOptions::Request::Kind;
  IoControl device(*entry.device);
  for (const HostOptions::Request& r : requests) {
    IoControl::Result result;
    entry.stats.BeginRequest();
    try {
      switch (r.kind) {
        case Kind::Write:
          result = device.Write(r.address, r.values.front());
          break;
        case Kind::WriteMulti:
          result = device.WriteMulti(r.address, r.values);
          break;
        case Kind::JsonRequest:
          result = device.JsonRequest(r.text);
          break;
        case Kind::Code:
          result = device.Code(r.code);
          break;
        case Kind::Snapshot:
          result = device.Snapshot();
          break;
        case Kind::GetValue:
          result = device.GetValue(r.value_id, r.text);
          break;
      }
    } catch (const std::exception& e) {
      // The request reached the device: it was sent, and its handling failed.
      output.Threw(entry, r.what, RequestCode(r), r.kind == Kind::GetValue, e.what());
      continue;
    } catch (...) {
      output.Threw(entry, r.what, RequestCode(r), r.kind == Kind::GetValue, "an exception of unknown type");
      continue;
    }
    output.Request(entry, r.what, result);
  }
}
