// The store on real files: grouped commits, the columns an older file gains, the history
// limits, a store file deleted under it, and a small file system that fills up and frees.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostProcess.h"
#include "StoreContents.h"
#include "TempDir.h"
#include "base/Clock.h"
#include "store/HistoryStore.h"

namespace {

// These tests drive HistoryStore on real SQLite files and check the outcome from outside it: the
// rows through StoreContents, the commits by counting in the write-ahead log, and the growth by
// FileSize, which gives -1 for a file it cannot stat. Rows enter by PutCache and AppendHistory and
// wait in a queue until a commit, which Flush or Close brings about at once. A test that must
// choose the moment of the commit sets a ten-minute interval and calls Flush itself. The tests of
// a full disk mount a small tmpfs over the fixture's directory.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The transactions in the store's write-ahead log: its frames that end a commit, among those
// of the log's current salt (a frame left from before the log was last reset has another).
int WalCommits(const std::string& path) {
  std::ifstream in(path + "-wal", std::ios::binary);
  const std::string wal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reads a big-endian 32-bit number. The step through uint8_t matters where char is signed: a
  // byte of 0x80 or more would otherwise spread its sign over the higher bits.
  auto word = [&wal](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(wal[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(wal[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(wal[at + 2])) << 8 | static_cast<uint8_t>(wal[at + 3]);
  };
  // A log that is missing or empty reads as an empty string and counts as no commits. Without this
  // check the next line would read past the end of it.
  if (wal.size() < 32) return 0;
  // The page size is at byte 8 of the log's header, and each frame is a 24-byte header and one
  // page. With pages of 4096 bytes a frame takes 4120, so frames start at 32, 4152, 8272 and so
  // on.
  const size_t frame = 24 + word(8);
  int commits = 0;
  // The loop condition leaves out a last frame that is cut short. A frame counts if both its salts
  // match the log header's and its word at 4, which is zero in a frame that ends no commit, is
  // set.
  for (size_t at = 32; at + frame <= wal.size(); at += frame)
    if (word(at + 8) == word(16) && word(at + 12) == word(20) && word(at + 4) != 0) ++commits;
  return commits;
}

class StoreFiles : public testing::Test {
 protected:
  // Relies on temp_ being declared before dir_ and path_, so that the directory exists when they
  // are filled from it.
  StoreFiles() : dir_(temp_.path()), path_(temp_.Path("store.db")) {}
  ~StoreFiles() override {
    // Runs before the members are destroyed, so the mount is gone by the time temp_ goes.
    // MNT_DETACH takes it away even if a file on it is still open.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }

  static StoreOptions Commit(int ms) {
    StoreOptions o;
    o.commit_ms = ms;
    return o;
  }

  TempDir temp_{"qlt507d-store-files"};
  std::string dir_;
  std::string path_;
  // Set only once a mount has succeeded, so a skipped test unmounts nothing.
  bool mounted_ = false;
};

TEST_F(StoreFiles, TheCacheKeepsTheLastRecordOfEachDataId) {
  std::string error;
  {
    // Neither Flush nor Close is called: leaving the block must be enough to bring the queued rows
    // into the file.
    HistoryStore store;
    ASSERT_TRUE(store.Open(path_, error)) << error;
    ASSERT_TRUE(store.PutCache(7, 5156, "first", 5, error)) << error;
    ASSERT_TRUE(store.PutCache(8, 5156, "other", 5, error)) << error;
    // Takes the place of the first record of 7, with another record id and another length, so a
    // mix of old and new values would show below.
    ASSERT_TRUE(store.PutCache(7, 5157, "second", 6, error)) << error;
    ASSERT_TRUE(store.AppendHistory(7, 5157, "h1", 2, error)) << error;
  }
  // A new store on the same file: the program after a restart.
  HistoryStore store;
  ASSERT_TRUE(store.Open(path_, error)) << error;
  HistoryStore::Row row;
  ASSERT_TRUE(store.Cached(7, row));
  EXPECT_EQ(7u, row.data_id);
  EXPECT_EQ(5157, row.record_id);
  EXPECT_EQ("second", row.record);
  EXPECT_EQ(23u, row.time.size());  // "YYYY-MM-DD HH:MM:SS.mmm"
  ASSERT_TRUE(store.Cached(8, row));
  EXPECT_EQ("other", row.record);
  EXPECT_FALSE(store.Cached(9, row));
  // A record with a NUL in it comes back whole.
  ASSERT_TRUE(store.PutCache(9, 1, std::string("a\0b", 3).data(), 3, error));
  // The length counts, not the first NUL. The row is found right after PutCache, with no flush
  // between.
  ASSERT_TRUE(store.Cached(9, row));
  EXPECT_EQ(std::string("a\0b", 3), row.record);
}

TEST_F(StoreFiles, AFileThatIsNoDatabaseIsRefusedAndLeftAsItWas) {
  const std::string text = "these are someone's notes, not a database\n";
  const std::string path = temp_.Write("text", text);
  HistoryStore store;
  std::string error;
  EXPECT_FALSE(store.Open(path, error));
  EXPECT_EQ("file is not a database", error);
  EXPECT_EQ(text, ReadFile(path));
  // A store whose Open failed refuses rows and does not take them into a queue that no file will
  // receive.
  EXPECT_FALSE(store.PutCache(1, 1, "x", 1, error));
}

TEST_F(StoreFiles, RowsAreCommittedTogetherOnceAnIntervalNotOneByOne) {
  HistoryStore store;
  std::string error;
  // An interval longer than the test: only a flush commits.
  ASSERT_TRUE(store.Open(path_, Commit(600000), error)) << error;
  for (uint32_t id : {7u, 8u, 9u}) {
    // The pointer is into a temporary string that is gone at the end of the statement, while the
    // row is written only at the flush below.
    ASSERT_TRUE(store.PutCache(id, 5156, NamedRecord(id).data(), 107, error)) << error;
    ASSERT_TRUE(store.AppendHistory(id, 5156, NamedRecord(id).data(), 107, error, HistoryStore::Source::Poll)) << error;
  }
  // Read from the file by its path, so rows still waiting in the queue do not show.
  EXPECT_TRUE(StoreContents::Read(path_).history.empty());
  EXPECT_TRUE(StoreContents::Read(path_).cache.empty());
  // Setting up the file has left commits in the log already, so the test compares with this count
  // and not with zero.
  const int commits = WalCommits(path_);
  EXPECT_GE(commits, 1);  // the file's own set-up
  store.Flush();
  // Three cache rows and three history rows make one transaction, not six.
  EXPECT_EQ(commits + 1, WalCommits(path_));
  const StoreContents after = StoreContents::Read(path_);
  ASSERT_EQ(3u, after.history.size());
  ASSERT_EQ(3u, after.cache.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(static_cast<int64_t>(7 + i), after.history[i].data_id);
    EXPECT_EQ(NamedRecord(static_cast<int>(7 + i)), AsString(after.history[i].record));
    EXPECT_EQ(NamedRecord(static_cast<int>(7 + i)), AsString(after.cache[i].record));
  }
}

TEST_F(StoreFiles, AQueueTheCommitsDoNotKeepUpWithRefusesRowsAndCountsThem) {
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, Commit(600000), error)) << error;
  int queued = 0;
  // With a ten-minute interval nothing empties the queue meanwhile. Rows 1 to 20000 are taken, and
  // the next one is refused before queued is raised, so queued is the number accepted.
  for (; queued < 100000; ++queued)
    if (!store.AppendHistory(3, 5156, "r", 1, error, HistoryStore::Source::Poll)) break;
  EXPECT_EQ(20000, queued);  // the bound: a few MB of rows waiting
  EXPECT_EQ("queue full: commits do not keep up", error);
  EXPECT_EQ(1, store.NotStored(3));
  // A full queue refuses cache rows as well, but the count of rounds not stored stays at 1.
  EXPECT_FALSE(store.PutCache(3, 5156, "r", 1, error));
  EXPECT_EQ(1, store.NotStored(3));  // a cache row is no round
  // The commit empties the queue, so the next row is taken again without reopening the store.
  store.Flush();
  EXPECT_TRUE(store.AppendHistory(3, 5156, "r", 1, error, HistoryStore::Source::Poll)) << error;
  store.Close();
  // The 20000 queued rows and the one added after the flush make 20001; the refused one is not
  // among them.
  EXPECT_EQ(static_cast<size_t>(queued + 1), StoreContents::Read(path_).history.size());
}

TEST_F(StoreFiles, EachRowSaysItsSourceAndItsTimeInUtcBesideTheLocalText) {
  const int64_t when = 1797619995626;  // 2026-12-18T18:53:15.626Z
  const struct {
    HistoryStore::Source source;
    bool has_source;
    const char* text;
  } cases[] = {
      {HistoryStore::Source::Poll, true, "poll"},
      {HistoryStore::Source::Cache, true, "cache"},
      {HistoryStore::Source::Unknown, false, ""},
  };
  {
    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.Open(path_, error)) << error;
    // The rows go in by the order of the table, which lets the loop below match history[i] with
    // cases[i].
    for (const auto& c : cases) ASSERT_TRUE(store.AppendHistory(1, 5156, "r", 1, error, c.source, when)) << error;
    // One millisecond later than the history rows, so that a time taken from the wrong row would
    // show.
    ASSERT_TRUE(store.PutCache(1, 5156, "r", 1, error, when + 1)) << error;
  }
  const StoreContents contents = StoreContents::Read(path_);
  ASSERT_EQ(3u, contents.history.size());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(cases[i].has_source, contents.history[i].has_source);
    EXPECT_EQ(cases[i].text, contents.history[i].source);
    EXPECT_TRUE(contents.history[i].has_utc);
    EXPECT_EQ(when, contents.history[i].utc_ms);
    EXPECT_EQ(Clock::LocalText(when), contents.history[i].time);
  }
  ASSERT_EQ(1u, contents.cache.size());
  EXPECT_EQ(when + 1, contents.cache[0].utc_ms);
  // Ties the number to a fixed text. The local text compared above depends on the time zone of the
  // machine.
  EXPECT_EQ("2026-12-18T18:53:15.626Z", Clock::UtcText(when));
}

TEST_F(StoreFiles, AFileOfTheOlderSchemaGainsTheColumnsAndKeepsItsRows) {
  RunSql(path_,
         "PRAGMA journal_mode=WAL;"
         "CREATE TABLE record_cache (data_id INTEGER PRIMARY KEY, record_id INTEGER NOT NULL, time TEXT NOT NULL,"
         "  record BLOB NOT NULL);"
         "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
         "  record_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
         "CREATE INDEX history_by_data_id ON history (data_id, id);"
         "INSERT INTO history (data_id, record_id, time, record) VALUES (12, 5156, '2026-01-02 03:04:05.006', x'0102');"
         "INSERT INTO record_cache VALUES (12, 5156, '2026-01-02 03:04:05.006', x'0102');");
  // Taken before the store touches the file, to compare whole rows with after the upgrade.
  const StoreContents before = StoreContents::Read(path_);
  {
    HistoryStore store;
    std::string error;
    ASSERT_TRUE(store.Open(path_, error)) << error;
    HistoryStore::Row row;
    ASSERT_TRUE(store.Cached(12, row));
    EXPECT_EQ("\x01\x02", row.record);
    // A cache row that has no UTC time gives 0 here.
    EXPECT_EQ(0, row.utc_ms);
    // No time is given, yet the row must have its UTC column filled, as checked below.
    ASSERT_TRUE(store.AppendHistory(12, 5156, "new", 3, error, HistoryStore::Source::Cache)) << error;
  }
  const StoreContents after = StoreContents::Read(path_);
  ASSERT_EQ(2u, after.history.size());
  // Opening must add the columns without filling them for old rows: a guessed source or time could
  // not be told from a known one.
  EXPECT_EQ(before.history[0], after.history[0]);  // source and UTC unknown: NULL
  EXPECT_FALSE(after.history[0].has_source);
  EXPECT_FALSE(after.history[0].has_utc);
  EXPECT_EQ("cache", after.history[1].source);
  EXPECT_TRUE(after.history[1].has_utc);
  EXPECT_EQ(before.cache, after.cache);
}

TEST_F(StoreFiles, TheRowLimitKeepsTheNewestRowsAndTheFileStopsGrowing) {
  StoreOptions options = Commit(0);
  // The limit is on the table as a whole: 5000 rows go in below and 300 stay.
  options.max_rows = 300;
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, options, error)) << error;
  int n = 0;
  // n runs on from one call to the next, so each record has its own number: 0 to 1999 in the first
  // call, 2000 to 4999 in the second.
  auto add = [&](int rows) {
    for (int i = 0; i < rows; ++i, ++n) {
      store.AppendHistory(1, 5156, NamedRecord(n).data(), 107, error, HistoryStore::Source::Poll);
      // A flush after every 50 rows gives the store many commits at which to prune, as in a long
      // run, and not a single one at the end.
      if (i % 50 == 49) store.Flush();
    }
    store.Flush();
  };
  add(2000);
  const int64_t size_at_2000 = FileSize(path_);
  add(3000);
  const int64_t size_at_5000 = FileSize(path_);
  const StoreContents contents = StoreContents::Read(path_);
  ASSERT_EQ(300u, contents.history.size());
  // The oldest row left is number 5000 - 300 = 4700 and the last is 4999.
  for (size_t i = 0; i < contents.history.size(); ++i)
    ASSERT_EQ(NamedRecord(static_cast<int>(5000 - 300 + i)), AsString(contents.history[i].record));
  // Pruned pages are used again: the file levels off.
  EXPECT_GT(size_at_2000, 0);
  // The 3000 further records have 321000 bytes in all, while the file may grow by 32768 at most,
  // so the space of dropped rows has to be used again.
  EXPECT_LE(size_at_5000, size_at_2000 + 8 * 4096) << size_at_2000;
  // The log has its own bound, or the space saved in the file would be spent there.
  EXPECT_LE(FileSize(path_ + "-wal"), 2 * 1024 * 1024);
}

TEST_F(StoreFiles, TheAgeLimitDropsOlderRowsWithOrWithoutUtc) {
  // Rows of the older schema (no utc_ms) compare by their local time text.
  RunSql(path_,
         "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
         "  record_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
         "INSERT INTO history (data_id, record_id, time, record) VALUES (1, 5156, '" +
             Clock::LocalText(Clock::NowUtcMs() - 5 * 86400000LL) +
             "', 'old text');"
             "INSERT INTO history (data_id, record_id, time, record) VALUES (1, 5156, '" +
             Clock::LocalText(Clock::NowUtcMs() - 3600000LL) + "', 'recent text');");
  StoreOptions options = Commit(600000);
  options.keep_days = 2;
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, options, error)) << error;
  // The ages are counted from this moment but the limit is applied a little later, at the flush.
  // The rows on either side of the limit keep a minute's distance from it, so that a slow run does
  // not change the result.
  const int64_t now = Clock::NowUtcMs();
  const struct {
    int64_t age_ms;
    const char* record;
  } rows[] = {{3 * 86400000LL, "3 days"},
              {2 * 86400000LL + 60000, "2 days and a minute"},
              {2 * 86400000LL - 60000, "a minute short of 2 days"},
              {0, "now"}};
  for (const auto& r : rows)
    ASSERT_TRUE(store.AppendHistory(1, 5156, r.record, static_cast<int>(std::strlen(r.record)), error,
                                    HistoryStore::Source::Poll, now - r.age_ms));
  store.Flush();
  std::vector<std::string> kept;
  for (const StoreContents::Row& row : StoreContents::Read(path_).history) kept.push_back(AsString(row.record));
  // Of the rows with text only, the one five days old goes and the one an hour old stays. Of those
  // with UTC, the two past the 2 days go.
  EXPECT_EQ((std::vector<std::string>{"recent text", "a minute short of 2 days", "now"}), kept);
}

TEST_F(StoreFiles, TheAgeLimitKeepsTheNewestRowSoThatIdsNeverRepeat) {
  StoreOptions options = Commit(600000);
  options.keep_days = 1;
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, options, error)) << error;
  // All three rows are past the one-day limit, so the limit alone would empty the table.
  const int64_t old = Clock::NowUtcMs() - 3 * 86400000LL;
  for (const char* r : {"a", "b", "c"})
    ASSERT_TRUE(store.AppendHistory(1, 5156, r, 1, error, HistoryStore::Source::Poll, old));
  store.Close();
  std::vector<std::string> kept;
  for (const StoreContents::Row& row : StoreContents::Read(path_).history) kept.push_back(AsString(row.record));
  // SQLite by default gives a new row the largest id in the table plus one. An empty table would
  // start again at 1, so the newest row stays in spite of its age.
  EXPECT_EQ((std::vector<std::string>{"c"}), kept);
  // The next row follows the ids before it, and the old one goes now.
  ASSERT_TRUE(store.Open(path_, options, error)) << error;
  // Stored with the present time. It is the newest row now, so "c" no longer has to be kept.
  ASSERT_TRUE(store.AppendHistory(1, 5156, "d", 1, error, HistoryStore::Source::Poll));
  store.Close();
  kept.clear();
  for (const StoreContents::Row& row : StoreContents::Read(path_).history) kept.push_back(AsString(row.record));
  EXPECT_EQ((std::vector<std::string>{"d"}), kept);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &db));
  sqlite3_stmt* ids = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT id FROM history ORDER BY id", -1, &ids, nullptr));
  std::vector<int64_t> seen;
  while (sqlite3_step(ids) == SQLITE_ROW) seen.push_back(sqlite3_column_int64(ids, 0));
  sqlite3_finalize(ids);
  sqlite3_close(db);
  // The rows "a", "b" and "c" had ids 1 to 3, so "d" has 4 even though the store was closed and
  // opened between.
  EXPECT_EQ((std::vector<int64_t>{4}), seen);
}

TEST_F(StoreFiles, AStoreFileDeletedWhileOpenIsMadeAgainAndSaidSo) {
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, Commit(600000), error)) << error;
  ASSERT_TRUE(store.AppendHistory(1, 5156, "before", 6, error, HistoryStore::Source::Poll));
  store.Flush();
  ASSERT_EQ(1u, StoreContents::Read(path_).history.size());
  // The log and its index go too. On Linux an open file lives on without its name, so writes to it
  // would still succeed and the rows would be lost when it is closed: the store has to look for
  // this itself.
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());

  ASSERT_TRUE(store.AppendHistory(1, 5156, "after", 5, error, HistoryStore::Source::Poll));
  // Capturing starts just before the flush, as it is the commit that has to notice the loss.
  testing::internal::CaptureStderr();
  store.Flush();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, said.find("store " + path_ + ": the file was deleted or replaced while open")) << said;
  const StoreContents contents = StoreContents::Read(path_);
  // The row "before" went with the deleted file. The one still queued lands in the new file and
  // does not count as lost.
  ASSERT_EQ(1u, contents.history.size());
  EXPECT_EQ("after", AsString(contents.history[0].record));
  EXPECT_EQ(0, store.NotStored(1));
}

TEST_F(StoreFiles, AFullFileSystemStopsStoringCountsTheGapAndStoringResumesWhenSpaceComesBack) {
  // Mounted over the fixture's directory, so path_ now names a file on the small file system.
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a 4 MB tmpfs here (" << std::strerror(errno) << "): needs root";
  mounted_ = true;
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, Commit(0), error)) << error;
  int queued = 0;
  // One round: a cache row, a history row and their commit. The results are not looked at, since a
  // failed commit is read from NotStored, and queued counts lost rounds as well.
  auto poll = [&] {
    const std::string r = NamedRecord(queued++);
    store.PutCache(1, 5156, r.data(), 107, error);
    store.AppendHistory(1, 5156, r.data(), 107, error, HistoryStore::Source::Poll);
    store.Flush();
  };
  // The store has to work first, so that the failure below comes from the lack of space.
  for (int i = 0; i < 20; ++i) poll();
  ASSERT_EQ(0, store.NotStored(1));

  // Another file takes the rest of the space.
  const std::string filler = dir_ + "/filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(65536, 'x');
  // Whole blocks first, then single bytes for a rest too small for a block, until nothing more can
  // be written.
  while (write(fd, block.data(), block.size()) > 0) {
  }
  const std::string one(1, 'x');
  while (write(fd, one.data(), 1) > 0) {
  }
  // Closed now so that the unlink further down frees the space: a file still open would hold on to
  // it.
  close(fd);

  testing::internal::CaptureStderr();
  // The first rounds may still fit into space that the store's files already have, so polling goes
  // on until one is lost.
  for (int i = 0; i < 20000 && store.NotStored(1) == 0; ++i) poll();
  ASSERT_EQ(1, store.NotStored(1)) << "a full file system never failed a commit";
  for (int i = 0; i < 5; ++i) {
    poll();
    // A record the cache has had a row for within the minute needs no write: it resumes nothing.
    store.PutCache(1, 5156, "r", 1, error);
    store.Flush();
  }
  const int lost = store.NotStored(1);
  // The round that met the full file system and the five after it: 1 + 5 = 6.
  EXPECT_EQ(6, lost);  // every poll while the file system is full

  unlink(filler.c_str());
  for (int i = 0; i < 6; ++i) poll();
  // The new rounds are all stored, and resuming does not set the count back to 0.
  EXPECT_EQ(lost, store.NotStored(1));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, said.find("storing stopped: database or disk is full")) << said;
  EXPECT_NE(std::string::npos, said.find("storing resumed: " + std::to_string(lost) + " rounds not stored")) << said;
  // Six rounds were lost but each message comes once: the store reports the change of state, not
  // each failure.
  EXPECT_EQ(1, Occurrences(said, "storing stopped")) << said;
  EXPECT_EQ(1, Occurrences(said, "storing resumed")) << said;
  EXPECT_EQ(lost, store.NotStored(1));
  store.Close();

  // Every round is in the file but the ones counted, in order; a restart opens it as it is.
  const StoreContents contents = StoreContents::Read(path_);
  // Rounds that were lost are not written later: the file has all that were queued but those 6.
  ASSERT_EQ(static_cast<size_t>(queued - lost), contents.history.size());
  EXPECT_EQ(NamedRecord(queued - 1), AsString(contents.history.back().record));
  EXPECT_EQ(NamedRecord(queued - 1), AsString(contents.cache.at(0).record));
  HistoryStore again;
  ASSERT_TRUE(again.Open(path_, error)) << error;
  HistoryStore::Row row;
  ASSERT_TRUE(again.Cached(1, row));
  EXPECT_EQ(NamedRecord(queued - 1), row.record);
}

TEST_F(StoreFiles, WithARowLimitASmallFileSystemNeverFills) {
  if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a 4 MB tmpfs here (" << std::strerror(errno) << "): needs root";
  mounted_ = true;
  StoreOptions options = Commit(0);
  options.max_rows = 5000;  // about 1 MB of file
  HistoryStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, options, error)) << error;
  // 40000 rows of 8 meters, 7 MB of rows: more than the file system holds.
  for (int n = 0; n < 40000; n += 8) {
    // Each pass is one round of all 8 meters in one commit, so the 40000 rows make 5000 commits.
    for (int m = 0; m < 8; ++m) {
      const std::string r = NamedRecord(n + m);
      store.PutCache(static_cast<uint32_t>(m), 5156, r.data(), 107, error);
      store.AppendHistory(static_cast<uint32_t>(m), 5156, r.data(), 107, error, HistoryStore::Source::Poll);
    }
    store.Flush();
    ASSERT_EQ(0, store.NotStored(n % 8)) << "row " << n;
  }
  store.Close();
  // Asked after Close: the counts outlive the open file.
  for (uint32_t m = 0; m < 8; ++m) EXPECT_EQ(0, store.NotStored(m));
  const StoreContents contents = StoreContents::Read(path_);
  ASSERT_EQ(5000u, contents.history.size());
  // The last pass starts at n = 39992, and its meter 7 stores record 39999.
  EXPECT_EQ(NamedRecord(39999), AsString(contents.history.back().record));
  EXPECT_LT(FileSize(path_), 2 * 1024 * 1024);
}

}  // namespace
