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
  MeterServer(const SimOptions& options, modbus_t* context, int listenSocket, SignalWatcher& signals);
  ~MeterServer();
  MeterServer(const MeterServer&) = delete;
  MeterServer& operator=(const MeterServer&) = delete;

  // Serves until SIGINT, SIGTERM or SIGHUP, or until a serial line's other end hangs up.
  void run();

  // Paced: how late the requests came after the line's silence.
  const LateTally& lateness() const { return lateness_; }

 private:
  using Clock = std::chrono::steady_clock;

  void handleSignals();
  void receive(int socket);
  void receiveRtu();
  void paceRequest(int length, Clock::time_point firstByte);
  void handle(const std::uint8_t* adu, int length);
  void record(const Request& request, const char* outcome, const std::uint16_t* words);
  void answerNormally(MeterUnit& unit, const Request& request, const std::uint8_t* adu, int length, int code);
  static std::vector<std::uint8_t> normalAnswer(MeterUnit& unit, const Request& request, int code);
  void send(const Request& request, const std::vector<std::uint8_t>& pdu, bool corruptCrc = false);
  void writeOut(const std::vector<std::uint8_t>& adu);
  bool waitUntil(Clock::time_point until);
  void dropClient(int socket);
  double elapsedSeconds() const;

  const SimOptions& options_;
  modbus_t* context_;
  int listen_;
  SignalWatcher& signals_;
  bool rtu_;
  int headerLength_;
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
  std::optional<Clock::time_point> lineQuiet_;
  Clock::time_point answerFrom_;
  long lateUs_ = -1;
  long sequence_ = 0;
  bool muted_ = false;
  bool ending_ = false;
};
