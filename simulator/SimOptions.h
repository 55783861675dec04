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
  int tcp_port = 0;
  std::string bind = "127.0.0.1";
  int baud = 9600;
  char parity = 'N';
  int data_bits = 8;
  int stop_bits = 1;
  std::vector<int> units{1};     // ascending, each once
  std::string units_text = "1";  // as given
  std::string link;
  std::uint64_t seed = 1;
  bool freeze = false;
  std::vector<std::pair<int, std::uint16_t>> presets;  // --set ADDR=VALUE
  std::vector<std::string> fault_rules;                // --fault RULE, checked, in the order given
  int delay_ms = 1500;
  int pace_bits = 0;  // 0: no pacing
  std::string log_path;
  bool quiet = false;
};
