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

// Reads errno, so call it straight after the libmodbus call that failed, before anything else can
// overwrite it.
[[noreturn]] void ModbusFailure(const std::string& what) {
  throw std::runtime_error(what + ": " + modbus_strerror(errno));
}

// The connected flag starts false, so a context whose modbus_connect failed is freed without being
// closed.
struct ContextDeleter {
  bool connected = false;
  void operator()(modbus_t* context) const {
    if (connected) modbus_close(context);
    modbus_free(context);
  }
};

using Context = std::unique_ptr<modbus_t, ContextDeleter>;

// Asks the socket rather than the options, because with port 0 the kernel picks the port. Reads an
// IPv4 address.
int BoundPort(int socket) {
  struct sockaddr_in address {};
  socklen_t length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<struct sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("getsockname failed");
  return ntohs(address.sin_port);
}

// Sets up the line or listening socket, announces it, then stays in the server's Run until that
// returns. Setup failures leave as exceptions, which main turns into exit codes.
int Serve(const SimOptions& options) {
  // Before any thread exists, so that no thread takes the signals the main loop waits for.
  SignalWatcher signals;

  // Locals are destroyed in reverse order: the link, the server, the context the server uses, then
  // the bridge whose pty the context has open. Keep the declarations in this order.
  std::unique_ptr<PtyBridge> bridge;
  Context context(nullptr, ContextDeleter{});
  int listen_socket = -1;
  std::string listening_on;

  if (options.mode == SimOptions::Mode::Tcp) {
    context.reset(modbus_new_tcp(options.bind.c_str(), options.tcp_port));
    if (!context) ModbusFailure("cannot set up Modbus TCP on " + options.bind);
    listen_socket = modbus_tcp_listen(context.get(), 8);
    if (listen_socket < 0) ModbusFailure("cannot listen on " + options.bind + ":" + std::to_string(options.tcp_port));
    std::string host = options.bind == "0.0.0.0" ? "127.0.0.1" : options.bind;
    listening_on = host + ":" + std::to_string(BoundPort(listen_socket));
  } else {
    std::string server_side = options.device;
    if (options.mode == SimOptions::Mode::Pty) {
      bridge = std::make_unique<PtyBridge>();
      // The simulator opens one end of the bridge itself and announces the other for the master to
      // open.
      server_side = bridge->ServerPath();
      listening_on = bridge->ClientPath();
    } else {
      listening_on = options.device;
    }
    context.reset(
        modbus_new_rtu(server_side.c_str(), options.baud, options.parity, options.data_bits, options.stop_bits));
    if (!context) ModbusFailure("cannot set up Modbus RTU on " + server_side);
    if (modbus_connect(context.get()) != 0) ModbusFailure("cannot open " + server_side);
    // Set only now that the connection is open; from here on the deleter closes it as well.
    context.get_deleter().connected = true;
  }
  // Frames for every unit are read and told apart by the server; libmodbus answers with the
  // request's own unit id.
  if (modbus_set_slave(context.get(), options.units.front()) != 0)
    ModbusFailure("cannot use unit id " + std::to_string(options.units.front()));

  MeterServer server(options, context.get(), listen_socket, signals);
  std::unique_ptr<LinkFile> link;
  // Made before the line below is printed, so whoever waits for that line finds the link in place.
  if (!options.link.empty()) link = std::make_unique<LinkFile>(options.link, listening_on);

  std::printf("qlt507d-sim: listening on %s\n", listening_on.c_str());
  // Stdout into a pipe is buffered in blocks, so without the flush a script waiting for this line
  // would hang.
  std::fflush(stdout);
  // The temporary strings behind the c_str() calls live until the whole call ends. The default
  // options give "unit 1, 9600 baud N81, seed 1".
  Console::Info("%s %s, %s, seed %llu%s%s", options.units.size() > 1 ? "units" : "unit", options.units_text.c_str(),
                options.mode == SimOptions::Mode::Tcp
                    ? "Modbus TCP"
                    : (std::to_string(options.baud) + " baud " + options.parity + std::to_string(options.data_bits) +
                       std::to_string(options.stop_bits))
                          .c_str(),
                static_cast<unsigned long long>(options.seed), options.freeze ? ", frozen" : "",
                options.link.empty() ? "" : (", link " + options.link).c_str());

  server.Run();
  if (options.pace_bits)
    // For whoever measures a master's turnaround; shown even with --quiet.
    std::fprintf(stderr, "%s\n", server.Lateness().Summary().c_str());
  // Still -1 in the pty and device modes, which have no listening socket.
  if (listen_socket >= 0) ::close(listen_socket);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  int exit_code = CommandLine::Parse(argc, argv, options);
  // A negative result means carry on; zero or more ends the program with that exit code.
  if (exit_code >= 0) return exit_code;
  Console::SetQuiet(options.quiet);
  try {
    return Serve(options);
  } catch (const LinkFile::Refused& e) {
    Console::Error("%s", e.what());
    // Exit code 2 lets a caller tell a refused link from other failures, which give 1.
    return 2;
  } catch (const std::exception& e) {
    Console::Error("%s", e.what());
    return 1;
  }
}
