// The control endpoint's write against the line: from the request on the Unix socket to the
// answer with the confirmed outcome, paired with a bare libmodbus 0x06 write on a second
// simulator paced the same way (9600 8N1), and set against the line's least time for the one
// exchange the answer waits for (8 bytes out, t3.5, 8 bytes back, t3.5). The read-back of the
// outcome (request 0) does not reach the line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <modbus/modbus.h>

#include "ControlServer.h"
#include "PairedRun.h"
#include "SimProcess.h"
#include "StdoutToNull.h"
#include "TestLineService.h"

namespace {

// 16 characters and two t3.5 silences of 10 bits each at 9600 baud.
const double kLineMinimumNs = (16 + 2 * 3.5) * 10.0 / 9600.0 * 1e9;

// One keep-alive HTTP connection on a Unix socket.
class UnixHttp {
 public:
  explicit UnixHttp(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("no control socket at " + path);
  }
  ~UnixHttp() { close(fd_); }

  // The body of the answer to a POST.
  std::string Post(const std::string& target, const std::string& body) {
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
    std::string answer;
    char buffer[4096];
    for (;;) {
      const size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = answer.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(answer.substr(at + 16));
        if (answer.size() >= head + 4 + length) return answer.substr(head + 4, length);
      }
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) throw std::runtime_error("the endpoint closed the connection");
      answer.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

void BM_EndpointWriteVsBareWrite(benchmark::State& state) {
  SimProcess endpoint_sim({"--freeze", "--pace", "10"});
  SimProcess bare_sim({"--freeze", "--pace", "10"});
  TestLineService::Options options;
  options.line = endpoint_sim.path();
  options.interval_ms = 3600000;  // one poll, then the line is the writes' alone
  options.timeout_ms = 500;
  TestLineService service(options);
  if (!service.WaitForRounds(1)) return state.SkipWithError("no round");
  char pattern[] = "/tmp/qlt507d-bench.XXXXXX";
  const std::string dir = mkdtemp(pattern);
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
        ok = ok && http.Post("/devices/12/write", body).find("\"confirmed\"") != std::string::npos;
      },
      [&] { ok = ok && modbus_write_register(bare, 20, ++value % 1000) == 1; });
  modbus_close(bare);
  modbus_free(bare);
  server.Stop();
  rmdir(dir.c_str());
  if (!ok) return state.SkipWithError("a write was not confirmed");
  state.counters["line_min_ns"] = kLineMinimumNs;
  state.counters["a_over_line_min"] = state.counters["a_ns"] / kLineMinimumNs;
}

BENCHMARK(BM_EndpointWriteVsBareWrite)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
