#ifndef QOR_CONTROLLER_HISTORYSTORE_H
#define QOR_CONTROLLER_HISTORYSTORE_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/StoreOptions.h"

struct sqlite3;
struct sqlite3_stmt;

// The controller's SQLite file: the record cache (the last published record of each data id)
// and the device history (every saved record, in order).
//
// Calls from any thread only queue their rows and return; one writer thread of the store's
// own commits what is queued once every commit interval, all devices in one transaction, and
// prunes the history to its limits in small steps inside the same transactions. A failed
// commit loses its rows: they are counted per data id (NotStored) and the store says on
// stderr when storing stops and when it resumes. Before each commit the writer checks that
// the path still names the file it has open, and makes a new file when it was deleted.
//
// The file is in WAL mode with synchronous=NORMAL, its WAL checkpointed every few hundred KB
// and cut back to that size: a crash of the program loses what was queued but not yet
// committed (at most one commit interval); a power cut may also lose the commits since the
// last checkpoint; the file stays consistent either way.
//
//   record_cache(data_id INTEGER PRIMARY KEY, record_id, time TEXT, record BLOB, utc_ms)
//   history(id INTEGER PRIMARY KEY, data_id, record_id, time TEXT, record BLOB, utc_ms, source)
//
// time is the controller's local time of the call that queued the row,
// "YYYY-MM-DD HH:MM:SS.mmm"; utc_ms the same moment in milliseconds since 1970 UTC; source
// "poll" or "cache" (NULL where unknown: rows written before the column existed).
class HistoryStore {
 public:
  enum class Source { Unknown, Poll, Cache };

  struct Row {
    uint32_t data_id = 0;
    int record_id = 0;
    std::string time;
    std::string record;  // the bytes as the device handed them
    int64_t utc_ms = 0;  // 0 where the file has none
  };

  HistoryStore() = default;
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens or creates the file (adding the columns an older file lacks) and starts the
  // writer; false with the reason when it cannot be used.
  bool Open(const std::string& path, std::string& error);
  bool Open(const std::string& path, const StoreOptions& options, std::string& error);
  // Commits what is queued and stops the writer; the destructor does it too.
  void Close();

  // True when the row is queued (and the error says nothing); false when it could not be
  // queued: the store is not open, or the queue is full because commits do not keep up.
  // `utc_ms` 0: now.
  bool PutCache(uint32_t data_id, int record_id, const void* data, int len, std::string& error, int64_t utc_ms = 0);
  bool AppendHistory(uint32_t data_id, int record_id, const void* data, int len, std::string& error,
                     Source source = Source::Unknown, int64_t utc_ms = 0);
  // The cached record of a data id, after what was queued before is committed; false when
  // there is none.
  bool Cached(uint32_t data_id, Row& row) const;

  // Waits until every row queued before the call is committed or counted as not stored.
  void Flush() const;
  // History rows of a data id that were lost: a failed commit, or refused by a full queue.
  int NotStored(uint32_t data_id) const;

 private:
  struct Item {
    bool history = false;
    uint32_t data_id = 0;
    int record_id = 0;
    Source source = Source::Unknown;
    int64_t utc_ms = 0;
    std::string record;
  };

  bool OpenFile(std::string& error);
  void CloseFile();
  bool Queue(Item item, std::string& error);
  void Run();
  void WriteGroup(std::vector<Item>& group, bool all_cache);
  bool WriteItems(const std::vector<Item>& group, bool all_cache, std::string& error);
  // Flush, and the record cache rows that wait for their turn written too.
  void FlushWithCache() const;
  bool Prune(int64_t added, std::string& error);
  bool FileStillThere();
  void Lost(const std::vector<Item>& group, const std::string& why);
  void Say(const std::string& text) const;
  bool Exec(const char* sql, std::string& error);

  std::string path_;
  StoreOptions options_;

  // Only the writer thread (and Open/Close, while it does not run) touch these.
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_cache_ = nullptr;
  sqlite3_stmt* append_history_ = nullptr;
  sqlite3_stmt* get_cache_ = nullptr;
  sqlite3_stmt* newest_history_ = nullptr;
  sqlite3_stmt* prune_rows_ = nullptr;
  sqlite3_stmt* prune_age_ = nullptr;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int64_t rows_ = 0;       // history rows in the file
  bool unclosed_ = false;  // the file was left open by a program that did not close it
  std::string stop_reason_;
  std::map<uint32_t, int> lost_while_stopped_;
  std::map<uint32_t, Item> cache_pending_;     // the newest record of each data id not yet written
  std::map<uint32_t, int64_t> cache_written_;  // the time of the record each cache row holds
  mutable std::mutex db_mutex_;                // held around each use of db_

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  mutable std::condition_variable done_;
  std::vector<Item> queue_;
  uint64_t queued_ = 0;   // items ever queued
  uint64_t written_ = 0;  // items ever committed or lost
  mutable uint64_t flush_to_ = 0;
  mutable uint64_t cache_wanted_ = 0;  // FlushWithCache calls
  uint64_t cache_done_ = 0;            // of them, those a commit has served
  bool stopping_ = false;
  bool stopped_ = false;  // the last commit failed and storing has not resumed since
  std::map<uint32_t, int> not_stored_;
  std::thread writer_;
};

#endif
