// The control endpoint's write against the line: from the request on the Unix socket to the
// answer with the confirmed outcome, paired with a bare libmodbus 0x06 write on a second
// simulator paced the same way (9600 8N1), and set against the line's least time for the one
// exchange the answer waits for (8 bytes out, t3.5, 8 bytes back, t3.5). The read-back of the
// outcome (request 0) does not reach the line.
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include "PairedRun.h"
#include "SimProcess.h"
#include "StdoutToNull.h"
#include "TempDir.h"
#include "TestLineService.h"
#include "UnixHttp.h"
#include "control/ControlServer.h"

namespace {

// 16 characters and two t3.5 silences of 10 bits each at 9600 baud.
const double kLineMinimumNs = (16 + 2 * 3.5) * 10.0 / 9600.0 * 1e9;

void BM_EndpointWriteVsBareWrite(benchmark::State& state) {
  SimProcess endpoint_sim({"--freeze", "--pace", "10"});
  SimProcess bare_sim({"--freeze", "--pace", "10"});
  TestLineService::Options options;
  options.line = endpoint_sim.path();
  options.interval_ms = 3600000;  // one poll, then the line is the writes' alone
  options.timeout_ms = 500;
  TestLineService service(options);
  if (!service.WaitForRounds(1)) return state.SkipWithError("no round");
  const TempDir temp("qlt507d-bench");
  const std::string dir = temp.path();
  ControlServer server(service);
  ControlServer::Settings settings;
  settings.socket_path = dir + "/host.sock";
  std::string error;
  if (!server.Start(settings, error)) return state.SkipWithError(error.c_str());
  UnixHttp http(settings.socket_path);

  modbus_t* bare = modbus_new_rtu(bare_sim.path().c_str(), 9600, 'N', 8, 1);
  modbus_set_slave(bare, 1);
  if (modbus_connect(bare) != 0) return state.SkipWithError("bare line does not open");

  bool ok = true;
  int value = 0;
  const StdoutToNull quiet;  // the plug-in prints a line per request
  RunPaired(
      state, 5,
      [&] {
        const std::string body = "{\"address\":20,\"value\":" + std::to_string(++value % 1000) + "}";
        ok = ok && http.Send("POST", "/devices/12/write", body).body.find("\"confirmed\"") != std::string::npos;
      },
      [&] { ok = ok && modbus_write_register(bare, 20, ++value % 1000) == 1; });
  modbus_close(bare);
  modbus_free(bare);
  server.Stop();
  if (!ok) return state.SkipWithError("a write was not confirmed");
  state.counters["line_min_ns"] = kLineMinimumNs;
  state.counters["a_over_line_min"] = state.counters["a_ns"] / kLineMinimumNs;
}

BENCHMARK(BM_EndpointWriteVsBareWrite)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
