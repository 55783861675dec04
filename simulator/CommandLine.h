#pragma once

#include <string>
#include <vector>

#include "SimOptions.h"

// The simulator's command line, and the help text that documents the program.
class CommandLine {
 public:
  // Fills `options`. Returns the exit code when the program should end at once (after --help
  // or a mistake, which it explains on stderr), otherwise -1.
  static int Parse(int argc, char** argv, SimOptions& options);

  // Everything after the option list: registers, faults, signals, log format.
  static std::string Footer();

  // "1-8", "1,3,5-7": unit ids 1 to 247, ascending, each once. False (and `why`) for a mistake.
  static bool ParseUnits(const std::string& text, std::vector<int>& units, std::string& why);
};
