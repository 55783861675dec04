/*
 * Selects a store file's history rows in id order and hands them out one at a time. Open looks up
 * which columns the file has and builds one query that fits both schemas, Next steps it, and
 * Decode turns the current row into a Row. Decode goes by column position, so the query must keep
 * its order.
 */
#include "store/HistoryRows.h"

#include <sqlite3.h>

#include "base/Clock.h"
#include "store/HistoryFile.h"

namespace {

std::string Text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

HistoryRows::~HistoryRows() { Close(); }

void HistoryRows::Close() {
  sqlite3_finalize(select_);
  select_ = nullptr;
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool HistoryRows::Open(const std::string& path, const Filter& filter, std::string& error) {
  Close();
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    Close();
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  // A missing column is selected as NULL, which keeps the positions Decode relies on.
  const bool has_utc = HistoryFile::HasColumn(db_, "history", "utc_ms");
  const bool has_source = HistoryFile::HasColumn(db_, "history", "source");
  const std::string sql = std::string("SELECT id, data_id, record_id, ") + (has_source ? "source" : "NULL") +
                          ", time, " + (has_utc ? "utc_ms" : "NULL") +
                          ", record FROM history WHERE (?1 IS NULL OR data_id = ?1)"
                          " AND (?2 IS NULL OR " +
                          (has_utc ? "utc_ms >= ?2 OR (utc_ms IS NULL AND time >= ?3)" : "time >= ?3") +
                          ") ORDER BY id";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &select_, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    Close();
    return false;
  }
  // A parameter left unbound is NULL, which switches its condition off.
  if (filter.has_device) sqlite3_bind_int64(select_, 1, static_cast<sqlite3_int64>(filter.data_id));
  if (filter.has_since) {
    // SQLITE_STATIC makes no copy, so the text lives in a member; Open has closed the old
    // statement before it is overwritten.
    since_local_ = Clock::LocalText(filter.since_ms);
    sqlite3_bind_int64(select_, 2, filter.since_ms);
    sqlite3_bind_text(select_, 3, since_local_.c_str(), -1, SQLITE_STATIC);
  }
  return true;
}

// False with an empty error means the end. Stop there: stepping a finished statement again starts
// it over.
bool HistoryRows::Next(Row& row, std::string& error) {
  error.clear();
  if (select_ == nullptr) return false;
  const int rc = sqlite3_step(select_);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
    return false;
  }
  Decode(select_, row);
  return true;
}

void HistoryRows::Decode(sqlite3_stmt* s, Row& row) {
  row.id = sqlite3_column_int64(s, 0);
  // Read as 64 bits, since an id such as 3000000000 does not fit a signed int.
  row.data_id = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
  row.record_id = sqlite3_column_int(s, 2);
  // The type is asked before Text may convert the value.
  row.has_source = sqlite3_column_type(s, 3) != SQLITE_NULL;
  row.source = Text(s, 3);
  row.time = Text(s, 4);
  row.has_utc = sqlite3_column_type(s, 5) != SQLITE_NULL;
  row.utc_ms = sqlite3_column_int64(s, 5);
  const void* blob = sqlite3_column_blob(s, 6);
  row.record.assign(static_cast<const char*>(blob), blob != nullptr ? sqlite3_column_bytes(s, 6) : 0);
}
