// The baseline of a poll cycle: libmodbus alone reads the meter's 48 registers from address
// 10, again and again, on one RTU line, 8N1. Usage: bare_modbus_loop PATH POLLS [BAUD].
// Prints the polls done and the seconds they took, measured around the loop alone.
#include <errno.h>
#include <modbus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s PATH POLLS [BAUD]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const long polls = std::strtol(argv[2], nullptr, 10);
  const int baud = argc == 4 ? std::atoi(argv[3]) : 9600;
  if (polls < 1 || baud < 1) {
    std::fprintf(stderr, "%s: POLLS and BAUD must be positive\n", argv[0]);
    return 2;
  }

  modbus_t* ctx = modbus_new_rtu(path, baud, 'N', 8, 1);
  if (ctx == nullptr) {
    std::fprintf(stderr, "%s: modbus_new_rtu %s: %s\n", argv[0], path, modbus_strerror(errno));
    return 1;
  }
  if (modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "%s: connect %s: %s\n", argv[0], path, modbus_strerror(errno));
    modbus_free(ctx);
    return 1;
  }

  uint16_t regs[48];
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < polls; ++i) {
    if (modbus_read_registers(ctx, 10, 48, regs) != 48) {
      std::fprintf(stderr, "%s: poll %ld: %s\n", argv[0], i + 1, modbus_strerror(errno));
      modbus_close(ctx);
      modbus_free(ctx);
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("polls %ld seconds %.6f\n", polls, took.count());

  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
