#ifndef QOR_CONTROLLER_STORE_STOREOPTIONS_H
#define QOR_CONTROLLER_STORE_STOREOPTIONS_H

#include <cstdint>
#include <string>

#include <json/json.h>

// The store's options: the "history" object of the configuration,
// {"keepDays": D, "maxRows": N, "commitMs": M}.
struct StoreOptions {
  int commit_ms = 1000;
  double keep_days = 0;  // 0: no age limit
  int64_t max_rows = 0;  // 0: no row limit
  // A row limit or age limit is enforced by deleting at most this many rows a commit
  // beyond the rows the commit adds, so that no commit grows long.
  int prune_step = 256;

  // Missing keys keep their defaults; false with the reason for a value that cannot work.
  static bool FromJson(const Json::Value& history, StoreOptions& options, std::string& error);
};

#endif
