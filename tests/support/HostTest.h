#ifndef QLT507D_TESTS_INTEGRATION_HOSTTEST_H
#define QLT507D_TESTS_INTEGRATION_HOSTTEST_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.h"
#include "SimProcess.h"
#include "StoreContents.h"
#include "TempDir.h"

// A private folder for each test: configuration files, the store, the host's output.
class HostTest : public testing::Test {
 protected:
  HostTest() : dir_(temp_.path()) {}

  std::string Path(const std::string& name) const { return temp_.Path(name); }
  // Writes `text` to a file in the folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;
  // A configuration with one device on `port`; `port_keys` adds to its portSetting, `extra`
  // to the device object (both as JSON members, without braces).
  std::string OneDevice(int data_id, const std::string& port, const std::string& port_keys = "",
                        const std::string& extra = "") const;
  // The arguments every run shares: plug-in, store.
  std::vector<std::string> Base(const std::string& config) const;
  // meter.json: one meter, data id 12, on `port`, its answers awaited 100 ms.
  std::string OneMeter(const std::string& port) const;
  // qlt507d-host --json on OneMeter(port) for `rounds` polls `interval_ms` apart, with
  // `options` (a write, a request, ...) added, run to its end.
  HostRun RunOneMeter(const std::string& port, int rounds, int interval_ms,
                      const std::vector<std::string>& options = {}) const;

  StoreContents Store() const { return StoreContents::Read(Path("store.db")); }

  // The simulator's answered reads, in order.
  static std::vector<std::vector<uint16_t> > ServedReads(const SimProcess& sim);

  TempDir temp_{"qlt507d-host-test"};
  std::string dir_;
};

#endif
