/*
 * Reads a store file's history and record_cache tables into plain rows that a test can compare.
 * Read builds one SELECT for each table with Select, which fits it to the columns the table has,
 * and Query turns the result into rows by column position. The other functions help set up and
 * check such files: RunSql changes one, NamedRecord makes recognisable record bytes, and
 * MeterRecord::Decode takes a real record apart.
 */
#include "StoreContents.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

std::vector<StoreContents::Row> Query(sqlite3* db, const char* sql) {
  std::vector<StoreContents::Row> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("store query failed: ") + sqlite3_errmsg(db));
  while (sqlite3_step(statement) == SQLITE_ROW) {
    StoreContents::Row row;
    row.data_id = sqlite3_column_int64(statement, 0);
    row.record_id = sqlite3_column_int64(statement, 1);
    const unsigned char* time = sqlite3_column_text(statement, 2);
    row.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
    const uint8_t* blob = static_cast<const uint8_t*>(sqlite3_column_blob(statement, 3));
    // The blob belongs to SQLite and is valid only until the next step, so it is copied. A NULL or
    // zero-length blob comes back as a null pointer and leaves the record empty.
    if (blob != nullptr) row.record.assign(blob, blob + sqlite3_column_bytes(statement, 3));
    // The type is asked for before the value is read, since a conversion can make it undefined. A
    // NULL reads as 0, so only has_utc tells it from a stored 0.
    row.has_utc = sqlite3_column_type(statement, 4) != SQLITE_NULL;
    row.utc_ms = sqlite3_column_int64(statement, 4);
    row.has_source = sqlite3_column_type(statement, 5) != SQLITE_NULL;
    const unsigned char* source = sqlite3_column_text(statement, 5);
    row.source = source != nullptr ? reinterpret_cast<const char*>(source) : "";
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return rows;
}

bool HasColumn(sqlite3* db, const std::string& table, const std::string& column) {
  sqlite3_stmt* info = nullptr;
  if (sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &info, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("store query failed: ") + sqlite3_errmsg(db));
  bool found = false;
  // Column 1 of table_info is the name. A table that does not exist yields no rows and so false;
  // the SELECT on it then fails in Query.
  while (!found && sqlite3_step(info) == SQLITE_ROW)
    found = column == reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
  sqlite3_finalize(info);
  return found;
}

// NULL takes the place of a missing column so that Query finds utc_ms at 4 and source at 5
// whatever the table has. Without source the list ends "record, utc_ms, NULL".
std::string Select(sqlite3* db, const std::string& table, const std::string& order) {
  return "SELECT data_id, record_id, time, record, " + std::string(HasColumn(db, table, "utc_ms") ? "utc_ms" : "NULL") +
         ", " + (HasColumn(db, table, "source") ? "source" : "NULL") + " FROM " + table + " ORDER BY " + order;
}

}  // namespace

StoreContents StoreContents::Read(const std::string& path) {
  StoreContents contents;
  if (access(path.c_str(), F_OK) != 0) return contents;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed.
    sqlite3_close(db);
    throw std::runtime_error("cannot open store " + path);
  }
  // Another process may be writing to the store; a locked read retries for up to 10 seconds before
  // it fails.
  sqlite3_busy_timeout(db, 10000);
  try {
    contents.history = Query(db, Select(db, "history", "id").c_str());
    contents.cache = Query(db, Select(db, "record_cache", "data_id").c_str());
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  return contents;
}

void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  char* message = nullptr;
  // EXPECT rather than ASSERT lets a failed statement go on to the two release calls below.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message))
      << (message != nullptr ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

std::string NamedRecord(int n) {
  std::string r(107, '\0');
  // Only the text and its closing null are written; the rest stays zero. A comparison with
  // AsString therefore covers all 107 bytes.
  std::snprintf(&r[0], r.size(), "row %d", n);
  return r;
}

MeterRecord MeterRecord::Decode(const std::vector<uint8_t>& b) {
  if (b.size() != 107) throw std::invalid_argument("a meter record is 107 bytes, not " + std::to_string(b.size()));
  MeterRecord r;
  // Without the casts a top byte of 128 or more would be shifted into the sign bit of an int.
  r.data_id = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
              static_cast<uint32_t>(b[3]) << 24;
  // Register i sits at 4 + 2i, low byte first, so the last one (47) takes bytes 98 and 99 and the
  // year starts at 100. Year bytes 232 and 7 give 232 + 7 * 256 = 2024.
  for (int i = 0; i < 48; ++i) r.regs.push_back(static_cast<uint16_t>(b[4 + 2 * i] | b[5 + 2 * i] << 8));
  r.year = b[100] | b[101] << 8;
  r.month = b[102];
  r.day = b[103];
  r.hour = b[104];
  r.minute = b[105];
  r.second = b[106];
  return r;
}
