#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FaultPlan.h"

// What the command line asked for.
struct SimOptions {
    enum class Mode { Pty, Device, Tcp };

    Mode mode = Mode::Pty;
    std::string device;
    int tcpPort = 0;
    std::string bind = "127.0.0.1";
    int baud = 9600;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    int unit = 1;
    std::string link;
    std::uint64_t seed = 1;
    bool freeze = false;
    std::vector<std::pair<int, std::uint16_t>> presets; // --set ADDR=VALUE
    FaultPlan faults;
    int delayMs = 1500;
    int paceBits = 0; // 0: no pacing
    std::string logPath;
    bool quiet = false;
};
