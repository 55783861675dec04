/*
 * Reads one device's history rows in a time window, either reduced to chart points or page by
 * page. Both reads set a deadline, let Ready reopen the file if the path now names another, have
 * Find turn the times into a range of ids, and then step a prepared statement over that range. The
 * statements live as long as the connection, so a scope guard resets them after use. SQLite calls
 * Progress while a statement runs; it ends the read once the stop flag is set or the deadline has
 * passed, and Failed words the reason.
 */
#include "store/HistoryReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <sqlite3.h>

namespace {

// Steady, so that setting the system's clock neither cuts a read short nor prolongs it.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resets a statement when the scope ends, however it ends.
class Using {
 public:
  // Made after Ready, which may finalize the statements and prepare new ones. A statement left
  // between rows would keep its read transaction open.
  explicit Using(sqlite3_stmt* s) : s_(s) {}
  ~Using() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Using(const Using&) = delete;
  Using& operator=(const Using&) = delete;

 private:
  sqlite3_stmt* s_;
};

// One point being gathered: a row, or the rows of one bucket.
struct Gather {
  int64_t first_t = 0;
  int64_t last_t = 0;
  int64_t n = 0;
  std::vector<double> min, max, last;

  // NaN stands for no value yet, so a quantity that never gets one comes out as NaN.
  explicit Gather(size_t columns)
      : min(columns, std::numeric_limits<double>::quiet_NaN()),
        max(columns, std::numeric_limits<double>::quiet_NaN()),
        last(columns, std::numeric_limits<double>::quiet_NaN()) {}

  // A NaN leaves the three results alone, but its row still moves last_t: 230, NaN, 228 give a
  // minimum of 228, a maximum of 230 and a last value of 228.
  void Add(int64_t t, const std::vector<double>& values) {
    if (n++ == 0) first_t = t;
    last_t = t;
    for (size_t c = 0; c < values.size(); ++c) {
      const double v = values[c];
      if (std::isnan(v)) continue;
      if (std::isnan(min[c]) || v < min[c]) min[c] = v;
      if (std::isnan(max[c]) || v > max[c]) max[c] = v;
      last[c] = v;
    }
  }
};

void Emit(const std::vector<Gather>& points, HistoryReader::Series& series, int64_t gap_ms) {
  const size_t columns = series.last.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Gather* before = nullptr;
  for (const Gather& p : points) {
    // An empty bucket gives no point and does not by itself break the line.
    if (p.n == 0) continue;
    // Measured from the last row before to the first row after, so the width of a bucket does not
    // count. With a gap of 5000, rows at 10000 and 20000 get a break at 15000.
    if (before != nullptr && p.first_t - before->last_t > gap_ms) {
      series.t.push_back(before->last_t + (p.first_t - before->last_t) / 2);
      for (size_t c = 0; c < columns; ++c) {
        series.min[c].push_back(nan);
        series.max[c].push_back(nan);
        series.last[c].push_back(nan);
      }
    }
    series.t.push_back(p.last_t);
    for (size_t c = 0; c < columns; ++c) {
      series.min[c].push_back(p.min[c]);
      series.max[c].push_back(p.max[c]);
      series.last[c].push_back(p.last[c]);
    }
    before = &p;
  }
}

}  // namespace

const int64_t HistoryReader::kSlackMs;

HistoryReader::~HistoryReader() { Close(); }

void HistoryReader::Close() {
  // sqlite3_close refuses a connection that still has statements, so they are finalized first.
  for (sqlite3_stmt** s : {&bounds_, &probe_, &scan_, &rows_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool HistoryReader::Open(const std::string& path, std::string& error) {
  Close();
  path_ = path;
  return Ready(error);
}

bool HistoryReader::Ready(std::string& error) {
  // The file's identity is taken before it is opened: if the path gets another file in between,
  // the next call sees a different inode and opens again.
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    Close();
    error = "the store " + path_ + " is not there";
    return false;
  }
  if (db_ != nullptr && st.st_dev == device_ && st.st_ino == inode_) return true;
  Close();
  // Read-only, and never made: a store that is not there yet has no history to show.
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still leave a handle: its message is copied first, then Close releases it.
    error = "the store " + path_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    Close();
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  sqlite3_busy_timeout(db_, 1000);
  // Called about every 1000 instructions of SQLite's virtual machine, so a stop is noticed even
  // within one long step.
  sqlite3_progress_handler(db_, 1000, &HistoryReader::Progress, this);
  // Each in a query of its own: min() and max() together would read the whole table.
  return Prepare(bounds_, "SELECT (SELECT min(id) FROM history), (SELECT max(id) FROM history)", error) &&
         Prepare(probe_, "SELECT id, utc_ms FROM history WHERE id >= ?1 ORDER BY id LIMIT 1", error) &&
         Prepare(scan_,
                 "SELECT utc_ms, record FROM history WHERE id >= ?1 AND id < ?2 AND data_id = ?3"
                 " AND utc_ms >= ?4 AND utc_ms < ?5 ORDER BY id",
                 error) &&
         Prepare(rows_,
                 "SELECT id, data_id, record_id, source, time, utc_ms, record FROM history"
                 " WHERE id >= ?1 AND id < ?2 AND data_id = ?3 AND utc_ms >= ?4 AND utc_ms < ?5"
                 " ORDER BY id LIMIT ?6",
                 error);
}

bool HistoryReader::Prepare(sqlite3_stmt*& statement, const char* sql, std::string& error) {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) == SQLITE_OK) return true;
  error = "the store " + path_ + ": " + sqlite3_errmsg(db_);
  // Without the Close, the next Ready would find the connection open and return true with
  // statements missing.
  Close();
  return false;
}

int64_t HistoryReader::PagesRead() const {
  int current = 0;
  int highest = 0;
  if (db_ == nullptr || sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0) != SQLITE_OK)
    return 0;
  return current;
}

int HistoryReader::Progress(void* self) {
  const HistoryReader* reader = static_cast<const HistoryReader*>(self);
  // A nonzero result makes the running step fail with SQLITE_INTERRUPT.
  if (reader->stop_ != nullptr && *reader->stop_) return 1;
  return reader->deadline_ != 0 && SteadyMs() > reader->deadline_ ? 1 : 0;
}

bool HistoryReader::Failed(int rc, std::string& error) {
  // The flag is looked at first, so a stopped read says so even when its time has run out as well.
  if (rc == SQLITE_INTERRUPT && stop_ != nullptr && *stop_) {
    error = "stopped";
  } else if (rc == SQLITE_INTERRUPT) {
    error = "reading the history took longer than " + std::to_string(time_limit_ms_) + " ms";
  } else {
    error = "the store " + path_ + ": " + sqlite3_errmsg(db_);
  }
  return false;
}

bool HistoryReader::FirstAtOrAfter(int64_t utc_ms, int64_t low, int64_t end, int64_t& id, std::string& error) {
  Using using_probe(probe_);
  // The least position whose next row is at utc_ms or later; a row without a time is one of
  // a file older than the column, and so comes before every time.
  int64_t lo = low;
  int64_t hi = end;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    // The probe still stands on the row of the round before, and a statement must be reset before
    // it is bound again.
    sqlite3_reset(probe_);
    sqlite3_bind_int64(probe_, 1, mid);
    const int rc = sqlite3_step(probe_);
    if (rc == SQLITE_DONE) {
      hi = mid;
      continue;
    }
    if (rc != SQLITE_ROW) return Failed(rc, error);
    const int64_t row = sqlite3_column_int64(probe_, 0);
    const bool later = sqlite3_column_type(probe_, 1) != SQLITE_NULL && sqlite3_column_int64(probe_, 1) >= utc_ms;
    if (later) {
      hi = mid;
    } else {
      // Continues after the row found, not after mid, which skips ids that have no row: if mid is
      // 4 and the next row is 7, the search goes on from 8.
      lo = row + 1;
    }
  }
  id = lo;
  return true;
}

bool HistoryReader::Find(const Window& window, Span& span, std::string& error) {
  // Not reset until Find returns, so its read transaction stays open and the probes see the same
  // rows as the bounds.
  Using using_bounds(bounds_);
  const int rc = sqlite3_step(bounds_);
  if (rc != SQLITE_ROW) return Failed(rc, error);
  if (sqlite3_column_type(bounds_, 0) == SQLITE_NULL) {
    // The empty span 0 to 0 matches no id, so an empty history reads as no rows, not as a failure.
    span = Span();
    return true;
  }
  const int64_t first = sqlite3_column_int64(bounds_, 0);
  const int64_t end = sqlite3_column_int64(bounds_, 1) + 1;
  // The slack widens both ends: a window from 100000 to 200000 is searched as 40000 to 260000. The
  // statements' own utc_ms conditions drop the extra rows.
  return FirstAtOrAfter(window.since_ms - kSlackMs, first, end, span.first_id, error) &&
         FirstAtOrAfter(window.until_ms + kSlackMs, span.first_id, end, span.end_id, error);
}

bool HistoryReader::Reduce(const Window& window, const std::vector<const Quantity*>& quantities, int points,
                           int64_t gap_ms, Series& series, std::string& error) {
  const size_t columns = quantities.size();
  series = Series();
  series.min.resize(columns);
  series.max.resize(columns);
  series.last.resize(columns);
  if (points < 1 || gap_ms <= 0 || window.until_ms <= window.since_ms) {
    error = "the window or the points cannot be read";
    return false;
  }
  // One limit for the whole call: opening, searching and scanning share it.
  deadline_ = SteadyMs() + time_limit_ms_;
  Span span;
  if (!Ready(error) || !Find(window, span, error)) return false;

  // Gathered both ways at once: the rows as they are while they fit, and the buckets.
  const int64_t width = (window.until_ms - window.since_ms + points - 1) / points;
  std::vector<Gather> rows;
  std::vector<Gather> buckets(static_cast<size_t>(points), Gather(columns));
  std::vector<double> values(columns);
  uint16_t words[48];
  std::string record;  // one buffer for every row's record
  Using using_scan(scan_);
  sqlite3_bind_int64(scan_, 1, span.first_id);
  sqlite3_bind_int64(scan_, 2, span.end_id);
  sqlite3_bind_int64(scan_, 3, window.data_id);
  sqlite3_bind_int64(scan_, 4, window.since_ms);
  sqlite3_bind_int64(scan_, 5, window.until_ms);
  for (;;) {
    const int rc = sqlite3_step(scan_);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Failed(rc, error);
    const int64_t t = sqlite3_column_int64(scan_, 0);
    const void* blob = sqlite3_column_blob(scan_, 1);
    record.assign(static_cast<const char*>(blob), blob != nullptr ? sqlite3_column_bytes(scan_, 1) : 0);
    // A record that Words rejects gives NaN in each column, yet it counts as a row and its time
    // still closes a gap.
    const bool meter = Quantities::Words(record, words);
    // Unrounded: the minimum and maximum of a bucket are taken from the exact values.
    for (size_t c = 0; c < columns; ++c)
      values[c] = meter ? words[quantities[c]->word] * quantities[c]->factor : std::numeric_limits<double>::quiet_NaN();
    ++series.rows;
    if (series.rows <= points) {
      rows.emplace_back(columns);
      rows.back().Add(t, values);
    } else if (!rows.empty()) {
      // One row too many for single points: from here only the buckets matter, and the memory is
      // given back.
      rows.clear();
      rows.shrink_to_fit();
    }
    // The scan's conditions keep t within the window, so the index stays below the number of
    // points.
    buckets[static_cast<size_t>((t - window.since_ms) / width)].Add(t, values);
  }
  // Zero lifts the limit for work outside a read.
  deadline_ = 0;
  if (series.rows <= points) {
    // In time order, which a clock that stepped back may have left out of id order.
    std::stable_sort(rows.begin(), rows.end(), [](const Gather& a, const Gather& b) { return a.last_t < b.last_t; });
    Emit(rows, series, gap_ms);
  } else {
    series.bucket_ms = width;
    Emit(buckets, series, gap_ms);
  }
  return true;
}

bool HistoryReader::Rows(const Window& window, int64_t after_id, int limit, std::vector<Row>& rows,
                         std::string& error) {
  rows.clear();
  deadline_ = SteadyMs() + time_limit_ms_;
  Span span;
  if (!Ready(error) || !Find(window, span, error)) return false;
  Using using_rows(rows_);
  // One lower bound on the ids: given two, SQLite searches by one and filters by the other.
  sqlite3_bind_int64(rows_, 1, std::max(after_id + 1, span.first_id));
  sqlite3_bind_int64(rows_, 2, span.end_id);
  sqlite3_bind_int64(rows_, 3, window.data_id);
  sqlite3_bind_int64(rows_, 4, window.since_ms);
  sqlite3_bind_int64(rows_, 5, window.until_ms);
  sqlite3_bind_int(rows_, 6, limit);
  for (;;) {
    const int rc = sqlite3_step(rows_);
    if (rc == SQLITE_DONE) break;
    // The rows read before a failure stay in the vector; only a true result means the page is
    // complete.
    if (rc != SQLITE_ROW) return Failed(rc, error);
    Row row;
    HistoryRows::Decode(rows_, row);
    rows.push_back(std::move(row));
  }
  deadline_ = 0;
  return true;
}
