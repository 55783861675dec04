#ifndef QOR_CONTROLLER_RUNREPORT_H
#define QOR_CONTROLLER_RUNREPORT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <json/json.h>

#include "service/DeviceObserver.h"
#include "service/DeviceRegistry.h"
#include "service/IoControl.h"

// What the controller prints for each poll, each control request and the counters: a compact
// table for a person, or one JSON object per line for a program (see --help). Safe from any
// thread: one block at a time, each written whole.
class RunReport : public DeviceObserver {
 public:
  // `out`: where the table or the JSON lines go.
  RunReport(bool json, std::FILE* out) : json_(json), out_(out) {}

  // A poll, or the round of a record handed back from the cache: a table block or a JSON line.
  void OnPoll(const PollEvent& poll) override;
  // A control request from the command line; `what` says it as given ("write 40=7").
  void Request(const DeviceRegistry::Entry& entry, const std::string& what, const IoControl::Result& r);
  // A control request that could not be sent.
  void NotSent(const DeviceRegistry::Entry& entry, const std::string& what, const std::string& why);
  // A control request (or value query) that reached the device, whose handling threw `error`.
  void Threw(const DeviceRegistry::Entry& entry, const std::string& what, int code, bool value_query,
             const std::string& error);
  // A device's counters: at the end, or a copy taken on its line (SIGUSR1).
  void Counters(uint32_t data_id, const DeviceStats& stats);

 private:
  // What a device's snapshot becomes in the table. The snapshot text repeats from round to
  // round (the meter rebuilds it at most once a second), and so does all that is made of it.
  struct Rendered {
    std::string text;   // the snapshot text it was made from
    std::string head;   // its texts for the head line: "  key value" each
    std::string table;  // the table's lines
  };

  // One JSON line; `snapshot`, when given, is its "snapshot": the plug-in's text.
  void Emit(const Json::Value& line, const std::string* snapshot = nullptr);
  void Write(const std::string& text);
  const Rendered& Render(uint32_t data_id, const IoControl::Result& snapshot);
  static std::string Table(const Json::Value& snapshot);

  const bool json_;
  std::FILE* const out_;
  std::mutex mutex_;  // over the output and rendered_
  std::map<uint32_t, Rendered> rendered_;
};

#endif
