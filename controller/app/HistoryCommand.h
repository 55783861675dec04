#ifndef QOR_CONTROLLER_HISTORYCOMMAND_H
#define QOR_CONTROLLER_HISTORYCOMMAND_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/HostOptions.h"

// `qlt507d-host history`: the store's history rows, each decoded by the plug-in itself: the
// record goes to a scratch device (no line, a controller that stores nothing) through
// LoadFromCache, and the numbers of its snapshot (request 801) are printed by name beside
// the row's own time. The host knows nothing of the meter: a member of the snapshot that is
// not a number (the device's update time, which is the time of the decoding) is left out.
// Each row gets a device of its own, because a device rebuilds its snapshot at most once per
// second of round time.
class HistoryCommand {
 public:
  explicit HistoryCommand(const HostOptions& options) : options_(options) {}

  // The exit status: 0, 1 when a row could not be decoded (each one said on stderr), 2 for bad
  // input (the store, the plug-in, --since).
  int Run();

 private:
  int Fail(const std::string& line) const;

  const HostOptions& options_;
};

#endif
