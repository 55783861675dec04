#include "app/HistoryCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <json/json.h>
#include <sqlite3.h>

#include "SPModbus.h"
#include "app/PluginLibrary.h"
#include "app/ProgramDir.h"
#include "base/Clock.h"
#include "base/Csv.h"
#include "base/ExitStatus.h"
#include "base/JsonText.h"
#include "service/DeviceRegistry.h"
#include "service/IoControl.h"
#include "store/HistoryStore.h"

namespace {

struct StoredRow {
  int64_t id = 0;
  uint32_t data_id = 0;
  int record_id = 0;
  bool has_source = false;
  std::string source;
  std::string time;
  bool has_utc = false;
  int64_t utc_ms = 0;
  std::string record;
};

std::string Text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

bool HasColumn(sqlite3* db, const char* column) {
  sqlite3_stmt* info = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(history)", -1, &info, nullptr) != SQLITE_OK) return false;
  bool found = false;
  while (!found && sqlite3_step(info) == SQLITE_ROW) found = Text(info, 1) == column;
  sqlite3_finalize(info);
  return found;
}

std::string Number(double value) {
  char text[40];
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
  if (!options_.export_since.empty() && !Clock::ParseTime(options_.export_since, since))
    return Fail("--since '" + options_.export_since +
                "': expected milliseconds since 1970 or a time such as 2026-12-18T10:16:35Z");

  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(options_.export_store.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (opened != SQLITE_OK)
    return Fail("store " + options_.export_store + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory"));
  sqlite3_busy_timeout(db.get(), 5000);
  // A file of the older schema has neither column: its rows read as source and UTC unknown.
  const bool has_utc = HasColumn(db.get(), "utc_ms");
  const bool has_source = HasColumn(db.get(), "source");
  const std::string sql = std::string("SELECT id, data_id, record_id, ") + (has_source ? "source" : "NULL") +
                          ", time, " + (has_utc ? "utc_ms" : "NULL") +
                          ", record FROM history WHERE (?1 IS NULL OR data_id = ?1)"
                          " AND (?2 IS NULL OR " +
                          (has_utc ? "utc_ms >= ?2 OR (utc_ms IS NULL AND time >= ?3)" : "time >= ?3") +
                          ") ORDER BY id";
  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw_statement, nullptr) != SQLITE_OK)
    return Fail("store " + options_.export_store + ": " + sqlite3_errmsg(db.get()));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> select(raw_statement, sqlite3_finalize);
  if (options_.export_has_device)
    sqlite3_bind_int64(select.get(), 1, static_cast<sqlite3_int64>(options_.export_device));
  const std::string since_local = Clock::LocalText(since);
  if (!options_.export_since.empty()) {
    sqlite3_bind_int64(select.get(), 2, since);
    sqlite3_bind_text(select.get(), 3, since_local.c_str(), -1, SQLITE_STATIC);
  }

  PluginLibrary library;
  std::string error;
  const std::string plugin = options_.plugin.empty()
                                 ? BesideProgram({"../plugin/qlt507d.so", "../lib/qor/plugins/qlt507d.so"})
                                 : options_.plugin;
  if (!library.Load(plugin, error)) return Fail("plug-in " + plugin + ": " + error);

  // The rows alone on stdout: the plug-in's own lines (one set per decoded row) go nowhere.
  std::fflush(stdout);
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
  for (;;) {
    const int rc = sqlite3_step(select.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::fprintf(stderr, "qlt507d-host: store %s: %s\n", options_.export_store.c_str(), sqlite3_errmsg(db.get()));
      return kFailure;
    }
    StoredRow row;
    row.id = sqlite3_column_int64(select.get(), 0);
    row.data_id = static_cast<uint32_t>(sqlite3_column_int64(select.get(), 1));
    row.record_id = sqlite3_column_int(select.get(), 2);
    row.has_source = sqlite3_column_type(select.get(), 3) != SQLITE_NULL;
    row.source = Text(select.get(), 3);
    row.time = Text(select.get(), 4);
    row.has_utc = sqlite3_column_type(select.get(), 5) != SQLITE_NULL;
    row.utc_ms = sqlite3_column_int64(select.get(), 5);
    const void* blob = sqlite3_column_blob(select.get(), 6);
    row.record.assign(static_cast<const char*>(blob), blob != nullptr ? sqlite3_column_bytes(select.get(), 6) : 0);

    Json::Value values(Json::objectValue);
    std::string why;
    SPModbus* device = library.Create();
    if (device == nullptr) return Fail("plug-in " + plugin + ": its create() gave no device");
    scratch.Add(device, row.data_id);
    try {
      if (device->LoadFromCache(row.record) != 1) {
        why = "record of " + std::to_string(row.record.size()) + " bytes refused by the plug-in";
      } else {
        const IoControl::Result snapshot = IoControl(*device).Snapshot();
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
      ++failed;
      std::fprintf(stderr, "qlt507d-host: history row %lld: %s\n", static_cast<long long>(row.id), why.c_str());
    }

    if (jsonl) {
      Json::Value line(Json::objectValue);
      line["id"] = static_cast<Json::Int64>(row.id);
      line["dataId"] = row.data_id;
      line["recordId"] = row.record_id;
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
      names = values.getMemberNames();
      std::string text = "id,dataId,recordId,source,time,utc";
      for (const std::string& name : names) text += "," + Csv::Field(name);
      std::fprintf(out.get(), "%s\n", text.c_str());
      header = true;
    }
    std::string text = std::to_string(row.id) + "," + std::to_string(row.data_id) + "," +
                       std::to_string(row.record_id) + "," + Csv::Field(row.source) + "," + Csv::Field(row.time) + "," +
                       (row.has_utc ? Clock::UtcText(row.utc_ms) : std::string());
    for (const std::string& name : names)
      text += "," + (values.isMember(name) ? Number(values[name].asDouble()) : std::string());
    std::fprintf(out.get(), "%s\n", text.c_str());
  }
  if (std::fflush(out.get()) != 0) return kFailure;
  scratch.DeleteDevices();
  library.Release();
  return failed > 0 ? kFailure : kOk;
}
