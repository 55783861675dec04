#ifndef QOR_CONTROLLER_HOSTCOMMANDLINE_H
#define QOR_CONTROLLER_HOSTCOMMANDLINE_H

#include "base/ExitStatus.h"
#include "config/HostOptions.h"

// qlt507d-host's command line.
class HostCommandLine {
 public:
  // -1 to go on; otherwise the program ends with this status (after --help: 0; after a
  // usage error, reported on stderr: 2).
  static int Parse(int argc, char** argv, HostOptions& options);
};

#endif
