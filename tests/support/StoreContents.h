#ifndef QLT507D_TESTS_INTEGRATION_STORECONTENTS_H
#define QLT507D_TESTS_INTEGRATION_STORECONTENTS_H

#include <cstdint>
#include <string>
#include <vector>

// What a qlt507d-host store file holds, read with plain SQL: the test's own view of the file,
// not the program's.
struct StoreContents {
  struct Row {
    int64_t data_id = 0;
    int64_t record_id = 0;
    std::string time;
    std::vector<uint8_t> record;
    bool has_utc = false;  // utc_ms is not NULL
    int64_t utc_ms = 0;
    bool has_source = false;  // source is not NULL (history only)
    std::string source;
    bool operator==(const Row& o) const {
      return data_id == o.data_id && record_id == o.record_id && time == o.time && record == o.record &&
             has_utc == o.has_utc && utc_ms == o.utc_ms && has_source == o.has_source && source == o.source;
    }
  };

  std::vector<Row> history;  // in insertion order
  std::vector<Row> cache;    // by data id

  // An absent file reads as empty. A file without the utc_ms and source columns reads them as NULL.
  static StoreContents Read(const std::string& path);
  bool operator==(const StoreContents& o) const { return history == o.history && cache == o.cache; }
};

// Runs SQL on a store file as another program would (an older version of the host, a user);
// a statement that fails fails the test.
void RunSql(const std::string& path, const std::string& sql);

// A 107-byte record, as long as the meter's, whose bytes name its row ("row 12"), and a
// record's bytes as read back, to compare with it.
std::string NamedRecord(int n);
inline std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The meter's 107-byte record, decoded byte by byte as it is laid out (little-endian).
struct MeterRecord {
  uint32_t data_id = 0;
  std::vector<uint16_t> regs;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  static MeterRecord Decode(const std::vector<uint8_t>& bytes);
};

#endif
