/*
 * Builds configuration text and command lines for the host and runs it in the test's own folder.
 * The one-meter run chains the other helpers: configuration text, file, shared arguments, options,
 * finished run.
 */
#include "HostTest.h"

std::string HostTest::WriteFile(const std::string& name, const std::string& text) const {
  return temp_.Write(name, text);
}

std::string HostTest::OneDevice(int data_id, const std::string& port, const std::string& port_keys,
                                const std::string& extra) const {
  // The texts go in unescaped. Data id 12, port "p" and the key "timeoutMs": 100 give {"devices":
  // [{"dataId": 12, "portSetting": {"device": "p", "timeoutMs": 100}}]}.
  std::string device = "{\"dataId\": " + std::to_string(data_id) + ", \"portSetting\": {\"device\": \"" + port + "\"";
  if (!port_keys.empty()) device += ", " + port_keys;
  device += "}";
  if (!extra.empty()) device += ", " + extra;
  device += "}";
  return "{\"devices\": [" + device + "]}";
}

std::vector<std::string> HostTest::Base(const std::string& config) const {
  return {"--plugin", HostProcess::Plugin(), "--store", Path("store.db"), "--config", config};
}

std::string HostTest::OneMeter(const std::string& port) const {
  return WriteFile("meter.json", OneDevice(12, port, "\"timeoutMs\": 100"));
}

HostRun HostTest::RunOneMeter(const std::string& port, int rounds, int interval_ms,
                              const std::vector<std::string>& options) const {
  std::vector<std::string> args = Base(OneMeter(port));
  for (const std::string& a : {std::string("--rounds"), std::to_string(rounds), std::string("--interval"),
                               std::to_string(interval_ms), std::string("--json")})
    args.push_back(a);
  args.insert(args.end(), options.begin(), options.end());
  return HostRun::Of(args, dir_, true);
}

std::vector<std::vector<uint16_t> > HostTest::ServedReads(const SimProcess& sim) {
  std::vector<std::vector<uint16_t> > reads;
  // Function 3 is the Modbus read of holding registers; writes and reads with another outcome are
  // left out.
  for (const SimProcess::Entry& e : sim.entries())
    if (e.function == 3 && e.outcome == "ok") reads.push_back(e.words);
  return reads;
}
