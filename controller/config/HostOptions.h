#ifndef QOR_CONTROLLER_HOSTOPTIONS_H
#define QOR_CONTROLLER_HOSTOPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/WriteRequest.h"
#include "config/ListenAddress.h"

// What qlt507d-host's command line asked for.
struct HostOptions {
  // One control request, in the order given on the command line.
  struct Request {
    enum class Kind { Write, JsonRequest, Code, Snapshot, GetValue };
    Kind kind = Kind::Code;
    std::string what;  // as a person reads it: "write 40=7"
    WriteRequest write;
    std::string text;  // the JSON request, or the value query's name
    int code = 0;
    unsigned int value_id = 0;
  };

  std::string plugin;  // empty: the one beside this program
  std::string config;
  std::string store = "qlt507d-history.db";
  int interval_ms = 1000;  // 0: each poll right after the last
  int rounds = 0;          // 0: until SIGINT or SIGTERM
  int offline_after = 3;
  bool json = false;
  bool quiet = false;  // no line per poll
  bool has_device_id = false;
  uint32_t device_id = 0;
  std::vector<Request> requests;
  bool simulate = false;
  std::string sim;  // empty: the one beside this program
  std::vector<std::string> sim_args;
  // The control endpoint.
  std::string control_socket;    // empty: the store's path with ".sock" appended
  std::string listen;            // "HOST:PORT", empty for none
  ListenAddress listen_address;  // the same, parsed
  std::string token_file;

  // The host as a service.
  bool check_config = false;  // check the configuration, the plug-in's settings and the lines, then end
  std::string log_level = "info";
  bool log_level_given = false;  // the plug-in's own lines become log messages at debug level

  // The history subcommand: print the store's rows instead of polling.
  bool export_history = false;
  std::string export_store;
  bool export_has_device = false;
  uint32_t export_device = 0;
  std::string export_since;           // empty: from the first row
  std::string export_format = "csv";  // or "jsonl"
};

#endif
