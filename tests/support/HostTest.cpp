#include "HostTest.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace {

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

HostTest::HostTest() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qlt507d-host-test.XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
}

HostTest::~HostTest() { nftw(dir_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS); }

std::string HostTest::WriteFile(const std::string& name, const std::string& text) const {
  const std::string path = Path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string HostTest::OneDevice(int data_id, const std::string& port, const std::string& port_keys,
                                const std::string& extra) const {
  std::string device = "{\"dataId\": " + std::to_string(data_id) + ", \"portSetting\": {\"device\": \"" + port + "\"";
  if (!port_keys.empty()) device += ", " + port_keys;
  device += "}";
  if (!extra.empty()) device += ", " + extra;
  device += "}";
  return "{\"devices\": [" + device + "]}";
}

std::vector<std::string> HostTest::Base(const std::string& config) const {
  return {"--plugin", HostProcess::Plugin(), "--store", Path("store.db"), "--config", config};
}

std::vector<std::vector<uint16_t> > HostTest::ServedReads(const SimProcess& sim) {
  std::vector<std::vector<uint16_t> > reads;
  for (const SimProcess::Entry& e : sim.entries())
    if (e.function == 3 && e.outcome == "ok") reads.push_back(e.words);
  return reads;
}
