#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <modbus/modbus.h>

#include "LateTally.h"
#include "LineTiming.h"
#include "MeterUnit.h"
#include "Request.h"
#include "RequestLog.h"
#include "RtuReader.h"
#include "SignalWatcher.h"
#include "SimOptions.h"

// The line's main loop: receives each request (RTU frames itself, whatever their unit; TCP
// with libmodbus), hands it to the unit it names, decides its outcome (mute, exception, fault)
// and answers through modbus_reply, or with a frame of its own when a fault or pacing changes
// the answer. Signals are handled between requests, before any request that arrived after them.
class MeterServer {
 public:
  // `context` is connected (RTU) or has a listening socket `listenSocket` (TCP, else -1).
  MeterServer(const SimOptions& options, modbus_t* context, int listen_socket, SignalWatcher& signals);
  ~MeterServer();
  MeterServer(const MeterServer&) = delete;
  MeterServer& operator=(const MeterServer&) = delete;

  // Serves until SIGINT, SIGTERM or SIGHUP, or until a serial line's other end hangs up.
  void Run();

  // Paced: how late the requests came after the line's silence.
  const LateTally& Lateness() const { return lateness_; }

 private:
  using Clock = std::chrono::steady_clock;

  void HandleSignals();
  void Receive(int socket);
  void ReceiveRtu();
  void PaceRequest(int length, Clock::time_point first_byte);
  void Handle(const std::uint8_t* adu, int length);
  void Record(const Request& request, const char* outcome, const std::uint16_t* words);
  void AnswerNormally(MeterUnit& unit, const Request& request, const std::uint8_t* adu, int length, int code);
  static std::vector<std::uint8_t> NormalAnswer(MeterUnit& unit, const Request& request, int code);
  void Send(const Request& request, const std::vector<std::uint8_t>& pdu, bool corrupt_crc = false);
  void WriteOut(const std::vector<std::uint8_t>& adu);
  bool WaitUntil(Clock::time_point until);
  void DropClient(int socket);
  double ElapsedSeconds() const;

  const SimOptions& options_;
  modbus_t* context_;
  int listen_;
  SignalWatcher& signals_;
  bool rtu_;
  int header_length_;
  std::map<int, std::unique_ptr<MeterUnit>> units_;
  std::optional<RtuReader> reader_;
  RequestLog log_;
  std::optional<LineTiming> timing_;
  LateTally lateness_;
  std::vector<int> clients_;
  Clock::time_point start_;
  // Paced: when the line last went quiet (the end of the last frame on it; none before the
  // first), when the answer to the request in hand may start, and how late that request came
  // after the silence (-1: not paced).
  std::optional<Clock::time_point> line_quiet_;
  Clock::time_point answer_from_;
  long late_us_ = -1;
  long sequence_ = 0;
  bool muted_ = false;
  bool ending_ = false;
};
