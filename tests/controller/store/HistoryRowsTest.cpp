// The history rows as the `history` command reads them, from files of both schemas.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "StoreContents.h"
#include "TempDir.h"

#include "base/Clock.h"
#include "store/HistoryRows.h"

namespace {

// Each test writes a store file with plain SQL through RunSql, so that it can have either schema
// and exact times, then reads it back through HistoryRows. Rows come out one by one: Open takes
// the path and a filter, and Next fills a Row until it returns false. Records does this for a
// filter and gives only the record texts, which is enough to see which rows were selected and in
// what order. The times lie at and just before one fixed instant, so the edge of the filter is
// tested.
class HistoryRowsTest : public testing::Test {
 protected:
  void Sql(const std::string& sql) { RunSql(path_, sql); }

  // The records of the rows the filter selects, in order.
  std::vector<std::string> Records(const HistoryRows::Filter& filter) {
    // The rows end when Next returns false with the error still empty. Checking the error after
    // the loop keeps a failed read from passing as a short list.
    HistoryRows rows;
    std::string error;
    EXPECT_TRUE(rows.Open(path_, filter, error)) << error;
    std::vector<std::string> records;
    HistoryRows::Row row;
    while (rows.Next(row, error)) records.push_back(row.record);
    EXPECT_EQ("", error);
    return records;
  }

  // The quotes make the text an SQL literal, ready to be joined into an INSERT.
  static std::string Local(int64_t utc_ms) { return "'" + Clock::LocalText(utc_ms) + "'"; }

  // Declared before path_, which is made from it: members are initialized in the order of their
  // declaration.
  TempDir temp_{"qlt507d-history-rows"};
  const std::string path_ = temp_.Path("store.db");
};

const int64_t kT = 1797619995626;  // 2026-12-18T18:53:15.626Z

// Rows stored before the UTC column came compare by their local time text.
TEST_F(HistoryRowsTest, SinceTakesRowsByUtcAndRowsWithoutItByTheirLocalText) {
  // Rows 1 and 2 have a NULL utc_ms and only local text, two seconds before kT and at kT. Rows 3
  // and 4 have UTC too, one millisecond before kT and at it.
  Sql("CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, record_id INTEGER NOT NULL,"
      " time TEXT NOT NULL, record BLOB NOT NULL, utc_ms INTEGER, source TEXT);"
      "INSERT INTO history VALUES (1, 12, 5156, " +
      Local(kT - 2000) + ", 'old, no utc', NULL, NULL);" + "INSERT INTO history VALUES (2, 12, 5156, " + Local(kT) +
      ", 'no utc', NULL, NULL);" + "INSERT INTO history VALUES (3, 13, 5156, " + Local(kT - 1) + ", 'before', " +
      std::to_string(kT - 1) + ", 'poll');" + "INSERT INTO history VALUES (4, 12, 5156, " + Local(kT) + ", 'at', " +
      std::to_string(kT) + ", 'cache');");
  HistoryRows::Filter all;
  EXPECT_EQ((std::vector<std::string>{"old, no utc", "no utc", "before", "at"}), Records(all));
  // The limit itself is included: row 4 at kT is taken and row 3 at kT - 1 is not. Row 2 is taken
  // because its text equals the local text of kT, and row 1 falls two seconds short.
  HistoryRows::Filter since;
  since.has_since = true;
  since.since_ms = kT;
  EXPECT_EQ((std::vector<std::string>{"no utc", "at"}), Records(since));
  HistoryRows::Filter device;
  device.has_device = true;
  device.data_id = 13;
  EXPECT_EQ((std::vector<std::string>{"before"}), Records(device));

  HistoryRows rows;
  std::string error;
  ASSERT_TRUE(rows.Open(path_, all, error)) << error;
  HistoryRows::Row row;
  ASSERT_TRUE(rows.Next(row, error));
  EXPECT_FALSE(row.has_utc);
  EXPECT_FALSE(row.has_source);
  // Row 1 is read already, so three more calls end at row 4. The same Row is filled again, so its
  // flags must change from false to true.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rows.Next(row, error));
  EXPECT_EQ(4, row.id);
  EXPECT_EQ(12u, row.data_id);
  EXPECT_EQ(5156, row.record_id);
  EXPECT_TRUE(row.has_utc);
  EXPECT_EQ(kT, row.utc_ms);
  EXPECT_TRUE(row.has_source);
  EXPECT_EQ("cache", row.source);
  EXPECT_EQ(Clock::LocalText(kT), row.time);
  EXPECT_FALSE(rows.Next(row, error));
  EXPECT_EQ("", error);
}

TEST_F(HistoryRowsTest, AFileOfTheOlderSchemaHasNeitherSourceNorUtc) {
  Sql("CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
      " record_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
      "INSERT INTO history (data_id, record_id, time, record) VALUES (12, 5156, " +
      Local(kT - 1) + ", 'before');" + "INSERT INTO history (data_id, record_id, time, record) VALUES (12, 5156, " +
      Local(kT) + ", 'at');");
  HistoryRows::Filter since;
  since.has_since = true;
  since.since_ms = kT;
  // There is no utc_ms column to ask for here, so the text alone decides: the two times differ
  // only in their last digit, 625 against 626 milliseconds.
  EXPECT_EQ((std::vector<std::string>{"at"}), Records(since));
}

TEST_F(HistoryRowsTest, AFileThatIsNoStoreIsRefused) {
  std::string error;
  HistoryRows rows;
  HistoryRows::Filter all;
  // A missing file must be an error and not an empty store made on the spot.
  EXPECT_FALSE(rows.Open(temp_.Path("none.db"), all, error));
  EXPECT_EQ("unable to open database file", error);
  temp_.Write("store.db", "not a database, a text of some length to be sure of it\n");
  // The same HistoryRows is opened again after a failed Open, this time on a file that exists but
  // lacks SQLite's header.
  EXPECT_FALSE(rows.Open(path_, all, error));
  EXPECT_EQ("file is not a database", error);
}

}  // namespace
