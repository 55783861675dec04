#include "store/HistoryFile.h"

#include <sys/stat.h>

#include <initializer_list>
#include <utility>

#include <sqlite3.h>

#include "base/Clock.h"

namespace {

// New files only: an existing file keeps its own page size and its AUTOINCREMENT, which
// costs a page of sqlite_sequence in every commit.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS record_cache ("
    "  data_id INTEGER PRIMARY KEY, record_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL,"
    "  utc_ms INTEGER);"
    "CREATE TABLE IF NOT EXISTS history ("
    "  id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, record_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL, record BLOB NOT NULL, utc_ms INTEGER, source TEXT);"
    // One row: 1 while a program has the file open, 0 once it closed it cleanly.
    "CREATE TABLE IF NOT EXISTS store_open (open INTEGER NOT NULL);";

// Small pages for a new file: a commit appends the pages it changed to the WAL, and a group of
// a few rows changes a few small pages where it would change as many 4 KB ones.
const int kPageSize = 512;

// The WAL is checkpointed once it holds this many bytes of pages (whatever the file's page
// size) and cut back to kWalLimit bytes after it: bounded on a small file system, and hot
// pages (the last leaf of the history, its interior pages) reach the database file once per
// checkpoint, not once per commit.
const int kWalBytes = 512 * 1024;
const int kWalLimit = 1024 * 1024;

// A device's record cache row is written again once it is this old, and whenever the store
// is flushed for reading or closed; in between, after a crash, the newest history row of the
// device stands in for it (see Cached).
const int64_t kCacheRefreshMs = 60000;

const char* SourceText(HistoryFile::Source source) {
  switch (source) {
    case HistoryFile::Source::Poll:
      return "poll";
    case HistoryFile::Source::Cache:
      return "cache";
    default:
      return nullptr;
  }
}

}  // namespace

bool HistoryFile::HasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* info = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &info, nullptr) != SQLITE_OK) return false;
  bool found = false;
  while (!found && sqlite3_step(info) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(info, 1);
    found = name != nullptr && std::string(reinterpret_cast<const char*>(name)) == column;
  }
  sqlite3_finalize(info);
  return found;
}

bool HistoryFile::Exec(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

bool HistoryFile::Open(const std::string& path, const StoreOptions& options, std::string& error) {
  path_ = path;
  options_ = options;
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  // The journal mode is the first statement to read the file, so a file that is no database
  // is refused here, before anything is written to it. A WAL left large by a full disk is
  // given back at once.
  const std::string page_size = "PRAGMA page_size=" + std::to_string(kPageSize) + ";";
  if (!Exec(page_size.c_str(), error) || !Exec("PRAGMA journal_mode=WAL;", error) ||
      !Exec("PRAGMA synchronous=NORMAL;", error))
    return false;
  int file_page_size = kPageSize;  // an existing file keeps its own
  sqlite3_stmt* size = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &size, nullptr) == SQLITE_OK && sqlite3_step(size) == SQLITE_ROW)
    file_page_size = sqlite3_column_int(size, 0);
  sqlite3_finalize(size);
  const std::string limits =
      "PRAGMA wal_autocheckpoint=" + std::to_string(kWalBytes / (file_page_size > 0 ? file_page_size : kPageSize)) +
      "; PRAGMA journal_size_limit=" + std::to_string(kWalLimit) + ";";
  if (!Exec(limits.c_str(), error)) return false;
  std::string ignored;
  Exec("PRAGMA wal_checkpoint(TRUNCATE);", ignored);

  // An older file gains the columns it lacks; its rows keep NULL there. The index by data id
  // went: it cost a page in every commit and nothing reads by it.
  if (!Exec("BEGIN", error)) return false;
  bool ok = Exec(kSchema, error);
  for (const auto& column : {std::make_pair("history", "utc_ms INTEGER"), std::make_pair("history", "source TEXT"),
                             std::make_pair("record_cache", "utc_ms INTEGER")}) {
    if (!ok) break;
    const std::string definition = column.second;
    const std::string name = definition.substr(0, definition.find(' '));
    if (HasColumn(db_, column.first, name.c_str())) continue;
    const std::string alter = std::string("ALTER TABLE ") + column.first + " ADD COLUMN " + definition;
    ok = Exec(alter.c_str(), error);
  }
  ok = ok && Exec("DROP INDEX IF EXISTS history_by_data_id", error);
  if (ok) {
    sqlite3_stmt* state = nullptr;
    unclosed_ = false;
    if (sqlite3_prepare_v2(db_, "SELECT open FROM store_open", -1, &state, nullptr) == SQLITE_OK &&
        sqlite3_step(state) == SQLITE_ROW)
      unclosed_ = sqlite3_column_int(state, 0) != 0;
    sqlite3_finalize(state);
    ok = Exec("DELETE FROM store_open; INSERT INTO store_open VALUES (1);", error) && Exec("COMMIT", error);
  }
  if (!ok) {
    Exec("ROLLBACK", ignored);
    return false;
  }

  const struct {
    const char* sql;
    sqlite3_stmt** statement;
  } prepared[] = {
      {"INSERT OR REPLACE INTO record_cache (data_id, record_id, time, record, utc_ms) VALUES (?1, ?2, ?3, ?4, ?5)",
       &put_cache_},
      {"INSERT INTO history (data_id, record_id, time, record, utc_ms, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
       &append_history_},
      {"SELECT data_id, record_id, time, record, utc_ms FROM record_cache WHERE data_id = ?1", &get_cache_},
      {"SELECT data_id, record_id, time, record, utc_ms FROM history ORDER BY id DESC", &newest_history_},
      {"DELETE FROM history WHERE id IN (SELECT id FROM history ORDER BY id LIMIT ?1)", &prune_rows_},
      // The oldest rows only, so that a step reads no more than it may delete. Rows without
      // utc_ms compare by their local time text. The newest row stays, however old: a new file's
      // ids come from the largest one, and they never repeat as long as one row is left.
      {"DELETE FROM history WHERE id IN (SELECT id FROM history ORDER BY id LIMIT ?1)"
       " AND CASE WHEN utc_ms IS NOT NULL THEN utc_ms < ?2 ELSE time < ?3 END"
       " AND id < (SELECT max(id) FROM history)",
       &prune_age_},
  };
  for (const auto& p : prepared) {
    if (sqlite3_prepare_v2(db_, p.sql, -1, p.statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
  }
  cache_written_.clear();
  rows_ = 0;
  if (options_.max_rows > 0) {
    sqlite3_stmt* count = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM history", -1, &count, nullptr) == SQLITE_OK &&
        sqlite3_step(count) == SQLITE_ROW)
      rows_ = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
  }
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    error = "the file is gone right after it was opened";
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return true;
}

void HistoryFile::Close(bool clean) {
  std::string ignored;
  if (clean && db_ != nullptr && sqlite3_get_autocommit(db_)) Exec("UPDATE store_open SET open = 0", ignored);
  for (sqlite3_stmt** statement :
       {&put_cache_, &append_history_, &get_cache_, &newest_history_, &prune_rows_, &prune_age_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool HistoryFile::StillThere() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool HistoryFile::Write(const std::vector<Item>& group, bool all_cache, bool& committed, std::string& error) {
  committed = false;
  // Only the newest record of each data id reaches the cache, and only once its row is due.
  bool history = false;
  for (const Item& item : group) {
    history = history || item.history;
    if (!item.history) cache_pending_[item.data_id] = item;
  }
  std::vector<uint32_t> cache;
  for (const auto& pending : cache_pending_) {
    auto written = cache_written_.find(pending.first);
    if (all_cache || written == cache_written_.end() || pending.second.utc_ms - written->second >= kCacheRefreshMs ||
        pending.second.utc_ms < written->second)
      cache.push_back(pending.first);
  }
  // With no row to write, only the age limit (and a file over its row limit) has work to do.
  const bool prune_due = options_.keep_days > 0 || (options_.max_rows > 0 && rows_ > options_.max_rows);
  if (!history && cache.empty() && !prune_due) return true;
  if (WriteItems(group, cache, error)) {
    committed = true;
    return true;
  }
  std::string ignored;
  if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK", ignored);
  // Whatever the WAL took beyond its limit goes back to the file system, if it can.
  Exec("PRAGMA wal_checkpoint(TRUNCATE);", ignored);
  return false;
}

bool HistoryFile::Insert(sqlite3_stmt* s, const Item& item, std::string& error) {
  const std::string time = Clock::LocalText(item.utc_ms);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(item.data_id));
  sqlite3_bind_int(s, 2, item.record_id);
  sqlite3_bind_text(s, 3, time.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(s, 4, item.record.data(), static_cast<int>(item.record.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 5, item.utc_ms);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc == SQLITE_DONE) return true;
  error = sqlite3_errmsg(db_);
  return false;
}

bool HistoryFile::WriteItems(const std::vector<Item>& group, const std::vector<uint32_t>& cache, std::string& error) {
  if (!Exec("BEGIN", error)) return false;
  int64_t added = 0;
  for (const Item& item : group) {
    if (!item.history) continue;
    const char* source = SourceText(item.source);
    if (source != nullptr) {
      sqlite3_bind_text(append_history_, 6, source, -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(append_history_, 6);
    }
    if (!Insert(append_history_, item, error)) return false;
    ++added;
  }
  for (uint32_t data_id : cache)
    if (!Insert(put_cache_, cache_pending_[data_id], error)) return false;
  const int64_t rows_before = rows_;
  rows_ += added;
  if (!Prune(added, error) || !Exec("COMMIT", error)) {
    rows_ = rows_before;
    return false;
  }
  for (uint32_t data_id : cache) {
    cache_written_[data_id] = cache_pending_[data_id].utc_ms;
    cache_pending_.erase(data_id);
  }
  return true;
}

bool HistoryFile::Prune(int64_t added, std::string& error) {
  const int64_t step = options_.prune_step + added;
  if (options_.max_rows > 0 && rows_ > options_.max_rows) {
    const int64_t excess = rows_ - options_.max_rows;
    sqlite3_bind_int64(prune_rows_, 1, excess < step ? excess : step);
    const int rc = sqlite3_step(prune_rows_);
    sqlite3_reset(prune_rows_);
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    rows_ -= sqlite3_changes(db_);
  }
  if (options_.keep_days > 0) {
    const int64_t cutoff = Clock::NowUtcMs() - static_cast<int64_t>(options_.keep_days * 86400000.0);
    const std::string cutoff_text = Clock::LocalText(cutoff);
    sqlite3_bind_int64(prune_age_, 1, step);
    sqlite3_bind_int64(prune_age_, 2, cutoff);
    sqlite3_bind_text(prune_age_, 3, cutoff_text.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(prune_age_);
    sqlite3_reset(prune_age_);
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    rows_ -= sqlite3_changes(db_);
  }
  return true;
}

bool HistoryFile::Cached(uint32_t data_id, Row& row) const {
  if (get_cache_ == nullptr) return false;
  sqlite3_bind_int64(get_cache_, 1, static_cast<sqlite3_int64>(data_id));
  bool found = false;
  if (sqlite3_step(get_cache_) == SQLITE_ROW) {
    row.data_id = static_cast<uint32_t>(sqlite3_column_int64(get_cache_, 0));
    row.record_id = sqlite3_column_int(get_cache_, 1);
    const unsigned char* time = sqlite3_column_text(get_cache_, 2);
    row.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
    const void* blob = sqlite3_column_blob(get_cache_, 3);
    const int bytes = sqlite3_column_bytes(get_cache_, 3);
    row.record = blob != nullptr ? std::string(static_cast<const char*>(blob), static_cast<size_t>(bytes)) : "";
    row.utc_ms = sqlite3_column_int64(get_cache_, 4);
    found = true;
  }
  sqlite3_reset(get_cache_);
  if (!found || row.utc_ms == 0 || !unclosed_) return found;
  // A program that ended without closing the store (a crash, a power cut) may have stored
  // rounds after the cache row was last written: the newest of them is the device's last
  // record. Rows are in time order, so the search ends at the first row older than the cache.
  while (sqlite3_step(newest_history_) == SQLITE_ROW) {
    if (sqlite3_column_type(newest_history_, 4) == SQLITE_NULL || sqlite3_column_int64(newest_history_, 4) < row.utc_ms)
      break;
    if (static_cast<uint32_t>(sqlite3_column_int64(newest_history_, 0)) != data_id) continue;
    row.record_id = sqlite3_column_int(newest_history_, 1);
    const unsigned char* time = sqlite3_column_text(newest_history_, 2);
    row.time = time != nullptr ? reinterpret_cast<const char*>(time) : "";
    const void* blob = sqlite3_column_blob(newest_history_, 3);
    const int bytes = sqlite3_column_bytes(newest_history_, 3);
    row.record = blob != nullptr ? std::string(static_cast<const char*>(blob), static_cast<size_t>(bytes)) : "";
    row.utc_ms = sqlite3_column_int64(newest_history_, 4);
    break;
  }
  sqlite3_reset(newest_history_);
  return found;
}
