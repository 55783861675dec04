// What qlt507d-host's store holds and says against a simulated meter: the source of each
// row, the history limits, a full file system and a deleted store file while it polls, and
// the history subcommand read back against the snapshots the rounds printed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "HostTest.h"

namespace {

// Fixture shared by the store tests. Each test starts a simulated meter, writes a configuration
// that points at it, runs the host on a store file in the test's own directory, and then compares
// the stored rows with the reads the meter logged.
class HostStore : public HostTest {
 protected:
  // MNT_DETACH takes the mount out of the tree even if something still has a file open on it. This
  // body runs before the base class destructor, so the mount is gone by the time the base cleans
  // up.
  ~HostStore() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  }

  // The one-device configuration with a "history" object.
  std::string Config(const std::string& port, const std::string& history) const {
    // Relies on OneDevice returning an object whose last character is the closing brace. That
    // brace is cut off and put back after the new member, so {"commitMs": 20} ends up as ,
    // "history": {"commitMs": 20}}. The text is pasted in unchecked, which lets a test pass a
    // value of the wrong type.
    std::string config = OneDevice(12, port);
    if (!history.empty()) config = config.substr(0, config.size() - 1) + ", \"history\": " + history + "}";
    return WriteFile("meter.json", config);
  }

  std::vector<std::string> Args(const std::string& config, const std::string& store,
                                const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"--plugin", HostProcess::Plugin(), "--store", store, "--config", config};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // 0 while the program is still making the file, or when it is gone.
  static size_t Rows(const std::string& store) {
    // Called from WaitFor conditions, where a read that fails has to count as "not yet" instead of
    // ending the test. Outside a wait, a result of 0 can therefore mean either an empty history or
    // an unreadable file.
    try {
      return StoreContents::Read(store).history.size();
    } catch (const std::runtime_error&) {
      return 0;
    }
  }

  // Counts the successful rounds printed up to now, so it grows while the host runs. The host must
  // have been started with --json, or there are no round lines to count.
  static int OkRounds(const HostProcess& host) {
    int n = 0;
    for (const Json::Value& r : host.Lines("round")) n += r["ok"].asBool() ? 1 : 0;
    return n;
  }

  // Every stored row is a read the meter served, in the order served.
  static void ExpectInServedOrder(const std::vector<StoreContents::Row>& rows,
                                  const std::vector<std::vector<uint16_t> >& served) {
    // Walks both lists once, and next never moves back. Served reads may be skipped, since a round
    // can be lost, but a row may not lack its read. With reads A B C D, rows A C pass: B is
    // skipped and next ends at 3. Rows C A fail, because after C the search for A runs off the
    // end.
    size_t next = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::vector<uint16_t> regs = MeterRecord::Decode(rows[i].record).regs;
      while (next < served.size() && served[next] != regs) ++next;
      // A fatal assertion leaves this helper but not the test that called it, so checks after the
      // call still run.
      ASSERT_LT(next, served.size()) << "history row " << i << " is no read the meter served, or out of order";
      // Steps past the matched read, so that one read cannot account for two rows.
      ++next;
    }
  }

  // Mount point to detach at the end, or empty when the test mounted nothing.
  std::string mounted_;
};

TEST_F(HostStore, ARestartStoresTheCachedRecordAsSourceCacheAndPollsAsSourcePoll) {
  SimProcess sim;
  const std::string config = Config(sim.path(), "");
  // Two rounds into a new store give two poll rows. The second run then opens the same file, adds
  // one row for the record it restored, and polls once, which makes four rows in all.
  HostRun first =
      HostRun::Of(Args(config, Path("store.db"), {"--rounds", "2", "--interval", "20", "--json"}), dir_, true);
  ASSERT_EQ(0, first.status) << first.err;
  HostRun second = HostRun::Of(Args(config, Path("store.db"), {"--rounds", "1", "--json"}), dir_, true);
  ASSERT_EQ(0, second.status) << second.err;

  const StoreContents store = Store();
  ASSERT_EQ(4u, store.history.size());
  const char* sources[] = {"poll", "poll", "cache", "poll"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("history row " + std::to_string(i));
    EXPECT_TRUE(store.history[i].has_source);
    EXPECT_EQ(sources[i], store.history[i].source);
    EXPECT_TRUE(store.history[i].has_utc);
    // Two rows may fall in the same millisecond, so equal times are accepted and only a step
    // backwards fails.
    if (i > 0) {
      EXPECT_LE(store.history[i - 1].utc_ms, store.history[i].utc_ms);
    }
  }
  // The cache row holds the last polled words of the first run, not a new measurement.
  EXPECT_EQ(MeterRecord::Decode(store.history[1].record).regs, MeterRecord::Decode(store.history[2].record).regs);
  // Three reads stand against four rows, since the cache row cost no read. The third read is
  // therefore the second run's poll, which is history row 3.
  const std::vector<std::vector<uint16_t> > served = ServedReads(sim);
  ASSERT_EQ(3u, served.size());
  EXPECT_EQ(served[2], MeterRecord::Decode(store.history[3].record).regs);

  for (const HostRun* run : {&first, &second}) {
    for (const Json::Value& line : run->lines) {
      if (line["type"] != "round") continue;
      EXPECT_EQ("queued", line["stored"].asString()) << Json::FastWriter().write(line);
    }
    // Takes the last line of the output to be the one with the counters.
    EXPECT_EQ(0, run->lines.back()["counters"]["notStored"].asInt());
  }
}

TEST_F(HostStore, AfterACrashTheRestartResumesFromTheLastStoredRoundNotAnOlderCacheRow) {
  SimProcess sim;
  // Rounds come every 10 ms and are committed after about 20 ms, so history rows pile up quickly
  // while the cache row stays behind.
  const std::string config = Config(sim.path(), R"({"commitMs": 20})");
  {
    HostProcess host(Args(config, Path("store.db"), {"--json", "--interval", "10"}), dir_);
    // Until a stored round differs from the one in the cache row (its time stamp, at least).
    ASSERT_TRUE(host.WaitFor([&] {
      // The file may not exist yet or may still lack its tables. A failed read means the condition
      // does not hold yet, and the wait goes on.
      try {
        const StoreContents now = Store();
        return now.history.size() >= 10 && now.cache.size() == 1 && now.history.back().record != now.cache[0].record;
      } catch (const std::runtime_error&) {
        return false;
      }
    })) << host.Err();
    // SIGKILL cannot be caught, so the host gets no chance to write the cache row on its way out.
    // A signal it handles would bring the cache up to date and leave nothing to tell the two
    // sources apart.
    host.Signal(SIGKILL);
    // A death by signal is reported in the shell's manner, 128 plus the signal number, here 137.
    EXPECT_EQ(128 + SIGKILL, host.Wait());
  }
  const StoreContents killed = Store();
  ASSERT_GE(killed.history.size(), 10u);
  ASSERT_EQ(1u, killed.cache.size());
  // The cache row is written once a minute, so it still holds an earlier round.
  ASSERT_NE(killed.history.back().record, killed.cache[0].record);
  ASSERT_LT(killed.cache[0].utc_ms, killed.history.back().utc_ms);

  const HostRun again = HostRun::Of(Args(config, Path("store.db"), {"--rounds", "1", "--json"}), dir_, true);
  ASSERT_EQ(0, again.status) << again.err;
  const StoreContents after = Store();
  // The restart adds the restored record and one polled round. With 10 rows left by the killed run
  // there are now 12, and index 10 is the restored one.
  ASSERT_EQ(killed.history.size() + 2, after.history.size());
  const StoreContents::Row& restored = after.history[killed.history.size()];
  EXPECT_EQ("cache", restored.source);
  EXPECT_EQ(MeterRecord::Decode(killed.history.back().record).regs, MeterRecord::Decode(restored.record).regs);
  // Closed cleanly this time: the cache row is the last round's.
  EXPECT_EQ(after.history.back().record, after.cache.at(0).record);
}

TEST_F(HostStore, TheRowLimitKeepsTheNewestRounds) {
  SimProcess sim;
  const std::string config = Config(sim.path(), R"({"maxRows": 5, "commitMs": 30})");
  // No pause between rounds and a 30 ms commit time, so far more rounds than the limit of 5 pass
  // through the store.
  const HostRun run =
      HostRun::Of(Args(config, Path("store.db"), {"--rounds", "40", "--interval", "0", "--quiet"}), dir_, false);
  ASSERT_EQ(0, run.status) << run.err;
  const std::vector<std::vector<uint16_t> > served = ServedReads(sim);
  ASSERT_EQ(40u, served.size());
  const StoreContents store = Store();
  ASSERT_EQ(5u, store.history.size());
  // Of 40 reads numbered 0 to 39, the five rows must be 35 to 39, oldest first. Checking the words
  // as well as the row count shows that the old rows were dropped and not the new ones.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(served[35 + i], MeterRecord::Decode(store.history[i].record).regs);
}

TEST_F(HostStore, ABadHistoryObjectIsRefusedBeforeTheStoreIsMade) {
  const struct {
    const char* history;
    const char* message;
  } cases[] = {
      {R"({"maxRows": 0})", "\"history\": \"maxRows\" must be a whole number of rows, at least 1"},
      {R"({"keepDays": -1})", "\"history\": \"keepDays\" must be a number of days above 0"},
      {R"({"commitMs": "fast"})", "\"history\": \"commitMs\" must be a whole number of milliseconds"},
      {R"("30 days")", "\"history\" must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history);
    // The port does not exist either, so a host that went on past the configuration would fail in
    // another way than with status 2 and this message.
    const std::string config = Config(Path("no-such-tty"), c.history);
    const HostRun run = HostRun::Of(Args(config, Path("store.db"), {"--rounds", "1"}), dir_, false);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(1, Occurrences(run.err, "qlt507d-host: configuration " + config + ": " + c.message)) << run.err;
    // The cases share one store path, so a file made by one of them would also fail those after
    // it.
    EXPECT_NE(0, access(Path("store.db").c_str(), F_OK));
  }
}

TEST_F(HostStore, AFullFileSystemLosesOnlyTheRoundsItCountsAndStoringResumes) {
  const std::string small = Path("small");
  ASSERT_EQ(0, mkdir(small.c_str(), 0700));
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0)
    GTEST_SKIP() << "cannot mount a 4 MB tmpfs here (" << std::strerror(errno) << "): needs root";
  // Set only once the mount has succeeded, so a skipped test leaves the destructor nothing to
  // detach.
  mounted_ = small;
  const std::string store = small + "/store.db";
  SimProcess sim;
  const std::string config = Config(sim.path(), R"({"commitMs": 50})");
  HostProcess host(Args(config, store, {"--json", "--interval", "10"}), dir_);
  // Waits for stored rows first, so the store is known to work before the space runs out.
  ASSERT_TRUE(host.WaitFor([&] { return Rows(store) >= 5; })) << host.Err();

  // Another file takes the rest of the space; what the store gives back after a failed commit
  // (its WAL) is taken too.
  const std::string filler = small + "/filler";
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Whole blocks use up the space quickly, and single bytes then take whatever a short write left
  // over. The descriptor keeps its offset, so a second call goes on at the end of the file.
  auto fill = [fd] {
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, "x", 1) > 0) {
    }
  };
  fill();
  ASSERT_TRUE(host.WaitFor([&] { return host.Err().find("storing stopped") != std::string::npos; })) << host.Err();
  fill();
  // Ten more good rounds after the stop show that polling does not wait for the store, and they
  // are rounds that may have to be counted as lost.
  const int at_stop = OkRounds(host);
  ASSERT_TRUE(host.WaitFor([&] { return OkRounds(host) >= at_stop + 10; })) << host.Err();
  // The space comes back only when the file has neither a name nor an open descriptor, so both the
  // close and the unlink are needed.
  close(fd);
  ASSERT_EQ(0, unlink(filler.c_str()));
  ASSERT_TRUE(host.WaitFor([&] { return host.Err().find("storing resumed") != std::string::npos; })) << host.Err();
  // The message alone does not prove that rows arrive again, so five more than at this moment are
  // waited for.
  const size_t rows_at_resume = Rows(store);
  ASSERT_TRUE(host.WaitFor([&] { return Rows(store) >= rows_at_resume + 5; })) << host.Err();
  // Ends the host in an orderly way, so that it prints its counters line and exits with 0.
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  const std::vector<Json::Value> counters = host.Lines("counters");
  ASSERT_EQ(1u, counters.size());
  const int rounds = counters[0]["counters"]["rounds"].asInt();
  const int not_stored = counters[0]["counters"]["notStored"].asInt();
  EXPECT_GE(not_stored, 1);
  // Each stop is followed by its resumption, which tells the rounds lost in between.
  const std::string err = host.Err();
  // Space can run short more than once before the filler is gone, so the number of stops is not
  // fixed. Each must be paired with a resumption.
  const int stops = Occurrences(err, "storing stopped: database or disk is full");
  EXPECT_GE(stops, 1) << err;
  EXPECT_EQ(stops, Occurrences(err, "storing resumed: ")) << err;
  // Adds up the number that follows each "storing resumed: ", where atoi stops at the first
  // character that is no digit. Two messages telling 12 and 3 lost rounds give 15, which has to
  // equal the notStored counter.
  int told = 0;
  for (std::string::size_type at = err.find("storing resumed: "); at != std::string::npos;
       at = err.find("storing resumed: ", at + 1))
    told += std::atoi(err.c_str() + at + std::strlen("storing resumed: "));
  EXPECT_EQ(not_stored, told) << err;
  const StoreContents contents = StoreContents::Read(store);
  // Every round is either a row or counted as lost: 200 rounds with 15 not stored must leave 185
  // rows.
  EXPECT_EQ(static_cast<size_t>(rounds - not_stored), contents.history.size());
  ExpectInServedOrder(contents.history, ServedReads(sim));
  // The newest read must be there too, so the rounds still queued at SIGTERM were written before
  // the exit.
  EXPECT_EQ(ServedReads(sim).back(), MeterRecord::Decode(contents.history.back().record).regs);
}

TEST_F(HostStore, AStoreFileDeletedWhilePollingIsReportedAndANewOneTakesTheRounds) {
  SimProcess sim;
  const std::string store = Path("store.db");
  const std::string config = Config(sim.path(), R"({"commitMs": 50})");
  HostProcess host(Args(config, store, {"--json", "--interval", "10"}), dir_);
  ASSERT_TRUE(host.WaitFor([&] { return Rows(store) >= 3; })) << host.Err();
  // The WAL and shared memory files go as well, so that no remains of the old database lie beside
  // the new one. The results are ignored, as a file may be absent. The host's open descriptors
  // stay valid on the nameless files, so its writes need not fail by themselves.
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((store + suffix).c_str());
  ASSERT_TRUE(host.WaitFor([&] { return host.Err().find("deleted or replaced") != std::string::npos; })) << host.Err();
  // Rows opens the file by its path, so after the deletion it can only be counting rows in the new
  // file.
  ASSERT_TRUE(host.WaitFor([&] { return Rows(store) >= 3; })) << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait()) << host.Err();

  EXPECT_EQ(1, Occurrences(host.Err(), "qlt507d-host: store " + store +
                                           ": the file was deleted or replaced while open: storing goes on in a new "
                                           "file at this path"))
      << host.Err();
  const std::vector<Json::Value> counters = host.Lines("counters");
  ASSERT_EQ(1u, counters.size());
  // Rounds that went away with the deleted file had been stored, so they do not count as lost.
  EXPECT_EQ(0, counters[0]["counters"]["notStored"].asInt());
  // The new file holds the last rounds, up to the very last one, none missing between.
  const StoreContents contents = Store();
  const std::vector<std::vector<uint16_t> > served = ServedReads(sim);
  ASSERT_GE(contents.history.size(), 3u);
  // Keeps the unsigned subtraction below from wrapping round.
  ASSERT_LE(contents.history.size(), served.size());
  // Lines the rows up with the end of the served reads. With 50 reads and 20 rows the offset is
  // 30, so row 0 must be read 30 and row 19 read 49. A gap anywhere would shift the rows before
  // it.
  const size_t offset = served.size() - contents.history.size();
  for (size_t i = 0; i < contents.history.size(); ++i)
    EXPECT_EQ(served[offset + i], MeterRecord::Decode(contents.history[i].record).regs) << "row " << i;
  ASSERT_EQ(1u, contents.cache.size());
  EXPECT_EQ(served.back(), MeterRecord::Decode(contents.cache[0].record).regs);
}

// Gives two lower-case digits a byte, as an SQL blob literal needs: the bytes 10 and 255 become
// 0aff. The buffer has room for the two digits and the terminating zero.
std::string AsHex(const std::vector<uint8_t>& bytes) {
  std::string hex;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// Splits at every comma and knows no quoting, so it suits only lines whose fields hold no comma.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  // getline yields nothing after a final comma, so the empty last field is added here. "a,,b,"
  // gives four fields: a, empty, b, empty.
  if (!line.empty() && line.back() == ',') fields.push_back("");
  return fields;
}

TEST_F(HostStore, TheHistorySubcommandPrintsEachRowAsItsRoundsSnapshot) {
  SimProcess sim;
  const std::string config = Config(sim.path(), "");
  // Rounds more than a second apart: each round's snapshot is built from its own record.
  const HostRun polled =
      HostRun::Of(Args(config, Path("store.db"), {"--rounds", "3", "--interval", "1100", "--json"}), dir_, true);
  ASSERT_EQ(0, polled.status) << polled.err;
  std::vector<Json::Value> snapshots;
  for (const Json::Value& line : polled.lines)
    if (line["type"] == "round") snapshots.push_back(line["snapshot"]);
  ASSERT_EQ(3u, snapshots.size());
  const StoreContents store = Store();
  ASSERT_EQ(3u, store.history.size());
  // Were two snapshots equal, a row printed with its neighbour's values would pass unnoticed.
  for (size_t i = 1; i < 3; ++i) ASSERT_NE(snapshots[i - 1], snapshots[i]) << "the meter's readings did not change";

  const std::vector<std::string> exporting = {"--plugin", HostProcess::Plugin(), "history", "--store",
                                              Path("store.db")};
  std::vector<std::string> jsonl_args = exporting;
  jsonl_args.insert(jsonl_args.end(), {"--format", "jsonl"});
  const HostRun jsonl = HostRun::Of(jsonl_args, dir_, true);
  ASSERT_EQ(0, jsonl.status) << jsonl.err;
  // Run without --format, which must give CSV.
  const HostRun csv = HostRun::Of(exporting, dir_, false);
  ASSERT_EQ(0, csv.status) << csv.err;

  ASSERT_EQ(3u, jsonl.lines.size());
  std::vector<std::string> csv_lines;
  std::stringstream in(csv.out);
  for (std::string line; std::getline(in, line);) csv_lines.push_back(line);
  ASSERT_EQ(4u, csv_lines.size()) << csv.out;
  const std::vector<std::string> header = Split(csv_lines[0]);
  // Six columns describe the row, and the other 24 are the record's values.
  ASSERT_EQ(6u + 24u, header.size()) << csv_lines[0];
  EXPECT_EQ((std::vector<std::string>{"id", "dataId", "recordId", "source", "time", "utc"}),
            std::vector<std::string>(header.begin(), header.begin() + 6));

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    Json::Value expected(Json::objectValue);  // the snapshot's 24 numbers, without its update time
    for (const std::string& name : snapshots[i].getMemberNames())
      if (snapshots[i][name].isNumeric()) expected[name] = snapshots[i][name];
    ASSERT_EQ(24u, expected.size());

    const Json::Value& row = jsonl.lines[i];
    EXPECT_EQ(12u, row["dataId"].asUInt());
    EXPECT_EQ(5156, row["recordId"].asInt());
    EXPECT_EQ("poll", row["source"].asString());
    EXPECT_EQ(store.history[i].time, row["time"].asString());
    EXPECT_EQ(store.history[i].utc_ms, row["utcMs"].asInt64());
    EXPECT_EQ(expected, row["values"]);

    const std::vector<std::string> fields = Split(csv_lines[i + 1]);
    ASSERT_EQ(header.size(), fields.size()) << csv_lines[i + 1];
    EXPECT_EQ(row["id"].asString(), fields[0]);
    EXPECT_EQ("12", fields[1]);
    EXPECT_EQ("poll", fields[3]);
    EXPECT_EQ(store.history[i].time, fields[4]);
    EXPECT_EQ(row["utc"].asString(), fields[5]);
    // Values are looked up by the column's own name and compared as numbers, so neither the column
    // order nor the way a number is written matters here.
    for (size_t f = 6; f < header.size(); ++f)
      EXPECT_EQ(expected[header[f]].asDouble(), std::strtod(fields[f].c_str(), nullptr)) << header[f];
  }

  // The filters: a device, a time (as ms and as ISO 8601 UTC).
  const struct {
    std::vector<std::string> filter;
    size_t rows;
  } filters[] = {
      {{"--device", "12"}, 3},
      {{"--device", "13"}, 0},
      {{"--since", std::to_string(store.history[1].utc_ms)}, 2},
      {{"--since", std::to_string(store.history[2].utc_ms + 1)}, 0},
      {{"--since", "2000-01-01T00:00:00Z"}, 3},
      {{"--since", "2999-01-01T00:00+08:00"}, 0},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.filter[0] + " " + f.filter[1]);
    std::vector<std::string> args = jsonl_args;
    args.insert(args.end(), f.filter.begin(), f.filter.end());
    const HostRun run = HostRun::Of(args, dir_, true);
    ASSERT_EQ(0, run.status) << run.err;
    ASSERT_EQ(f.rows, run.lines.size());
    if (f.rows > 0) {
      // A filter by time drops rows from the old end, so the newest row must come out unchanged
      // whenever any are left.
      EXPECT_EQ(jsonl.lines.back(), run.lines.back());
    }
  }
  const HostRun bad = HostRun::Of({"history", "--store", Path("store.db"), "--since", "yesterday"}, dir_, false);
  EXPECT_EQ(2, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("--since 'yesterday'")) << bad.err;

  // A record the plug-in refuses is said, not printed as numbers, and fails the run.
  RunSql(Path("store.db"),
         "INSERT INTO history (data_id, record_id, time, record) VALUES (12, 5156, 'then', zeroblob(106))");
  const HostRun refused = HostRun::Of(jsonl_args, dir_, true);
  EXPECT_EQ(1, refused.status);
  ASSERT_EQ(4u, refused.lines.size());
  EXPECT_EQ("record of 106 bytes refused by the plug-in", refused.lines[3]["error"].asString());
  EXPECT_FALSE(refused.lines[3].isMember("values"));
  EXPECT_TRUE(refused.lines[3]["source"].isNull());
  EXPECT_TRUE(refused.lines[3]["utc"].isNull());
  EXPECT_EQ(1, Occurrences(refused.err, "history row 4: record of 106 bytes refused by the plug-in")) << refused.err;
  // The refused record must not cost the good rows before it, even though the run ends with status
  // 1.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(jsonl.lines[i], refused.lines[i]);
}

TEST_F(HostStore, TheHistorySubcommandReadsAFileOfTheOlderSchemaAsItIs) {
  // Sets register 10 to 2301 and freezes the readings, so the value expected at the end is known
  // beforehand.
  SimProcess sim({"--freeze", "--set", "10=2301"});
  const std::string config = Config(sim.path(), "");
  const HostRun polled = HostRun::Of(Args(config, Path("store.db"), {"--rounds", "1"}), dir_, false);
  ASSERT_EQ(0, polled.status) << polled.err;
  // The same record in a file as the store made it before it had the columns.
  const std::string record = AsHex(Store().history.at(0).record);
  RunSql(Path("old.db"),
         "CREATE TABLE record_cache (data_id INTEGER PRIMARY KEY, record_id INTEGER NOT NULL, time TEXT NOT NULL,"
         "  record BLOB NOT NULL);"
         "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, data_id INTEGER NOT NULL,"
         "  record_id INTEGER NOT NULL, time TEXT NOT NULL, record BLOB NOT NULL);"
         "INSERT INTO history (data_id, record_id, time, record) VALUES (12, 5156, '2026-01-02 03:04:05.006', x'" +
             record + "');");
  const HostRun run = HostRun::Of(
      {"--plugin", HostProcess::Plugin(), "history", "--store", Path("old.db"), "--format", "jsonl"}, dir_, true);
  ASSERT_EQ(0, run.status) << run.err;
  ASSERT_EQ(1u, run.lines.size());
  EXPECT_TRUE(run.lines[0]["source"].isNull());
  EXPECT_TRUE(run.lines[0]["utc"].isNull());
  EXPECT_EQ("2026-01-02 03:04:05.006", run.lines[0]["time"].asString());
  // Register 10 is the first word of the record and appears unscaled as Ua, so 2301 comes back as
  // 2301.0.
  EXPECT_EQ(2301.0, run.lines[0]["values"]["Ua"].asDouble());
  // Read only: the file keeps its schema.
  EXPECT_FALSE(StoreContents::Read(Path("old.db")).history.at(0).has_source);
}

}  // namespace
