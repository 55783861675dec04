/*
 * Drives a simulator through libmodbus as a client would. The constructor picks TCP or RTU from
 * the path, sets unit and time-out and connects, so an object that exists has had a successful
 * connect. The calls then share that one context and report failures through Failed().
 */
#include "ModbusMaster.h"

#include <cerrno>
#include <stdexcept>

ModbusMaster::ModbusMaster(const std::string& path, int unit, std::chrono::milliseconds timeout) {
  auto colon = path.rfind(':');
  // A slash marks a device path, so a colon inside such a path is not taken for a port separator.
  if (path.find('/') == std::string::npos && colon != std::string::npos)
    context_ = modbus_new_tcp(path.substr(0, colon).c_str(), std::stoi(path.substr(colon + 1)));
  else
    context_ = modbus_new_rtu(path.c_str(), 9600, 'N', 8, 1);
  if (!context_) throw std::runtime_error("cannot make a master for " + path);
  modbus_set_slave(context_, unit);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  modbus_set_response_timeout(context_, static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000));
  if (modbus_connect(context_) != 0) {
    // The text is fetched before modbus_free(), which may change errno. The context is freed here
    // because the destructor does not run when a constructor throws.
    std::string why = modbus_strerror(errno);
    modbus_free(context_);
    throw std::runtime_error("cannot connect to " + path + ": " + why);
  }
}

ModbusMaster::~ModbusMaster() {
  modbus_close(context_);
  modbus_free(context_);
}

int ModbusMaster::Failed() {
  // Saved first, since the flush may overwrite errno.
  int error = errno;
  modbus_flush(context_);
  return error;
}

int ModbusMaster::Read(int address, int count, std::vector<std::uint16_t>& words) {
  words.assign(static_cast<std::size_t>(count), 0);
  if (modbus_read_registers(context_, address, count, words.data()) != count) return Failed();
  return 0;
}

int ModbusMaster::WriteOne(int address, std::uint16_t value) {
  return modbus_write_register(context_, address, value) == 1 ? 0 : Failed();
}

int ModbusMaster::WriteMany(int address, const std::vector<std::uint16_t>& values) {
  int n = static_cast<int>(values.size());
  return modbus_write_registers(context_, address, n, values.data()) == n ? 0 : Failed();
}

int ModbusMaster::ExchangeRaw(const std::vector<std::uint8_t>& pdu, std::vector<std::uint8_t>& answer) {
  std::vector<std::uint8_t> request{static_cast<std::uint8_t>(modbus_get_slave(context_))};
  request.insert(request.end(), pdu.begin(), pdu.end());
  if (modbus_send_raw_request(context_, request.data(), static_cast<int>(request.size())) < 0) return Failed();
  // The TCP limit is the larger of the two ADU limits, so the buffer fits RTU answers too. After a
  // failed receive it keeps this full size, so use the answer only when 0 is returned.
  answer.assign(MODBUS_TCP_MAX_ADU_LENGTH, 0);
  int n = modbus_receive_confirmation(context_, answer.data());
  if (n < 0) return Failed();
  answer.resize(static_cast<std::size_t>(n));
  return 0;
}
