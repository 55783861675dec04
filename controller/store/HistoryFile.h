#ifndef QOR_CONTROLLER_STORE_HISTORYFILE_H
#define QOR_CONTROLLER_STORE_HISTORYFILE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/StoreOptions.h"

struct sqlite3;
struct sqlite3_stmt;

// The store's SQLite file: its schema (and the columns an older file gains), its statements,
// the queued rows written in one transaction with the history pruned to its limits, and the
// cached record read back. One thread at a time uses it: the store holds its lock around
// each call.
//
// The file is in WAL mode with synchronous=NORMAL, its WAL checkpointed every few hundred KB
// and cut back to that size: a power cut may lose the commits since the last checkpoint; the
// file stays consistent either way.
//
//   record_cache(data_id INTEGER PRIMARY KEY, record_id, time TEXT, record BLOB, utc_ms)
//   history(id INTEGER PRIMARY KEY, data_id, record_id, time TEXT, record BLOB, utc_ms, source)
//
// time is the controller's local time of the call that queued the row,
// "YYYY-MM-DD HH:MM:SS.mmm"; utc_ms the same moment in milliseconds since 1970 UTC; source
// "poll" or "cache" (NULL where unknown: rows written before the column existed).
class HistoryFile {
 public:
  enum class Source { Unknown, Poll, Cache };

  // A record as the file holds it.
  struct Row {
    uint32_t data_id = 0;
    int record_id = 0;
    std::string time;
    std::string record;  // the bytes as the device handed them
    int64_t utc_ms = 0;  // 0 where the file has none
  };

  // A row queued for the file: a history row, or a device's record for the record cache.
  struct Item {
    bool history = false;
    uint32_t data_id = 0;
    int record_id = 0;
    Source source = Source::Unknown;
    int64_t utc_ms = 0;
    std::string record;
  };

  HistoryFile() = default;
  ~HistoryFile() { Close(false); }
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Opens or creates the file, adding the columns an older file lacks; false with the reason
  // when it cannot be used (call Close then).
  bool Open(const std::string& path, const StoreOptions& options, std::string& error);
  // With `clean`, the file is marked as closed by its program first (after the last commit:
  // the cache rows are current).
  void Close(bool clean);
  bool IsOpen() const { return db_ != nullptr; }
  // Whether the path still names the file that is open.
  bool StillThere() const;

  // The group in one transaction, with the cache rows that are due (all of them with
  // `all_cache`) and a step of pruning; false with the reason, and nothing of it written.
  // `committed` says whether there was anything to write: a record whose cache row is not
  // due yet, alone, is none.
  bool Write(const std::vector<Item>& group, bool all_cache, bool& committed, std::string& error);
  // The cached record of a data id (after a crash, the device's newest history row when it is
  // newer); false when there is none.
  bool Cached(uint32_t data_id, Row& row) const;

  // Whether a table of the file has a column: a file of the older schema lacks some.
  static bool HasColumn(sqlite3* db, const char* table, const char* column);

 private:
  bool WriteItems(const std::vector<Item>& group, const std::vector<uint32_t>& cache, std::string& error);
  // Binds the columns a history row and a cache row share (?1 to ?5), runs the statement and
  // makes it ready for the next row.
  bool Insert(sqlite3_stmt* statement, const Item& item, std::string& error);
  bool Prune(int64_t added, std::string& error);
  bool Exec(const char* sql, std::string& error);

  std::string path_;
  StoreOptions options_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_cache_ = nullptr;
  sqlite3_stmt* append_history_ = nullptr;
  sqlite3_stmt* get_cache_ = nullptr;
  sqlite3_stmt* newest_history_ = nullptr;
  sqlite3_stmt* prune_rows_ = nullptr;
  sqlite3_stmt* prune_age_ = nullptr;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int64_t rows_ = 0;                           // history rows in the file
  bool unclosed_ = false;                      // the file was left open by a program that did not close it
  std::map<uint32_t, Item> cache_pending_;     // the newest record of each data id not yet written
  std::map<uint32_t, int64_t> cache_written_;  // the time of the record each cache row holds
};

#endif
