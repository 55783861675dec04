#ifndef QOR_CONTROLLER_STORE_HISTORYREADER_H
#define QOR_CONTROLLER_STORE_HISTORYREADER_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/Quantities.h"
#include "store/HistoryRows.h"

struct sqlite3;
struct sqlite3_stmt;

// The history file read beside its writer (HistoryStore): a connection of its own, opened
// read-only, so that a chart or an export neither waits for a commit nor holds one up (the
// file is in WAL mode). One thread uses a reader at a time.
//
// A window is found by the rows' order: rows are appended as rounds complete, so their times
// rise with their ids, and a binary search over the ids finds where a time begins. A clock
// that stepped back by less than kSlackMs is taken in its stride; each row is still checked
// against the window itself.
class HistoryReader {
 public:
  static const int64_t kSlackMs = 60000;

  // One device's rows with since_ms <= utc_ms < until_ms.
  struct Window {
    uint32_t data_id = 0;
    int64_t since_ms = 0;
    int64_t until_ms = 0;
  };
  // A window reduced to at most `points` points: each row as it is when there are that few,
  // else one bucket of equal width a point, at the time of its last row, with the minimum,
  // maximum and last value of each quantity in its unit. Where no row came for longer than the
  // gap, a point with NaN for every value breaks the line; a record that is not the meter's
  // gives NaN too.
  struct Series {
    int64_t rows = 0;       // rows in the window
    int64_t bucket_ms = 0;  // 0: each row is its own point
    std::vector<int64_t> t;
    std::vector<std::vector<double> > min, max, last;  // [quantity][point]
  };
  using Row = HistoryRows::Row;

  HistoryReader() = default;
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Opens the file read-only, and again whenever the path names another file than the one
  // open (the store made a new one); false with the reason.
  bool Open(const std::string& path, std::string& error);
  void Close();
  // Each call after this fails with "took longer than MS ms" once it has run for `ms`.
  void SetTimeLimit(int ms) { time_limit_ms_ = ms; }
  // A read in progress stops, failing with "stopped", as soon as `*flag` is true (from any
  // thread); null: never.
  void SetStop(const std::atomic<bool>* flag) { stop_ = flag; }
  // Pages the connection has read from the file since it was opened (its cache's misses).
  int64_t PagesRead() const;

  // `points` >= 1; `gap_ms` > 0.
  bool Reduce(const Window& window, const std::vector<const Quantity*>& quantities, int points, int64_t gap_ms,
              Series& series, std::string& error);
  // At most `limit` rows of the window with ids above `after_id`, in order; fewer than
  // `limit` means the window has no more.
  bool Rows(const Window& window, int64_t after_id, int limit, std::vector<Row>& rows, std::string& error);

 private:
  struct Span {
    int64_t first_id = 0;  // the ids to read: first_id <= id < end_id
    int64_t end_id = 0;
  };
  bool Ready(std::string& error);
  bool Prepare(sqlite3_stmt*& statement, const char* sql, std::string& error);
  bool Find(const Window& window, Span& span, std::string& error);
  // The smallest id whose row (or the first row after it) has a time of `utc_ms` or later;
  // `end` when none has.
  bool FirstAtOrAfter(int64_t utc_ms, int64_t low, int64_t end, int64_t& id, std::string& error);
  bool Failed(int rc, std::string& error);
  static int Progress(void* self);

  std::string path_;
  sqlite3* db_ = nullptr;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  sqlite3_stmt* bounds_ = nullptr;
  sqlite3_stmt* probe_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* rows_ = nullptr;
  int time_limit_ms_ = 10000;
  const std::atomic<bool>* stop_ = nullptr;
  int64_t deadline_ = 0;  // steady clock, ms
};

#endif
