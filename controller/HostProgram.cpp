/*
 * Runs the host from start to exit status. Run prepares the output, takes its devices from the
 * simulator or the configuration file, loads the plug-in, opens the store and shows the cached
 * records, then hands over to Poll. Poll calls PollOne for one device after another and sends the
 * command line's requests once the target device has completed a round; target_ and requests_sent_
 * carry that state between the two. Signals are handled between device polls and during the wait,
 * not inside a poll.
 */
#include "HostProgram.h"

#include <unistd.h>

#include <chrono>
#include <exception>

#include <json/json.h>

#include "DeviceRequests.h"
#include "HistoryStore.h"
#include "HostCommandLine.h"
#include "PluginLibrary.h"
#include "ProgramDir.h"
#include "RoundOutput.h"
#include "SPModbus.h"
#include "SignalWaiter.h"
#include "SimulatorProcess.h"

// Returns the exit status for bad input, so that a caller can report and leave in one statement:
// return Fail(...).
int HostProgram::Fail(const std::string& line) const {
  std::fprintf(stderr, "qlt507d-host: %s\n", line.c_str());
  return HostCommandLine::kBadInput;
}

int HostProgram::Run() {
  // Before any child starts, so that it inherits the mask this program had.
  SignalWaiter signals;

  // With --json, stdout carries JSON lines only: what the plug-in writes to its standard
  // output (descriptor 1) goes to stderr instead.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> json_out(nullptr, std::fclose);
  if (options_.json) {
    // Anything already buffered has to leave before descriptor 1 changes its target, or it would
    // end up on stderr. The duplicate made next keeps the real stdout reachable for the JSON
    // lines.
    std::fflush(stdout);
    const int json_fd = dup(STDOUT_FILENO);
    if (json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return Fail("cannot set up --json output");
    json_out.reset(fdopen(json_fd, "w"));
    if (!json_out) return Fail("cannot set up --json output");
  }
  // Line by line, so the plug-in's lines (std::cout and puts alike) and ours keep their order.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  RoundOutput output(options_.json, json_out ? json_out.get() : stdout);

  SimulatorProcess simulator;
  std::string error;
  // With the simulator no configuration file is read: its one device gets dataId 1 and the
  // simulator's link as its port, and config_.history stays null.
  if (options_.simulate) {
    const std::string program = options_.sim.empty() ? SimulatorProcess::FindNextToSelf() : options_.sim;
    if (!simulator.Start(program, options_.sim_args, signals.OriginalMask(), error))
      return Fail("simulator " + program + " did not start: " + error);
    std::fprintf(stderr, "qlt507d-host: simulator %s (pid %d) on %s\n", program.c_str(),
                 static_cast<int>(simulator.Pid()), simulator.LinkPath().c_str());
    HostConfig::Device device;
    device.data_id = 1;
    device.settings["portSetting"]["device"] = simulator.LinkPath();
    device.settings["portSetting"]["unit"] = 1;
    config_.devices.push_back(device);
  } else if (!HostConfig::Load(options_.config, config_, error)) {
    return Fail("configuration " + options_.config + ": " + error);
  }
  HistoryStore::Options store_options;
  if (!HistoryStore::Options::FromJson(config_.history, store_options, error))
    return Fail("configuration " + options_.config + ": " + error);

  // Declared in this order so that the devices are deleted before the store closes and the
  // plug-in whose code they are is unloaded.
  PluginLibrary library;
  HistoryStore store;
  HostController controller(options_.offline_after);

  const std::string plugin = options_.plugin.empty() ? BesideProgram({"../plugin/qlt507d.so", "../lib/qor/plugins/qlt507d.so"})
                                                     : options_.plugin;
  if (!library.Load(plugin, error)) return Fail("plug-in " + plugin + ": " + error);
  if (!StartDevices(library, controller, error)) return Fail(error);
  if (!controller.CheckLines(error)) return Fail(error);

  if (!options_.requests.empty()) {
    // Without --device-id the requests go to the first device. There is one: Parse refuses an
    // empty "devices" array, and the simulator branch adds its own.
    target_ = options_.has_device_id ? controller.Find(options_.device_id) : controller.Entries().front().get();
    if (target_ == nullptr)
      return Fail("--device-id " + std::to_string(options_.device_id) + ": no device with this dataId");
  }

  // Opened only now, so that a bad configuration, plug-in, setting or --device-id ends the run
  // with the store untouched.
  if (!store.Open(options_.store, store_options, error)) return Fail("store " + options_.store + ": " + error);
  controller.SetStore(&store);

  for (const std::unique_ptr<HostController::Entry>& entry : controller.Entries()) {
    std::string note;
    if (!controller.Restore(*entry, note)) {
      // A device without a cached record is no fault and passes silently. The comparison is by
      // text, so it must match the note Restore gives word for word.
      if (note != "no cached record") HostController::Message(entry->data_id, note);
      continue;
    }
    // A restored record is shown as poll 0; real polls count from 1.
    if (!options_.quiet) output.Round(*entry, 0, true, true, &Snapshot(*entry));
  }

  const bool completed = Poll(controller, signals, output);
  // Requests still waiting are named one by one with the reason, so none of them vanishes without
  // a line.
  if (!requests_sent_ && target_ != nullptr) {
    const std::string why = completed ? "no round completed" : "the run ended before a round completed";
    for (const HostOptions::Request& r : options_.requests) output.NotSent(*target_, r.what, why);
  }

  // What is still queued is committed (or counted as lost) before the counters are told.
  store.Flush();
  controller.SyncStoreCounters();
  int status = HostCommandLine::kOk;
  for (const std::unique_ptr<HostController::Entry>& entry : controller.Entries()) {
    output.Counters(*entry);
    // This can only apply to a run with a fixed number of polls that went its full length. A run
    // ended by a signal, or one without a limit (rounds 0), keeps status kOk.
    if (completed && options_.rounds > 0 && entry->stats.rounds() == 0) {
      HostController::Message(entry->data_id, "no round completed in " + std::to_string(options_.rounds) +
                                                  (options_.rounds == 1 ? " poll" : " polls"));
      status = HostCommandLine::kNoRound;
    }
  }
  // The order matters: the devices' code lives in the plug-in, so they must be gone before it is
  // released. The simulator they polled stops last.
  controller.DeleteDevices();
  library.Release();
  simulator.Stop();
  return status;
}

// Creates and configures one plug-in device per configured device and stops at the first that
// fails, with its dataId in error.
bool HostProgram::StartDevices(PluginLibrary& library, HostController& controller, std::string& error) {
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
    // Handed over before InitSetting, so a device that refuses its settings is already the
    // controller's to delete.
    controller.Add(device, d.data_id);
    // The plug-in lets the JSON library's and its own exceptions through: they end here.
    try {
      device->InitSetting(d.settings);
    } catch (const Json::Exception& e) {
      error = name + "settings refused: " + e.what();
      return false;
    } catch (const std::exception& e) {
      error = name + "settings refused: " + e.what();
      return false;
    } catch (...) {
      // Something other than a std::exception carries no text to pass on.
      error = name + "settings refused";
      return false;
    }
  }
  return true;
}

// SIGUSR1 prints the counters and lets the run go on, an ending signal gives true, and other
// signals are dropped.
bool HostProgram::OnSignal(int signal, HostController& controller, RoundOutput& output) {
  if (signal == SIGUSR1) {
    controller.SyncStoreCounters();
    for (const std::unique_ptr<HostController::Entry>& entry : controller.Entries()) output.Counters(*entry);
    return false;
  }
  if (SignalWaiter::Ends(signal)) {
    std::fprintf(stderr, "qlt507d-host: signal %d: ending after this poll\n", signal);
    return true;
  }
  return false;
}

bool HostProgram::Poll(HostController& controller, SignalWaiter& signals, RoundOutput& output) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration interval = std::chrono::milliseconds(options_.interval_ms);
  Clock::time_point next = Clock::now();
  // With no requests there is nothing to send, which counts as sent; target_ is then null and must
  // not be followed below.
  requests_sent_ = options_.requests.empty();

  for (int poll = 1; options_.rounds == 0 || poll <= options_.rounds; ++poll) {
    for (const std::unique_ptr<HostController::Entry>& entry : controller.Entries()) {
      PollOne(controller, *entry, poll, output);
      // Taken after each device, so an ending signal does not wait for the remaining devices of
      // this poll. The loop empties what is pending.
      for (int s = signals.Take(); s != 0; s = signals.Take())
        if (OnSignal(s, controller, output)) return false;
    }
    bool sent_now = false;
    // The requests go out once, after the first poll in which the target has a completed round to
    // its name.
    if (!requests_sent_ && target_->stats.rounds() > 0) {
      SendRequests(*target_, output);
      requests_sent_ = sent_now = true;
    }
    // No wait after the last poll.
    if (options_.rounds != 0 && poll == options_.rounds) break;
    // Without an interval there is no wait, and the signals were taken right after the poll.
    if (options_.interval_ms == 0 && !sent_now) continue;

    // Due times advance from the previous due time, so a poll's own duration does not add up as
    // drift. With 1000 ms, a poll from 0 to 300 is followed by one at 1000. If it runs until 1400
    // instead, the next starts at 1400 and the one after is due at 2400.
    next += interval;
    const Clock::time_point now = Clock::now();
    if (next < now) next = now;  // a poll that overran its interval delays the next, no catching up
    // The due time stays the same after a signal that does not end the run, so printing counters
    // does not shift the schedule.
    for (int s = signals.WaitUntil(next); s != 0; s = signals.WaitUntil(next))
      if (OnSignal(s, controller, output)) return false;
  }
  return true;
}

// One poll of one device, with its store transaction and statistics. BeginPoll and EndPoll enclose
// the work, and EndPoll tells whether a round completed.
void HostProgram::PollOne(HostController& controller, HostController::Entry& entry, int poll, RoundOutput& output) {
  entry.stats.BeginPoll();
  // The round's publication and history go into the store in one commit, made before the
  // round is reported: what the output says was stored is in the file.
  controller.BeginStore(entry);
  try {
    // An exception counts as a failure of this device only. Control still reaches CommitStore, so
    // the transaction begun above is closed and the other devices go on.
    entry.device->RefreshStatus();
  } catch (const std::exception& e) {
    entry.stats.OnFailure(std::string("the device's poll threw: ") + e.what());
  } catch (...) {
    entry.stats.OnFailure("the device's poll threw");
  }
  controller.CommitStore(entry);
  controller.SyncStoreCounters(entry);
  std::string change;
  const bool completed = entry.stats.EndPoll(change);
  // A change is reported even with --quiet, which silences only the rounds.
  if (!change.empty()) HostController::Message(entry.data_id, change);
  if (options_.quiet) return;
  if (!completed) {
    output.Round(entry, poll, false, false, nullptr);
    return;
  }
  output.Round(entry, poll, false, true, &Snapshot(entry));
}

const DeviceRequests::Result& HostProgram::Snapshot(const HostController::Entry& entry) {
  // The first use creates an empty result, which later calls refresh in place. The returned
  // reference stays valid when other devices are added, because a std::map does not move its
  // elements.
  DeviceRequests::Result& last = snapshots_[&entry];
  DeviceRequests(*entry.device).RefreshSnapshot(last);
  return last;
}

// Sends the requests in command-line order and prints each answer. One that throws is reported and
// the next is still tried.
void HostProgram::SendRequests(HostController::Entry& entry, RoundOutput& output) {
  using Kind = HostOptions::Request::Kind;
  DeviceRequests requests(*entry.device);
  for (const HostOptions::Request& r : options_.requests) {
    DeviceRequests::Result result;
    entry.stats.BeginRequest();
    try {
      switch (r.kind) {
        // A single write takes the first value, so the list must not be empty here.
        case Kind::Write: result = requests.Write(r.address, r.values.front()); break;
        case Kind::WriteMulti: result = requests.WriteMulti(r.address, r.values); break;
        case Kind::JsonRequest: result = requests.JsonRequest(r.text); break;
        case Kind::Code: result = requests.Code(r.code); break;
        case Kind::Snapshot: result = requests.Snapshot(); break;
        case Kind::GetValue: result = requests.GetValue(r.value_id, r.text); break;
      }
    } catch (const std::exception& e) {
      output.NotSent(entry, r.what, std::string("the device threw: ") + e.what());
      continue;
    }
    output.Request(entry, r.what, result);
  }
}
