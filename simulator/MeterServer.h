#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <modbus/modbus.h>

#include "FaultPlan.h"
#include "LineTiming.h"
#include "MeterModel.h"
#include "RegisterBank.h"
#include "Request.h"
#include "RequestLog.h"
#include "SignalWatcher.h"
#include "SimOptions.h"

// The meter's main loop: receives each request with libmodbus, decides its outcome (mute,
// exception, fault) and answers through modbus_reply, or with a frame of its own when a fault or
// pacing changes the answer. Signals are handled between requests, before any request that
// arrived after them.
class MeterServer {
public:
    // `context` is connected (RTU) or has a listening socket `listenSocket` (TCP, else -1).
    MeterServer(const SimOptions& options, modbus_t* context, int listenSocket,
                SignalWatcher& signals);
    ~MeterServer();
    MeterServer(const MeterServer&) = delete;
    MeterServer& operator=(const MeterServer&) = delete;

    // Serves until SIGINT, SIGTERM or SIGHUP.
    void run();

private:
    using Clock = std::chrono::steady_clock;

    void handleSignals();
    void receive(int socket);
    void paceRequest(int length);
    void skipForeignAnswer();
    void handle(const std::uint8_t* adu, int length);
    void answerNormally(const Request& request, const std::uint8_t* adu, int length, int code);
    std::vector<std::uint8_t> normalAnswer(const Request& request, int code) const;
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
    MeterModel model_;
    RegisterBank bank_;
    FaultPlan faults_;
    RequestLog log_;
    std::optional<LineTiming> timing_;
    std::vector<int> clients_;
    Clock::time_point start_;
    // Paced: when the line last went quiet (the end of the last frame on it), and when the
    // answer to the request in hand may start.
    Clock::time_point lineQuiet_;
    Clock::time_point answerFrom_;
    long sequence_ = 0;
    bool muted_ = false;
    bool ending_ = false;
};
