// qlt507d-host: the stand-in controller. See --help.
#include <cstdio>
#include <exception>

#include "app/HistoryCommand.h"
#include "app/HostProgram.h"
#include "config/HostCommandLine.h"
#include "config/HostOptions.h"

// Parses the command line, then runs either the history export or the host and returns its exit
// status. A status of zero or more from Parse ends the program at once; an exception that gets
// this far becomes kFailure.
int main(int argc, char** argv) {
  HostOptions options;
  const int status = HostCommandLine::Parse(argc, argv, options);
  if (status >= 0) return status;
  try {
    if (options.export_history) return HistoryCommand(options).Run();
    return HostProgram(options).Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qlt507d-host: unexpected failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "qlt507d-host: unexpected failure\n");
  }
  return kFailure;
}
