#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  std::vector<int> units{1};    // ascending, each once
  std::string unitsText = "1";  // as given
  std::string link;
  std::uint64_t seed = 1;
  bool freeze = false;
  std::vector<std::pair<int, std::uint16_t>> presets;  // --set ADDR=VALUE
  std::vector<std::string> faultRules;                 // --fault RULE, checked, in the order given
  int delayMs = 1500;
  int paceBits = 0;  // 0: no pacing
  std::string logPath;
  bool quiet = false;
};
