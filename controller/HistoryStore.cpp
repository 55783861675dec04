/*
 * Keeps the newest record per data_id and a growing history of records in one SQLite database.
 * Open creates the tables and prepares the statements that later calls reuse, so calls made before
 * it report failure. Rows inserted between Begin and Commit share a transaction, Write wraps a
 * batch in its own, and any other insert commits by itself. The connection's autocommit flag is
 * what tells whether a transaction is open, as SQLite can end one on its own.
 */
#include "HistoryStore.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <initializer_list>

#include <sqlite3.h>

namespace {

// The primary key on data_id holds the cache to one row per id, and the index serves one id's
// history in insertion order.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS record_cache ("
    "  data_id INTEGER PRIMARY KEY, record_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS history ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL, record_id INTEGER NOT NULL,"
    "  time TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_data_id ON history (data_id, id);";

std::string LocalTimeText() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  char text[80];  // room for any int the compiler can imagine in each field
  // Microseconds are cut, not rounded, to milliseconds: 45678 gives ".045".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  return text;
}

}  // namespace

HistoryStore::~HistoryStore() {
  // A program that fails in the middle of a poll keeps the rows the poll stored so far.
  std::string ignored;
  if (db_ != nullptr && !sqlite3_get_autocommit(db_)) CommitLocked(ignored);
  // sqlite3_close refuses a connection that still has statements; finalizing a null one does
  // nothing.
  for (sqlite3_stmt* statement : {put_cache_, append_history_, get_cache_, begin_, commit_, rollback_})
    sqlite3_finalize(statement);
  if (db_ != nullptr) sqlite3_close(db_);
}

bool HistoryStore::Open(const std::string& path, std::string& error) {
  // A failed open usually still yields a handle, which holds the message and is left for the
  // destructor to close.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    error = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  // The journal mode is the first statement to read the file, so a file that is no database
  // is refused here, before anything is written to it.
  char* message = nullptr;
  // With WAL, synchronous=NORMAL can lose the last commits on a power cut but does not corrupt the
  // database.
  if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &message) != SQLITE_OK ||
      sqlite3_exec(db_, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, &message) != SQLITE_OK ||
      sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  const struct {
    const char* sql;
    sqlite3_stmt** statement;
  } prepared[] = {
      {"INSERT OR REPLACE INTO record_cache (data_id, record_id, time, record) VALUES (?1, ?2, ?3, ?4)", &put_cache_},
      {"INSERT INTO history (data_id, record_id, time, record) VALUES (?1, ?2, ?3, ?4)", &append_history_},
      {"SELECT data_id, record_id, time, record FROM record_cache WHERE data_id = ?1", &get_cache_},
      {"BEGIN", &begin_},
      {"COMMIT", &commit_},
      {"ROLLBACK", &rollback_},
  };
  // Runs after the schema, because preparing a statement needs its tables to exist.
  for (const auto& p : prepared) {
    if (sqlite3_prepare_v2(db_, p.sql, -1, p.statement, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

bool HistoryStore::Step(sqlite3_stmt* statement, std::string& error) {
  const int rc = sqlite3_step(statement);
  // Reset at once so the statement can run again; the connection keeps the step's error message
  // for the lines below.
  sqlite3_reset(statement);
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// The mutex is released on return, so rows other threads insert before Commit join this
// transaction.
bool HistoryStore::Begin(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return BeginLocked(error);
}

bool HistoryStore::Commit(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CommitLocked(error);
}

bool HistoryStore::BeginLocked(std::string& error) {
  if (begin_ == nullptr) {
    error = "store not open";
    return false;
  }
  // SQLite has no nested BEGIN, so a transaction still open is committed first, and a failure
  // there starts no new one.
  if (!sqlite3_get_autocommit(db_) && !CommitLocked(error)) return false;
  return Step(begin_, error);
}

bool HistoryStore::CommitLocked(std::string& error) {
  if (commit_ == nullptr) {
    error = "store not open";
    return false;
  }
  // An insert that failed may have rolled the transaction back already; the inserts after it
  // were then committed each on its own.
  if (sqlite3_get_autocommit(db_)) return true;
  if (Step(commit_, error)) return true;
  // A COMMIT that fails, on a busy database for example, can leave the transaction open; rolling
  // back drops its rows so that later inserts don't join it.
  if (!sqlite3_get_autocommit(db_)) {
    std::string ignored;
    Step(rollback_, ignored);
  }
  return false;
}

// Stores all rows or none: if the third of five fails, the first two are rolled back. Holding the
// mutex throughout keeps other threads' rows out of the batch.
bool HistoryStore::Write(const std::vector<Pending>& rows, std::string& error) {
  if (rows.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!BeginLocked(error)) return false;
  for (const Pending& p : rows) {
    const Row& r = p.row;
    if (!Insert(p.cache ? put_cache_ : append_history_, r.data_id, r.record_id, r.record.data(),
                static_cast<int>(r.record.size()), error)) {
      if (!sqlite3_get_autocommit(db_)) {
        // The rollback gets its own string so that error keeps the insert's message.
        std::string ignored;
        Step(rollback_, ignored);
      }
      return false;
    }
  }
  return CommitLocked(error);
}

bool HistoryStore::PutCache(uint32_t data_id, int record_id, const void* data, int len, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Insert(put_cache_, data_id, record_id, data, len, error);
}

bool HistoryStore::AppendHistory(uint32_t data_id, int record_id, const void* data, int len, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Insert(append_history_, data_id, record_id, data, len, error);
}

bool HistoryStore::Insert(sqlite3_stmt* statement, uint32_t data_id, int record_id, const void* data, int len,
                          std::string& error) {
  if (statement == nullptr) {
    error = "store not open";
    return false;
  }
  const std::string time = LocalTimeText();
  // Bound as 64 bits, so an id such as 4000000000 stays positive.
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(data_id));
  sqlite3_bind_int(statement, 2, record_id);
  sqlite3_bind_text(statement, 3, time.c_str(), -1, SQLITE_TRANSIENT);
  // A negative length stores an empty blob, while null data binds NULL, which the NOT NULL column
  // refuses.
  sqlite3_bind_blob(statement, 4, data, len < 0 ? 0 : len, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  // A reset keeps the bindings, so they are cleared to release the copies of the text and blob.
  sqlite3_clear_bindings(statement);
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// Returns false, with row untouched, when the store is not open, the id has no row or the read
// fails.
bool HistoryStore::Cached(uint32_t data_id, Row& row) const {
  std::lock_guard<std::mutex> lock(mutex_);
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
    // SQLite returns a null pointer for a blob of length zero, which becomes an empty record.
    row.record = blob != nullptr ? std::string(static_cast<const char*>(blob), static_cast<size_t>(bytes)) : "";
    found = true;
  }
  // Comes after the copies above, because a reset invalidates the column pointers.
  sqlite3_reset(get_cache_);
  return found;
}
