// A bounded, unpaced run of qlt507d-host against a simulated meter with faults at fixed places:
// afterwards one history row per answered poll, each holding the words the meter served for
// that poll, counters that match the faults the meter injected, and the host's resident memory
// flat from warm-up to the end. QLT507D_SOAK_POLLS sets the number of polls (default 300).
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostTest.h"

namespace {

const int kDefaultPolls = 300;
const int kPageKiB = 4;
// RSS may grow by the pages SQLite adds to its page cache (each page plus its header, up to its
// cache size of 2 MB) and by this many pages more, nothing else.
const int kSlackPages = 16;
const long kPageHeaderBytes = 512;

int PollsToRun() {
  const char* text = std::getenv("QLT507D_SOAK_POLLS");
  if (text == nullptr || *text == '\0') return kDefaultPolls;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < 1 || n > 10000000) {
    ADD_FAILURE() << "QLT507D_SOAK_POLLS must be a whole number of polls, not '" << text << "'";
    return kDefaultPolls;
  }
  return static_cast<int>(n);
}

// VmRSS of a running process in KiB; -1 once it has ended (a zombie has none).
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The store's size in bytes as SQLite sees it (WAL included); -1 while it is not readable yet.
long long StoreBytes(const std::string& path) {
  sqlite3* db = nullptr;
  long long bytes = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      bytes = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return bytes;
}

// Counts the lines of a file that grows, reading only what was added since the last call.
class GrowingFileLines {
 public:
  explicit GrowingFileLines(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~GrowingFileLines() {
    if (fd_ >= 0) close(fd_);
  }
  GrowingFileLines(const GrowingFileLines&) = delete;
  GrowingFileLines& operator=(const GrowingFileLines&) = delete;

  long Count() {
    char buffer[8192];
    for (ssize_t n; fd_ >= 0 && (n = read(fd_, buffer, sizeof buffer)) > 0;)
      for (ssize_t i = 0; i < n; ++i) lines_ += buffer[i] == '\n' ? 1 : 0;
    return lines_;
  }

 private:
  int fd_;
  long lines_ = 0;
};

// What the meter does with request number `sequence`: the first rule that fires wins, and each
// rule counts every request.
std::string ExpectedOutcome(long sequence) {
  if (sequence % 17 == 0) return "silent";
  if (sequence % 23 == 0) return "crc";
  if (sequence % 29 == 0) return "exception";
  if (sequence % 31 == 0) return "delay";
  return "ok";
}

bool Answered(const std::string& outcome) { return outcome == "ok" || outcome == "delay"; }

struct Sample {
  long polls = 0;
  long rss_kib = -1;
};

class HostSoak : public HostTest {};

TEST_F(HostSoak, EveryAnsweredPollIsStoredIntactAndMemoryStaysFlat) {
  const int polls = PollsToRun();
  const long warm_up = std::max(50, polls / 5);
  // A late answer here is late within the time-out, so it still makes a round: unpaced, an
  // answer after the time-out would arrive during the next poll's exchange (HostLineFaultTest
  // has the late answer past the time-out, with room before the next poll).
  SimProcess sim({"--fault", "silent:every=17", "--fault", "crc:every=23", "--fault", "exception:every=29", "--fault",
                  "delay:every=31", "--delay-ms", "5"});
  const std::string config = WriteFile("meter.json", OneDevice(12, sim.path(), "\"timeoutMs\": 250"));
  std::vector<std::string> args = Base(config);
  for (const std::string& a : {std::string("--rounds"), std::to_string(polls), std::string("--interval"),
                               std::string("1"), std::string("--json")})
    args.push_back(a);

  HostProcess host(args, dir_);
  GrowingFileLines progress(sim.logPath());
  Sample warm, last;
  long long store_at_warm_up = -1;
  long seen = 0;
  auto moved = std::chrono::steady_clock::now();
  while (host.Running()) {
    const long done = progress.Count();
    const long rss = ResidentKiB(host.pid());
    // Once the last request is out the program ends, freeing what it holds: no sample then.
    if (rss > 0 && done < polls) {
      last = Sample{done, rss};
      if (warm.rss_kib < 0 && done >= warm_up) {
        warm = last;
        store_at_warm_up = StoreBytes(Path("store.db"));
      }
    }
    // Not a time limit on the run: a host that stops polling altogether is a hang.
    const auto now = std::chrono::steady_clock::now();
    if (done != seen) {
      seen = done;
      moved = now;
    } else if (now - moved > HostProcess::kPatience) {
      FAIL() << "no poll for " << HostProcess::kPatience.count() << " s after " << done << "; stderr:\n" << host.Err();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(0, host.Wait()) << host.Err();

  // The meter's side: one read per poll, its outcome where the fault rules put it.
  const std::vector<SimProcess::Entry> log = sim.entries();
  ASSERT_EQ(static_cast<size_t>(polls), log.size());
  std::map<std::string, int> outcomes;
  std::vector<std::vector<uint16_t> > served;
  for (const SimProcess::Entry& e : log) {
    ASSERT_EQ(3, e.function) << "request " << e.sequence;
    EXPECT_EQ(ExpectedOutcome(e.sequence), e.outcome) << "request " << e.sequence;
    ++outcomes[e.outcome];
    if (Answered(e.outcome)) served.push_back(e.words);
  }

  // The host's side: a round exactly for each answered poll.
  const std::vector<Json::Value> rounds = host.Lines("round");
  ASSERT_EQ(log.size(), rounds.size());
  int false_rounds = 0, missed_rounds = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const bool answered = Answered(log[i].outcome);
    false_rounds += !answered && rounds[i]["ok"].asBool() ? 1 : 0;
    missed_rounds += answered && !rounds[i]["ok"].asBool() ? 1 : 0;
  }
  EXPECT_EQ(0, false_rounds);
  EXPECT_EQ(0, missed_rounds);
  const std::vector<Json::Value> counters = host.Lines("counters");
  ASSERT_EQ(1u, counters.size());
  const Json::Value& n = counters[0]["counters"];
  EXPECT_EQ(polls, n["polls"].asInt());
  EXPECT_EQ(static_cast<int>(served.size()), n["rounds"].asInt());
  EXPECT_EQ(outcomes["silent"], n["timeouts"].asInt());
  EXPECT_EQ(outcomes["crc"], n["crcErrors"].asInt());
  EXPECT_EQ(outcomes["exception"], n["exceptions"].asInt());
  for (const char* name : {"malformed", "lineDown", "reconnects"}) EXPECT_EQ(0, n[name].asInt()) << name;

  // Stored: each answered poll's words, in order.
  const StoreContents store = Store();
  const long long store_at_end = StoreBytes(Path("store.db"));
  long damaged = 0;
  const size_t common = std::min(served.size(), store.history.size());
  for (size_t i = 0; i < common; ++i) {
    const StoreContents::Row& row = store.history[i];
    const bool intact = row.data_id == 12 && row.record_id == 5156 && row.record.size() == 107 &&
                        MeterRecord::Decode(row.record).data_id == 12 &&
                        MeterRecord::Decode(row.record).regs == served[i];
    if (!intact && damaged++ < 5) ADD_FAILURE() << "history row " << i << " is not the " << i + 1 << "th answer";
  }
  const long lost = static_cast<long>(served.size()) - static_cast<long>(store.history.size());
  EXPECT_EQ(served.size(), store.history.size());
  EXPECT_EQ(0, damaged);

  // Memory: page-granular, so a handful of pages either way is noise.
  ASSERT_GT(warm.rss_kib, 0) << "no sample after " << warm_up << " polls";
  ASSERT_GE(store_at_warm_up, 0);
  const long long store_pages = (store_at_end - store_at_warm_up) / (kPageKiB * 1024);
  const long growth_kib = last.rss_kib - warm.rss_kib;
  const long allowed_kib =
      static_cast<long>(store_pages * (kPageKiB * 1024 + kPageHeaderBytes) / 1024) + kSlackPages * kPageKiB;

  std::printf(
      "soak: %d polls, %d rounds, %zu history rows, %ld lost, %ld damaged\n"
      "soak: faults seen: %d silent, %d crc, %d exception, %d delay (within the time-out); "
      "counted: %d time-outs, %d CRC errors, %d exceptions\n"
      "soak: VmRSS %ld KiB after %ld polls, %ld KiB after %ld polls: %+ld KiB; allowed %ld KiB "
      "(store grew by %lld pages of 4 KiB, plus %d pages)\n",
      n["polls"].asInt(), n["rounds"].asInt(), store.history.size(), lost, damaged, outcomes["silent"], outcomes["crc"],
      outcomes["exception"], outcomes["delay"], n["timeouts"].asInt(), n["crcErrors"].asInt(), n["exceptions"].asInt(),
      warm.rss_kib, warm.polls, last.rss_kib, last.polls, growth_kib, allowed_kib, store_pages, kSlackPages);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's quarantine keeps freed memory resident; its leak check covers this build.
  std::printf("soak: resident memory not judged under AddressSanitizer\n");
#else
  EXPECT_LE(growth_kib, allowed_kib) << "resident memory grew after warm-up";
#endif
}

}  // namespace
