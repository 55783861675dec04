#ifndef QOR_CONTROLLER_HOSTCOMMANDLINE_H
#define QOR_CONTROLLER_HOSTCOMMANDLINE_H

#include "config/HostOptions.h"

// qlt507d-host's command line.
class HostCommandLine {
 public:
  // Exit statuses, as --help documents them.
  enum ExitStatus { kOk = 0, kFailure = 1, kBadInput = 2, kNoRound = 3 };

  // -1 to go on; otherwise the program ends with this status (after --help: 0; after a
  // usage error, reported on stderr: 2).
  static int Parse(int argc, char** argv, HostOptions& options);
};

#endif
