#ifndef QOR_CONTROLLER_HISTORYSTORE_H
#define QOR_CONTROLLER_HISTORYSTORE_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// The controller's SQLite file: the record cache (the last published record of each data id)
// and the device history (every saved record, in order). The file is in WAL mode with
// synchronous=NORMAL: a commit is not synced to the disk, so it survives a crash of the
// program but a power cut may lose the last commits; the file stays consistent either way.
// Write stores the rows of one poll in one transaction; between Begin and Commit the inserts
// are one transaction too; outside them every insert is its own. Every call is safe from any
// thread: the lines' threads write through one connection, one call at a time.
//
//   record_cache(data_id INTEGER PRIMARY KEY, record_id INTEGER, time TEXT, record BLOB)
//   history(id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER, record_id INTEGER,
//           time TEXT, record BLOB)
//
// time is the controller's local time of the insert, "YYYY-MM-DD HH:MM:SS.mmm".
class HistoryStore {
 public:
  struct Row {
    uint32_t data_id = 0;
    int record_id = 0;
    std::string time;
    std::string record;  // the bytes as the device handed them
  };
  // A row a poll produced, for the record cache or for the history (its time is the write's).
  struct Pending {
    bool cache = false;
    Row row;
  };

  HistoryStore() = default;
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens or creates the file; false with the reason when it cannot be used.
  bool Open(const std::string& path, std::string& error);

  // Begin commits a transaction left open first. A Commit that fails rolls the transaction
  // back, so the file holds all of its inserts or none, and the next Begin starts clean.
  bool Begin(std::string& error);
  bool Commit(std::string& error);

  // All of `rows`, in order, in one transaction: the file holds all of them or none.
  bool Write(const std::vector<Pending>& rows, std::string& error);

  bool PutCache(uint32_t data_id, int record_id, const void* data, int len, std::string& error);
  bool AppendHistory(uint32_t data_id, int record_id, const void* data, int len, std::string& error);
  // The cached record of a data id; false when there is none.
  bool Cached(uint32_t data_id, Row& row) const;

 private:
  bool Insert(sqlite3_stmt* statement, uint32_t data_id, int record_id, const void* data, int len,
              std::string& error);
  bool Step(sqlite3_stmt* statement, std::string& error);
  bool BeginLocked(std::string& error);
  bool CommitLocked(std::string& error);

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_cache_ = nullptr;
  sqlite3_stmt* append_history_ = nullptr;
  sqlite3_stmt* get_cache_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* rollback_ = nullptr;
};

#endif
