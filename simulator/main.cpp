// qlt507d-sim: a Modbus RTU slave or Modbus TCP server that behaves like one three-phase meter.
// `qlt507d-sim --help` documents it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <modbus/modbus.h>

#include "CommandLine.h"
#include "Console.h"
#include "LinkFile.h"
#include "MeterServer.h"
#include "PtyBridge.h"
#include "SignalWatcher.h"
#include "SimOptions.h"

namespace {

[[noreturn]] void modbusFailure(const std::string& what) {
  throw std::runtime_error(what + ": " + modbus_strerror(errno));
}

struct ContextDeleter {
  bool connected = false;
  void operator()(modbus_t* context) const {
    if (connected) modbus_close(context);
    modbus_free(context);
  }
};

using Context = std::unique_ptr<modbus_t, ContextDeleter>;

int boundPort(int socket) {
  struct sockaddr_in address {};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("getsockname failed");
  return ntohs(address.sin_port);
}

int serve(const SimOptions& options) {
  // Before any thread exists, so that no thread takes the signals the main loop waits for.
  SignalWatcher signals;

  std::unique_ptr<PtyBridge> bridge;
  Context context(nullptr, ContextDeleter{});
  int listenSocket = -1;
  std::string listeningOn;

  if (options.mode == SimOptions::Mode::Tcp) {
    context.reset(modbus_new_tcp(options.bind.c_str(), options.tcpPort));
    if (!context) modbusFailure("cannot set up Modbus TCP on " + options.bind);
    listenSocket = modbus_tcp_listen(context.get(), 8);
    if (listenSocket < 0) modbusFailure("cannot listen on " + options.bind + ":" + std::to_string(options.tcpPort));
    std::string host = options.bind == "0.0.0.0" ? "127.0.0.1" : options.bind;
    listeningOn = host + ":" + std::to_string(boundPort(listenSocket));
  } else {
    std::string serverSide = options.device;
    if (options.mode == SimOptions::Mode::Pty) {
      bridge = std::make_unique<PtyBridge>();
      serverSide = bridge->serverPath();
      listeningOn = bridge->clientPath();
    } else {
      listeningOn = options.device;
    }
    context.reset(modbus_new_rtu(serverSide.c_str(), options.baud, options.parity, options.dataBits, options.stopBits));
    if (!context) modbusFailure("cannot set up Modbus RTU on " + serverSide);
    if (modbus_connect(context.get()) != 0) modbusFailure("cannot open " + serverSide);
    context.get_deleter().connected = true;
  }
  // Frames for every unit are read and told apart by the server; libmodbus answers with the
  // request's own unit id.
  if (modbus_set_slave(context.get(), options.units.front()) != 0)
    modbusFailure("cannot use unit id " + std::to_string(options.units.front()));

  MeterServer server(options, context.get(), listenSocket, signals);
  std::unique_ptr<LinkFile> link;
  if (!options.link.empty()) link = std::make_unique<LinkFile>(options.link, listeningOn);

  std::printf("qlt507d-sim: listening on %s\n", listeningOn.c_str());
  std::fflush(stdout);
  Console::info("%s %s, %s, seed %llu%s%s", options.units.size() > 1 ? "units" : "unit", options.unitsText.c_str(),
                options.mode == SimOptions::Mode::Tcp
                    ? "Modbus TCP"
                    : (std::to_string(options.baud) + " baud " + options.parity + std::to_string(options.dataBits) +
                       std::to_string(options.stopBits))
                          .c_str(),
                static_cast<unsigned long long>(options.seed), options.freeze ? ", frozen" : "",
                options.link.empty() ? "" : (", link " + options.link).c_str());

  server.run();
  if (options.paceBits)
    // For whoever measures a master's turnaround; shown even with --quiet.
    std::fprintf(stderr, "%s\n", server.lateness().summary().c_str());
  if (listenSocket >= 0) ::close(listenSocket);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  int exitCode = CommandLine::parse(argc, argv, options);
  if (exitCode >= 0) return exitCode;
  Console::setQuiet(options.quiet);
  try {
    return serve(options);
  } catch (const LinkFile::Refused& e) {
    Console::error("%s", e.what());
    return 2;
  } catch (const std::exception& e) {
    Console::error("%s", e.what());
    return 1;
  }
}
