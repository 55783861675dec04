#ifndef QOR_CONTROLLER_STORE_HISTORYROWS_H
#define QOR_CONTROLLER_STORE_HISTORYROWS_H

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A store file's history rows in their order, read on a read-only connection of their own (the
// `history` command's export). A file of the older schema has no source and no UTC column: its
// rows read as both unknown.
class HistoryRows {
 public:
  struct Row {
    int64_t id = 0;
    uint32_t data_id = 0;
    int record_id = 0;
    bool has_source = false;
    std::string source;
    std::string time;  // the controller's local time text
    bool has_utc = false;
    int64_t utc_ms = 0;
    std::string record;
  };
  // Which rows: one device's, and those of a moment and later (a row without UTC compares by
  // its local time text).
  struct Filter {
    bool has_device = false;
    uint32_t data_id = 0;
    bool has_since = false;
    int64_t since_ms = 0;
  };

  HistoryRows() = default;
  ~HistoryRows();
  HistoryRows(const HistoryRows&) = delete;
  HistoryRows& operator=(const HistoryRows&) = delete;

  // Opens the file and selects its rows; false with the reason.
  bool Open(const std::string& path, const Filter& filter, std::string& error);
  // The next row; false after the last one, or with the reason when the file cannot be read.
  bool Next(Row& row, std::string& error);

  // The row a statement stands on whose columns are id, data_id, record_id, source, time,
  // utc_ms and record, in that order (this reader's and HistoryReader's).
  static void Decode(sqlite3_stmt* statement, Row& row);

 private:
  void Close();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  std::string since_local_;  // bound to the statement, which reads it as the rows are stepped
};

#endif
