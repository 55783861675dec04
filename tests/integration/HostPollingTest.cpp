// Polling a simulated meter over a pseudo-terminal: what the host stores and prints, and what
// it hands back to the meter after a restart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

class HostPolling : public HostTest {};

// `base` is a copy, so the caller's arguments stay as they were and the result can be nested in a
// call.
std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST_F(HostPolling, EachRoundStoresTheWordsTheMeterServed) {
  SimProcess sim;
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  const HostRun run = HostRun::Of(With(Base(config), {"--rounds", "5", "--interval", "20", "--json"}), dir_, true);
  ASSERT_EQ(0, run.status) << run.err;

  const std::vector<SimProcess::Entry> requests = sim.entries();
  ASSERT_EQ(5u, requests.size());
  for (const SimProcess::Entry& r : requests) {
    EXPECT_EQ(1, r.unit);
    EXPECT_EQ(3, r.function);
    EXPECT_EQ(10, r.address);
    EXPECT_EQ(48, r.count);
    EXPECT_EQ("ok", r.outcome);
  }
  // What the simulator logged as served is the reference for everything below: the stored rows by
  // index, then the printed snapshots.
  const std::vector<std::vector<uint16_t> > served = ServedReads(sim);

  const StoreContents store = Store();
  ASSERT_EQ(5u, store.history.size());
  for (size_t i = 0; i < store.history.size(); ++i) {
    const StoreContents::Row& row = store.history[i];
    SCOPED_TRACE("history row " + std::to_string(i));
    EXPECT_EQ(12, row.data_id);
    EXPECT_EQ(5156, row.record_id);
    ASSERT_EQ(107u, row.record.size());
    const MeterRecord record = MeterRecord::Decode(row.record);
    EXPECT_EQ(12u, record.data_id);
    EXPECT_EQ(served[i], record.regs);
    EXPECT_GE(record.year, 2000);
    EXPECT_GE(record.month, 1);
    EXPECT_LE(record.month, 12);
    EXPECT_GE(record.day, 1);
    EXPECT_LE(record.day, 31);
  }
  // The cache holds what the last round published, which is what it saved.
  ASSERT_EQ(1u, store.cache.size());
  EXPECT_EQ(12, store.cache[0].data_id);
  EXPECT_EQ(5156, store.cache[0].record_id);
  EXPECT_EQ(store.history.back().record, store.cache[0].record);

  const std::vector<Json::Value> rounds = run.Lines("round");
  ASSERT_EQ(5u, rounds.size());
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE("round line " + std::to_string(i));
    const Json::Value& r = rounds[i];
    EXPECT_EQ(12u, r["dataId"].asUInt());
    // Polls count from 1, the vector from 0. With no poll failing, the poll number and the count
    // of completed rounds stay equal; a failed one would set them apart.
    EXPECT_EQ(static_cast<int>(i + 1), r["poll"].asInt());
    EXPECT_EQ("poll", r["source"].asString());
    EXPECT_TRUE(r["ok"].asBool());
    EXPECT_EQ("online", r["state"].asString());
    EXPECT_EQ(static_cast<int>(i + 1), r["rounds"].asInt());
    EXPECT_EQ(25u, r["snapshot"].size());
  }
  // The plug-in rebuilds its snapshot once per second of round time, so only the first round's
  // snapshot is sure to be that round's own; later ones may repeat an earlier round's.
  const Json::Value& first = rounds[0]["snapshot"];
  // Indexes count from register 10: word 0 is register 10, word 6 is 16 and word 12 is 22. The
  // first two are shown unscaled and compare exactly; the third is divided by 1000, hence the
  // comparison with a float's tolerance.
  EXPECT_EQ(served[0][0], first["Ua"].asDouble());
  EXPECT_EQ(served[0][6], first["Ia"].asDouble());
  EXPECT_FLOAT_EQ(served[0][12] / 1000.0f, first["P\xE6\x80\xBB"].asFloat());  // P总
  for (size_t i = 1; i < rounds.size(); ++i) {
    bool earlier = false;
    // Compares with this round and those before it, never a later one: a snapshot may lag but
    // cannot show words not served yet.
    for (size_t j = 0; j <= i; ++j) earlier = earlier || rounds[i]["snapshot"]["Ua"].asDouble() == served[j][0];
    EXPECT_TRUE(earlier) << "round line " << i;
  }
  // The counters are the last line of the run, after the round lines.
  const Json::Value& counters = run.lines.back();
  EXPECT_EQ("counters", counters["type"].asString());
  EXPECT_EQ(5, counters["counters"]["rounds"].asInt());
  EXPECT_EQ(0, counters["counters"]["timeouts"].asInt());
}

TEST_F(HostPolling, TheTableShowsEachRoundAndThePluginsOwnLines) {
  // Register 10 is pinned, so the value expected in the table below is known beforehand.
  SimProcess sim({"--freeze", "--set", "10=2301"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path()));
  const HostRun run = HostRun::Of(With(Base(config), {"--rounds", "2", "--interval", "20"}), dir_, false);
  ASSERT_EQ(0, run.status) << run.err;
  // Without --json the plug-in's own lines share stdout with the table. Two rounds give two of
  // each line.
  EXPECT_EQ(2, Occurrences(run.out, "rvSize is 0\n"));
  EXPECT_EQ(2, Occurrences(run.out, "QLT507D::DeviceIoControl 801\n"));
  EXPECT_NE(std::string::npos, run.out.find("device 12  poll 1  round 1  online"));
  EXPECT_NE(std::string::npos, run.out.find("device 12  poll 2  round 2  online"));
  EXPECT_NE(std::string::npos, run.out.find("Ua                2301"));
  EXPECT_NE(std::string::npos, run.out.find("rounds 2, restored 0, time-outs 0, CRC errors 0"));
}

// Two meters with different values in register 10, 1111 and then 2222, tell a record restored from
// the store from one that was polled.
TEST_F(HostPolling, ARestartHandsTheLastRecordBackFirst) {
  std::vector<uint16_t> cached_regs;
  {
    // This simulator lives only in this block, so it is gone before the second one starts. The
    // store in the test's directory outlives it and carries the record over.
    SimProcess first({"--freeze", "--set", "10=1111"});
    const std::string config = WriteFile("first.json", OneDevice(12, first.path()));
    const HostRun run = HostRun::Of(With(Base(config), {"--rounds", "2", "--interval", "20"}), dir_, false);
    ASSERT_EQ(0, run.status) << run.err;
    const StoreContents store = Store();
    ASSERT_EQ(1u, store.cache.size());
    cached_regs = MeterRecord::Decode(store.cache[0].record).regs;
    // The rest of the test means nothing unless the cache holds the first meter's value, so stop
    // here if it does not.
    ASSERT_EQ(1111, cached_regs[0]);
  }
  // Taken between the two runs, as the state the second run must add to without changing it.
  const StoreContents before = Store();

  SimProcess second({"--freeze", "--set", "10=2222"});
  const std::string config = WriteFile("second.json", OneDevice(12, second.path()));
  const HostRun run = HostRun::Of(With(Base(config), {"--rounds", "1", "--json"}), dir_, true);
  ASSERT_EQ(0, run.status) << run.err;

  // One polled round gives at least two lines: the restored record first, then the poll.
  ASSERT_GE(run.lines.size(), 2u);
  const Json::Value& restored = run.lines[0];
  EXPECT_EQ("round", restored["type"].asString());
  EXPECT_EQ("cache", restored["source"].asString());
  // The restored round comes before any polling: its poll number is 0, the meter's state is not
  // known yet, and it counts under "restored" and not under "rounds".
  EXPECT_EQ(0, restored["poll"].asInt());
  EXPECT_EQ("unknown", restored["state"].asString());
  // 1111 can only come from the cache, as the meter now on the line serves 2222.
  EXPECT_EQ(1111.0, restored["snapshot"]["Ua"].asDouble());
  EXPECT_EQ(1, restored["counters"]["restored"].asInt());
  EXPECT_EQ(0, restored["counters"]["rounds"].asInt());
  EXPECT_EQ("poll", run.lines[1]["source"].asString());

  // The restored record is a completed round: saved again, with the cached words, then the poll's.
  const StoreContents after = Store();
  // Two rows more than before: with 2 rows from the first run, row 2 is the restored record saved
  // again and row 3 the poll's.
  ASSERT_EQ(before.history.size() + 2, after.history.size());
  for (size_t i = 0; i < before.history.size(); ++i) EXPECT_EQ(before.history[i], after.history[i]);
  const MeterRecord again = MeterRecord::Decode(after.history[before.history.size()].record);
  EXPECT_EQ(12u, again.data_id);
  EXPECT_EQ(cached_regs, again.regs);
  // at(0) throws if the second meter served no read, so the test fails instead of reading past an
  // empty vector.
  EXPECT_EQ(ServedReads(second).at(0), MeterRecord::Decode(after.history.back().record).regs);
}

}  // namespace
