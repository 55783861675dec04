// The history read back for charts and exports, on files the store itself wrote: windows,
// the reduction to buckets that keeps spikes, gaps, records that are not the meter's, a clock
// that stepped back, the rows a page at a time, a time limit, a file made again.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "base/Quantities.h"
#include "store/HistoryReader.h"
#include "store/HistoryStore.h"

namespace {

// Writes histories through the real store and reads them back through the reader. Append stamps
// rows at offsets from this base and flushes them; the fixture's Reduce opens the reader and
// returns the series for a window given in the same offsets, while tests of pages, limits and
// errors call the reader directly. In a series, t has one time for each point, and last, min and
// max are indexed by quantity, then by point. The base is a whole second, so expected times are
// plain sums.
const int64_t kT0 = 1797600000000;  // 2026-12-18, whole seconds

// A meter's record: its data id, then the register words little-endian.
std::string Record(uint32_t data_id, const std::map<int, uint16_t>& words) {
  std::string r(107, '\0');
  // Copied in the host's byte order, unlike the words below, which are split into bytes by hand.
  std::memcpy(&r[0], &data_id, 4);
  for (const auto& w : words) {
    // Word n takes bytes 4 + 2n and 5 + 2n, low byte first: 2300 is 0x08FC and is stored as FC 08.
    // In 107 bytes n can go up to 50.
    r[4 + 2 * w.first] = static_cast<char>(w.second & 0xff);
    r[5 + 2 * w.first] = static_cast<char>(w.second >> 8);
  }
  return r;
}

// The result is dereferenced at once, so the name must be one that ByName knows.
const Quantity& Q(const char* name) { return *Quantities::ByName(name); }

class HistoryReading : public testing::Test {
 protected:
  HistoryReading() : path_(temp_.Path("store.db")) {}
  ~HistoryReading() override {
    store_.Close();
    reader_.Close();
  }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  void OpenStore() {
    std::string error;
    ASSERT_TRUE(store_.Open(path_, error)) << error;
  }
  // At each of `times` (ms after kT0) a row of each of `data_ids`, as rounds come: phase A
  // voltage from `word`, phase B current 1 A.
  void Append(const std::vector<uint32_t>& data_ids, const std::vector<int64_t>& times,
              const std::function<uint16_t(size_t)>& word) {
    std::string error;
    // In groups the store's queue takes.
    for (size_t from = 0; from < times.size(); from += 5000) {
      // The index runs on across groups, so word() gets a row's place in the whole list. With two
      // data ids a group is up to 10,000 rows, the ids alternating.
      for (size_t i = from; i < std::min(times.size(), from + 5000); ++i) {
        for (uint32_t data_id : data_ids) {
          const std::string r = Record(data_id, {{Q("voltage_a").word, word(i)}, {Q("current_b").word, 100}});
          ASSERT_TRUE(store_.AppendHistory(data_id, 5156, r.data(), static_cast<int>(r.size()), error,
                                           HistoryStore::Source::Poll, kT0 + times[i]))
              << error;
        }
      }
      // Empties the queue before the next group, and lets a reader see the rows as soon as Append
      // returns.
      store_.Flush();
    }
  }
  // The end is left out: Seconds(0, 10) gives 0 to 9000 ms, ten rows.
  static std::vector<int64_t> Seconds(int64_t from, int64_t to) {
    std::vector<int64_t> t;
    for (int64_t s = from; s < to; ++s) t.push_back(s * 1000);
    return t;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
  // the caller gets whatever the series holds.
  HistoryReader::Series Reduce(uint32_t data_id, int64_t since, int64_t until, int points,
                               const std::vector<const Quantity*>& quantities, int64_t gap_ms = 5000) {
    std::string error;
    HistoryReader::Series series;
    EXPECT_TRUE(reader_.Open(path_, error)) << error;
    EXPECT_TRUE(reader_.Reduce({data_id, kT0 + since, kT0 + until}, quantities, points, gap_ms, series, error))
        << error;
    return series;
  }

  // Declared first because path_ is built from it. It is therefore destroyed last, after the store
  // and the reader that use its files.
  TempDir temp_{"qlt507d-reader"};
  std::string path_;
  HistoryStore store_;
  HistoryReader reader_;
};

TEST_F(HistoryReading, FewRowsComeAsTheyAreInTheirUnitsAndOnlyTheDevicesOwn) {
  OpenStore();
  Append({2, 1}, Seconds(0, 10), [](size_t i) { return static_cast<uint16_t>(2300 + i); });
  const HistoryReader::Series s = Reduce(1, 0, 60000, 100, {&Q("voltage_a"), &Q("current_b")});
  EXPECT_EQ(10, s.rows);
  // Ten rows fit in 100 points, so there are no buckets and each point is one row, with last, min
  // and max equal.
  EXPECT_EQ(0, s.bucket_ms);
  ASSERT_EQ(10u, s.t.size());
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(kT0 + static_cast<int64_t>(i) * 1000, s.t[i]);
    EXPECT_DOUBLE_EQ((2300 + i) * 0.1, s.last[0][i]);
    EXPECT_DOUBLE_EQ(s.last[0][i], s.min[0][i]);
    EXPECT_DOUBLE_EQ(s.last[0][i], s.max[0][i]);
    EXPECT_DOUBLE_EQ(1.0, s.last[1][i]);  // 100 hundredths of an ampere
  }
}

TEST_F(HistoryReading, TheWindowHoldsItsStartAndNotItsEnd) {
  OpenStore();
  Append({1}, Seconds(0, 10), [](size_t) { return 2300; });
  struct Case {
    int64_t since, until;
    int64_t rows;
  };
  // Rows lie at 0, 1000, up to 9000. From 2000 to 5000 holds 2000, 3000 and 4000; one millisecond
  // more takes in 5000 as well, while 1999 to 2000 holds none.
  for (const Case& c : {Case{2000, 5000, 3}, Case{2000, 5001, 4}, Case{1999, 2000, 0}, Case{-60000, 0, 0},
                        Case{9000, 900000, 1}, Case{10000, 20000, 0}}) {
    const HistoryReader::Series s = Reduce(1, c.since, c.until, 100, {&Q("voltage_a")});
    EXPECT_EQ(c.rows, s.rows) << c.since << " to " << c.until;
    if (c.rows > 0) {
      EXPECT_EQ(kT0 + std::max<int64_t>(c.since, 0), s.t.front());
    }
  }
}

// A day of one-second rounds in 1000 points: each point a bucket, and the one spike up and the
// one down still show in their buckets' maximum and minimum.
TEST_F(HistoryReading, ADayInBucketsKeepsItsSpikes) {
  OpenStore();
  Append({1}, Seconds(0, 86400), [](size_t i) { return i == 50000 ? 2600 : i == 60000 ? 2000 : 2300; });
  const HistoryReader::Series s = Reduce(1, 0, 86400000, 1000, {&Q("voltage_a")});
  EXPECT_EQ(86400, s.rows);
  // The same number as the rows by chance: this one is the window's 86,400,000 ms divided by 1000
  // points. A bucket holds 86 or 87 rows.
  EXPECT_EQ(86400, s.bucket_ms);
  ASSERT_EQ(1000u, s.t.size());
  size_t high = 0, low = 0;
  // Bucket 0 ends at 86400, so its last row is at 86000. The - 1 matters where a bucket ends on a
  // row: bucket 4 ends at 432000, but that row belongs to bucket 5, so its own last is at 431000.
  for (size_t i = 0; i < s.t.size(); ++i) {
    // Each bucket at the time of its last row.
    EXPECT_EQ(kT0 + (static_cast<int64_t>(i + 1) * 86400 - 1) / 1000 * 1000, s.t[i]) << i;
    EXPECT_DOUBLE_EQ(230.0, s.last[0][i]) << i;
    if (s.max[0][i] > 230.0) high = i;
    if (s.min[0][i] < 230.0) low = i;
  }
  // Row 50000 is at 50,000,000 ms, in bucket 578, and row 60000 falls in bucket 694. Neither is
  // its bucket's last row, which is why last stays at 230.0 in all of them.
  EXPECT_EQ(50000000u / 86400, high);
  EXPECT_DOUBLE_EQ(260.0, s.max[0][high]);
  EXPECT_EQ(60000000u / 86400, low);
  EXPECT_DOUBLE_EQ(200.0, s.min[0][low]);
}

// The window is found by a search, not a scan: a few seconds of a day's history read a few
// pages of it.
TEST_F(HistoryReading, ANarrowWindowReadsFewPagesOfALongHistory) {
  OpenStore();
  Append({1, 2}, Seconds(0, 86400), [](size_t) { return 2300; });
  std::string error;
  ASSERT_TRUE(reader_.Open(path_, error)) << error;
  HistoryReader::Series s;
  // The counter runs on from read to read, so each read is measured as a difference.
  const int64_t before = reader_.PagesRead();
  ASSERT_TRUE(reader_.Reduce({1, kT0 + 43200000, kT0 + 43210000}, {&Q("voltage_a")}, 100, 5000, s, error)) << error;
  EXPECT_EQ(10, s.rows);
  // The slack on either side is a minute of rows of both meters: 240 rows, about 2 pages each.
  EXPECT_LT(reader_.PagesRead() - before, 1000) << "the whole file is about 70,000 pages";
  std::vector<HistoryReader::Row> rows;
  const int64_t middle = reader_.PagesRead();
  ASSERT_TRUE(reader_.Rows({1, kT0 + 43200000, kT0 + 43210000}, 0, 100, rows, error)) << error;
  EXPECT_EQ(10u, rows.size());
  EXPECT_LT(reader_.PagesRead() - middle, 1000);
}

TEST_F(HistoryReading, NoRoundsForLongerThanTheGapBreakTheLine) {
  OpenStore();
  std::vector<int64_t> times = Seconds(0, 100);
  for (int64_t t : Seconds(200, 300)) times.push_back(t);
  Append({1}, times, [](size_t) { return 2300; });
  // 1000 points leave the 200 rows as they are; 30 points make buckets of 10,000 ms. Those points
  // lie further apart than the 5000 ms gap, yet only one break may appear, so the gap has to be
  // judged between rows and not between points.
  for (int points : {1000, 30}) {
    const HistoryReader::Series s = Reduce(1, 0, 300000, points, {&Q("voltage_a")});
    size_t breaks = 0;
    for (size_t i = 0; i < s.t.size(); ++i) {
      if (!std::isnan(s.last[0][i])) continue;
      ++breaks;
      EXPECT_TRUE(std::isnan(s.min[0][i]) && std::isnan(s.max[0][i]));
      // The break has a time of its own between the last row before the hole, at 99000, and the
      // first after it, at 200000, so the times stay in order.
      EXPECT_GT(s.t[i], kT0 + 99000);
      EXPECT_LT(s.t[i], kT0 + 200000);
    }
    EXPECT_EQ(1u, breaks) << points << " points";
  }
  // Rounds a few seconds apart, within the gap, make one line.
  const HistoryReader::Series s = Reduce(1, 0, 300000, 1000, {&Q("voltage_a")}, 200000);
  // The hole is 101,000 ms long, within the 200,000 ms allowed here, so no break is put in.
  for (double v : s.last[0]) EXPECT_FALSE(std::isnan(v));
}

TEST_F(HistoryReading, ARecordThatIsNotTheMetersHasNoValues) {
  OpenStore();
  std::string error;
  // Neither its 20 bytes nor its first four, which would be the data id, fit a record of device 1.
  // The row still counts and keeps its point, but its value is NaN.
  const std::string shorter(20, '\1');
  ASSERT_TRUE(store_.AppendHistory(1, 5156, shorter.data(), 20, error, HistoryStore::Source::Poll, kT0)) << error;
  store_.Flush();
  const HistoryReader::Series s = Reduce(1, 0, 1000, 10, {&Q("voltage_a")});
  EXPECT_EQ(1, s.rows);
  ASSERT_EQ(1u, s.last[0].size());
  EXPECT_TRUE(std::isnan(s.last[0][0]));
}

TEST_F(HistoryReading, AClockThatSteppedBackKeepsItsRowsInTimeOrder) {
  OpenStore();
  // Each row's value is its place in the writing order. By time the places are 0, 1, 4, 2, 5, 3,
  // 6, so the third point is row 4, or 0.4 V.
  Append({1}, {0, 1000, 2000, 3000, 1500, 2500, 4000}, [](size_t i) { return static_cast<uint16_t>(i); });
  const HistoryReader::Series s = Reduce(1, 0, 10000, 100, {&Q("voltage_a")});
  ASSERT_EQ(7u, s.t.size());
  for (size_t i = 1; i < s.t.size(); ++i) EXPECT_LE(s.t[i - 1], s.t[i]);
  EXPECT_DOUBLE_EQ(0.4, s.last[0][2]);  // the row stamped 1500 comes third
}

TEST_F(HistoryReading, EmptyStoreAndOtherDevicesGiveNoRows) {
  OpenStore();
  // A store without rows reads as an empty series and not as an error, unlike a store file that
  // does not exist.
  EXPECT_EQ(0, Reduce(1, 0, 10000, 100, {&Q("voltage_a")}).rows);
  Append({2}, Seconds(0, 10), [](size_t) { return 2300; });
  const HistoryReader::Series s = Reduce(1, 0, 10000, 100, {&Q("voltage_a")});
  EXPECT_EQ(0, s.rows);
  EXPECT_TRUE(s.t.empty());
}

TEST_F(HistoryReading, RowsComeAPageAtATimeInOrder) {
  OpenStore();
  Append({1, 2}, Seconds(0, 1200), [](size_t) { return 2300; });
  std::string error;
  ASSERT_TRUE(reader_.Open(path_, error)) << error;
  // Device 1 has rows from 100 s to 1199 s in the window, 1100 in all, which come as pages of 500,
  // 500 and 100.
  const HistoryReader::Window window{1, kT0 + 100000, kT0 + 1200000};
  std::vector<int64_t> ids;
  int64_t after = 0;
  std::vector<HistoryReader::Row> page;
  do {
    ASSERT_TRUE(reader_.Rows(window, after, 500, page, error)) << error;
    for (const HistoryReader::Row& row : page) {
      EXPECT_EQ(1u, row.data_id);
      EXPECT_GE(row.utc_ms, window.since_ms);
      EXPECT_EQ("poll", row.source);
      EXPECT_EQ(107u, row.record.size());
      if (!ids.empty()) {
        EXPECT_GT(row.id, ids.back());
      }
      ids.push_back(row.id);
    }
    // The next page starts after this id, which is itself left out. A short page ends the loop;
    // had the total been a multiple of 500, one more read would return an empty page, which has no
    // back() to take.
    if (!page.empty()) after = page.back().id;
  } while (page.size() == 500);
  EXPECT_EQ(1100u, ids.size());
  EXPECT_EQ(2 * 1099, ids.back() - ids.front()) << "device 1's rows are every other id";
}

TEST_F(HistoryReading, AReadPastItsTimeLimitFails) {
  OpenStore();
  Append({1}, Seconds(0, 86400), [](size_t) { return 2300; });
  std::string error;
  ASSERT_TRUE(reader_.Open(path_, error)) << error;
  reader_.SetTimeLimit(0);
  HistoryReader::Series s;
  // The failed read leaves the reader usable: the next one works on the same open file with only
  // the limit changed.
  EXPECT_FALSE(reader_.Reduce({1, kT0, kT0 + 86400000}, {&Q("voltage_a")}, 1000, 5000, s, error));
  EXPECT_EQ("reading the history took longer than 0 ms", error);
  // Within its limit the next read works.
  reader_.SetTimeLimit(60000);
  EXPECT_TRUE(reader_.Reduce({1, kT0, kT0 + 86400000}, {&Q("voltage_a")}, 1000, 5000, s, error)) << error;
  EXPECT_EQ(86400, s.rows);
}

TEST_F(HistoryReading, AReadStopsWhenAskedTo) {
  OpenStore();
  Append({1}, Seconds(0, 1000), [](size_t) { return 2300; });
  std::string error;
  ASSERT_TRUE(reader_.Open(path_, error)) << error;
  std::atomic<bool> stop(true);
  reader_.SetStop(&stop);
  HistoryReader::Series s;
  EXPECT_FALSE(reader_.Reduce({1, kT0, kT0 + 1000000}, {&Q("voltage_a")}, 100, 5000, s, error));
  EXPECT_EQ("stopped", error);
  // The reader looks at the flag through the pointer it was given, so clearing it here is enough,
  // without another SetStop.
  stop = false;
  EXPECT_TRUE(reader_.Reduce({1, kT0, kT0 + 1000000}, {&Q("voltage_a")}, 100, 5000, s, error)) << error;
}

TEST_F(HistoryReading, AStoreMadeAgainIsReadAgain) {
  OpenStore();
  Append({1}, Seconds(0, 10), [](size_t) { return 2300; });
  EXPECT_EQ(10, Reduce(1, 0, 100000, 100, {&Q("voltage_a")}).rows);
  store_.Close();
  // The -wal and -shm files are SQLite's companions to the database. They go too, so that nothing
  // of the old store is left beside the new one.
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
  OpenStore();
  Append({1}, Seconds(0, 3), [](size_t) { return 2300; });
  std::string error;
  HistoryReader::Series s;
  // Calls the reader directly because the fixture's Reduce would open it again. The reader opened
  // on the old file has to notice by itself that the path now holds another one.
  ASSERT_TRUE(reader_.Reduce({1, kT0, kT0 + 100000}, {&Q("voltage_a")}, 100, 5000, s, error)) << error;
  EXPECT_EQ(3, s.rows);
}

TEST_F(HistoryReading, NoStoreIsAnError) {
  std::string error;
  // OpenStore was not called, so there is no file at the path, and opening the reader must fail.
  EXPECT_FALSE(reader_.Open(path_, error));
  EXPECT_NE(std::string::npos, error.find("is not there")) << error;
}

}  // namespace
