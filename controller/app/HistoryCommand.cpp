/*
 * Exports the store's history rows as CSV or JSON lines, with the values decoded by the plug-in.
 * Run opens the rows and the plug-in, moves the real stdout to a stream of its own, then takes row
 * after row through a new device and prints the numbers of its snapshot. A row that cannot be
 * decoded is reported and still printed, without values. Faults in the input end the run before
 * any row is written.
 */
#include "app/HistoryCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <json/json.h>

#include "SPModbus.h"
#include "app/PluginLibrary.h"
#include "app/ProgramDir.h"
#include "base/Clock.h"
#include "base/Csv.h"
#include "base/ExitStatus.h"
#include "base/JsonText.h"
#include "service/DeviceRegistry.h"
#include "service/IoControl.h"
#include "store/HistoryRows.h"

namespace {

std::string Number(double value) {
  char text[40];
  // 17 significant digits are enough to read back the same double, at the price of texts such as
  // 0.10000000000000001 for 0.1.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

int HistoryCommand::Fail(const std::string& line) const {
  std::fprintf(stderr, "qlt507d-host: %s\n", line.c_str());
  return kBadInput;
}

int HistoryCommand::Run() {
  const bool jsonl = options_.export_format == "jsonl";
  int64_t since = 0;
  // An empty --since means no limit and is not parsed.
  if (!options_.export_since.empty() && !Clock::ParseTime(options_.export_since, since))
    return Fail("--since '" + options_.export_since +
                "': expected milliseconds since 1970 or a time such as 2026-12-18T10:16:35Z");

  HistoryRows::Filter filter;
  filter.has_device = options_.export_has_device;
  filter.data_id = options_.export_device;
  // A flag of its own, because 0 is itself a valid time and cannot stand for "no limit".
  filter.has_since = !options_.export_since.empty();
  filter.since_ms = since;
  HistoryRows rows;
  std::string error;
  if (!rows.Open(options_.export_store, filter, error)) return Fail("store " + options_.export_store + ": " + error);

  PluginLibrary library;
  const std::string plugin = options_.plugin.empty()
                                 ? BesideProgram({"../plugin/qlt507d.so", "../lib/qor/plugins/qlt507d.so"})
                                 : options_.plugin;
  if (!library.Load(plugin, error)) return Fail("plug-in " + plugin + ": " + error);

  // The rows alone on stdout: the plug-in's own lines (one set per decoded row) go nowhere.
  std::fflush(stdout);
  // The duplicate keeps the real stdout for the rows; only then does descriptor 1 go to /dev/null.
  // The flush above sends earlier text to its proper place first.
  const int out_fd = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) return Fail("cannot set up the output");
  close(null_fd);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(fdopen(out_fd, "w"), std::fclose);
  if (!out) return Fail("cannot set up the output");

  std::vector<std::string> names;  // the CSV columns, from the first decoded row
  bool header = false;
  int failed = 0;
  DeviceRegistry scratch(1);
  HistoryRows::Row row;
  // Next gives false both at the end and on a failure; error tells them apart after the loop.
  while (rows.Next(row, error)) {
    Json::Value values(Json::objectValue);
    std::string why;
    SPModbus* device = library.Create();
    if (device == nullptr) return Fail("plug-in " + plugin + ": its create() gave no device");
    // From here the registry deletes the device, so DeleteDevices below clears it away even when
    // decoding threw.
    scratch.Add(device, row.data_id);
    try {
      if (device->LoadFromCache(row.record) != 1) {
        why = "record of " + std::to_string(row.record.size()) + " bytes refused by the plug-in";
      } else {
        const IoControl::Result snapshot = IoControl(*device).Snapshot();
        // Once why is set the loop below does not run, so a failed row has no values.
        if (!snapshot.snapshot.isObject())
          why = "request 801 gave no snapshot (result " + std::to_string(snapshot.result) + ")";
        for (Json::Value::const_iterator it = snapshot.snapshot.begin(); why.empty() && it != snapshot.snapshot.end();
             ++it)
          if (it->isNumeric()) values[it.name()] = *it;
      }
    } catch (const std::exception& e) {
      why = std::string("the plug-in threw: ") + e.what();
    }
    scratch.DeleteDevices();
    if (!why.empty()) {
      // A bad row does not stop the export, but the exit status becomes kFailure.
      ++failed;
      std::fprintf(stderr, "qlt507d-host: history row %lld: %s\n", static_cast<long long>(row.id), why.c_str());
    }

    if (jsonl) {
      Json::Value line(Json::objectValue);
      line["id"] = static_cast<Json::Int64>(row.id);
      line["dataId"] = row.data_id;
      line["recordId"] = row.record_id;
      // A source or UTC time the row does not have is written as null, so the keys stay the same
      // from line to line.
      line["source"] = row.has_source ? Json::Value(row.source) : Json::Value();
      line["time"] = row.time;
      line["utc"] = row.has_utc ? Json::Value(Clock::UtcText(row.utc_ms)) : Json::Value();
      line["utcMs"] = row.has_utc ? Json::Value(static_cast<Json::Int64>(row.utc_ms)) : Json::Value();
      if (why.empty())
        line["values"] = values;
      else
        line["error"] = why;
      std::fputs((JsonText::Compact(line) + "\n").c_str(), out.get());
      continue;
    }
    if (!header && why.empty()) {
      // The first decoded row fixes the columns for the rest of the export, so that later rows
      // line up with the header.
      names = values.getMemberNames();
      std::string text = "id,dataId,recordId,source,time,utc";
      for (const std::string& name : names) text += "," + Csv::Field(name);
      std::fprintf(out.get(), "%s\n", text.c_str());
      header = true;
    }
    std::string text = std::to_string(row.id) + "," + std::to_string(row.data_id) + "," +
                       std::to_string(row.record_id) + "," + Csv::Field(row.source) + "," + Csv::Field(row.time) + "," +
                       (row.has_utc ? Clock::UtcText(row.utc_ms) : std::string());
    // A value this row lacks leaves its column empty: with columns A and B and only B = 2.5,
    // ",,2.5" is appended.
    for (const std::string& name : names)
      text += "," + (values.isMember(name) ? Number(values[name].asDouble()) : std::string());
    std::fprintf(out.get(), "%s\n", text.c_str());
  }
  // Rows printed before the store failed remain in the output; the status tells that the export is
  // incomplete.
  if (!error.empty()) {
    std::fprintf(stderr, "qlt507d-host: store %s: %s\n", options_.export_store.c_str(), error.c_str());
    return kFailure;
  }
  // The last rows may still be in the stream's buffer, so a failure to write them shows up here.
  if (std::fflush(out.get()) != 0) return kFailure;
  scratch.DeleteDevices();
  // The plug-in is released after the last device, whose code it holds.
  library.Release();
  return failed > 0 ? kFailure : kOk;
}
