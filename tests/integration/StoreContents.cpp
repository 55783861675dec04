/*
 * Copies the history and record_cache tables of an SQLite store into memory and unpacks the meter
 * records kept in them. Read opens the file read-only and passes each table's SELECT to Query,
 * which takes the columns by position, so both must list them in the same order. Records stay raw
 * bytes until a caller hands one to Decode.
 */
#include "StoreContents.h"

#include <sqlite3.h>
#include <unistd.h>

#include <stdexcept>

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
    // A NULL or zero-length blob comes back as a null pointer and leaves the record empty, which
    // Decode rejects.
    if (blob != nullptr) row.record.assign(blob, blob + sqlite3_column_bytes(statement, 3));
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return rows;
}

}  // namespace

StoreContents StoreContents::Read(const std::string& path) {
  StoreContents contents;
  // A store not yet created reads as empty; the read-only open below would fail on it.
  if (access(path.c_str(), F_OK) != 0) return contents;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually allocates a handle even when opening fails, so it still needs closing.
    sqlite3_close(db);
    throw std::runtime_error("cannot open store " + path);
  }
  // Waits up to ten seconds for another connection's lock before a query fails as busy.
  sqlite3_busy_timeout(db, 10000);
  try {
    // Ordering by id puts the highest id at history.back().
    contents.history = Query(db, "SELECT data_id, record_id, time, record FROM history ORDER BY id");
    contents.cache = Query(db, "SELECT data_id, record_id, time, record FROM record_cache ORDER BY data_id");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  return contents;
}

MeterRecord MeterRecord::Decode(const std::vector<uint8_t>& b) {
  if (b.size() != 107) throw std::invalid_argument("a meter record is 107 bytes, not " + std::to_string(b.size()));
  MeterRecord r;
  r.data_id = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
              static_cast<uint32_t>(b[3]) << 24;
  // Low byte first: 0x34, 0x12 gives 0x1234. The last register, i = 47, takes bytes 98 and 99,
  // just before the year.
  for (int i = 0; i < 48; ++i) r.regs.push_back(static_cast<uint16_t>(b[4 + 2 * i] | b[5 + 2 * i] << 8));
  r.year = b[100] | b[101] << 8;
  r.month = b[102];
  r.day = b[103];
  r.hour = b[104];
  r.minute = b[105];
  r.second = b[106];
  return r;
}
