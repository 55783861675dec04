#ifndef QOR_CONTROLLER_HISTORYSTORE_H
#define QOR_CONTROLLER_HISTORYSTORE_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/HistoryFile.h"
#include "store/StoreOptions.h"

// The controller's history store: the record cache (the last published record of each data
// id) and the device history (every saved record, in order), in one SQLite file (HistoryFile).
//
// Calls from any thread only queue their rows and return; one writer thread of the store's
// own commits what is queued once every commit interval, all devices in one transaction, and
// prunes the history to its limits in small steps inside the same transactions. A failed
// commit loses its rows: they are counted per data id (NotStored) and the store says on
// stderr when storing stops and when it resumes. Before each commit the writer checks that
// the path still names the file it has open, and makes a new file when it was deleted. A
// crash of the program loses what was queued but not yet committed (at most one commit
// interval).
class HistoryStore {
 public:
  using Source = HistoryFile::Source;
  using Row = HistoryFile::Row;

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
  using Item = HistoryFile::Item;

  bool Queue(Item item, std::string& error);
  void Run();
  void WriteGroup(std::vector<Item>& group, bool all_cache);
  // Flush, and the record cache rows that wait for their turn written too.
  void FlushWithCache() const;
  void Lost(const std::vector<Item>& group, const std::string& why);
  void Say(const std::string& text) const;

  std::string path_;
  StoreOptions options_;

  // Only the writer thread (and Open/Close, while it does not run) write to the file; a
  // reader of the cache reads it between the writer's commits.
  HistoryFile file_;
  mutable std::mutex db_mutex_;  // held around each use of file_
  std::string stop_reason_;
  std::map<uint32_t, int> lost_while_stopped_;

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
