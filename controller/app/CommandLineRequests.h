#ifndef QOR_CONTROLLER_APP_COMMANDLINEREQUESTS_H
#define QOR_CONTROLLER_APP_COMMANDLINEREQUESTS_H

#include <atomic>
#include <vector>

#include "config/HostOptions.h"
#include "service/DeviceRegistry.h"

class LineService;
class RunReport;

// The control requests of the command line (--write, --code, --get-value, ...), sent to one
// device in the order given, each answer printed: the value queries given first at once (they
// start no transaction), the rest on the device's line after its first polled round.
class CommandLineRequests {
 public:
  CommandLineRequests(const std::vector<HostOptions::Request>& requests, DeviceRegistry::Entry& target,
                      RunReport& output)
      : requests_(requests), target_(target), output_(output) {}

  // Before the lines start.
  void Queue(LineService& service);
  // Once the lines have ended, on the thread that may now call into the device: what was not
  // sent is said, and a value query is still answered (it needs no round).
  void Finish(bool completed);

 private:
  static void Send(DeviceRegistry::Entry& entry, const std::vector<HostOptions::Request>& requests, RunReport& output);

  const std::vector<HostOptions::Request>& requests_;
  DeviceRegistry::Entry& target_;
  RunReport& output_;
  std::atomic<bool> sent_{false};
};

#endif
