// A chart's read of the history: a day of one-second rounds of one meter (86,400 rows), one
// quantity reduced to 1000 points by GET /devices/ID/history through the control endpoint (on
// its Unix socket, a kept-alive connection), against a plain SELECT of the same rows through
// SQLite in the same run, in alternating blocks; and the bytes each sends.
//
//   history_bench [--dir DIR] [--blocks N]
//
// Prints the figures and exits 1 when the endpoint takes more than 1.5 times the plain SELECT, or
// its answer is more than 64 KiB.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "UnixHttp.h"
#include "base/Quantities.h"
#include "control/ControlServer.h"
#include "service/DeviceService.h"
#include "store/HistoryStore.h"

namespace {

const int64_t kT0 = 1797600000000;
const int kRows = 86400;

class OneMeter : public DeviceService {
 public:
  std::vector<DeviceView> Devices() const override { return {View()}; }
  bool Device(uint32_t id, DeviceView& view) const override {
    view = View();
    return id == 1;
  }
  Submitted Submit(uint32_t, Job) override { return Submitted::UnknownDevice; }
  void AddObserver(DeviceObserver*) override {}

 private:
  static DeviceView View() {
    DeviceView v;
    v.data_id = 1;
    v.state = "online";
    v.interval_ms = 1000;
    return v;
  }
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Fill(const std::string& path) {
  HistoryStore store;
  std::string error;
  if (!store.Open(path, error)) {
    std::fprintf(stderr, "history_bench: %s\n", error.c_str());
    std::exit(2);
  }
  const Quantity& voltage = *Quantities::ByName("voltage_a");
  std::string record(107, '\0');
  for (int from = 0; from < kRows; from += 5000) {
    for (int i = from; i < std::min(kRows, from + 5000); ++i) {
      // A slow swing with a spike now and then, as a voltage has.
      const int word = 2300 + (i / 60) % 40 + (i % 7919 == 0 ? 300 : 0);
      record[4 + 2 * voltage.word] = static_cast<char>(word & 0xff);
      record[5 + 2 * voltage.word] = static_cast<char>(word >> 8);
      store.AppendHistory(1, 5156, record.data(), 107, error, HistoryStore::Source::Poll, kT0 + i * 1000LL);
    }
    // The store's queue holds 20,000 rows at most.
    store.Flush();
  }
  store.Close();
}

// The same rows read plainly: each row's time and record, as a client that reduced them itself
// would have to read them.
size_t PlainSelect(sqlite3* db, int64_t& bytes) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT utc_ms, record FROM history WHERE data_id = 1 AND utc_ms >= ?1 AND utc_ms < ?2 "
                     "ORDER BY id",
                     -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, kT0);
  sqlite3_bind_int64(s, 2, kT0 + kRows * 1000LL);
  size_t rows = 0;
  bytes = 0;
  unsigned sum = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++rows;
    // The record's bytes themselves, as a reduction needs them.
    const unsigned char* record = static_cast<const unsigned char*>(sqlite3_column_blob(s, 1));
    const int n = sqlite3_column_bytes(s, 1);
    if (record != nullptr && n > 5) sum += record[4] + record[5];
    bytes += 8 + n + (sqlite3_column_int64(s, 0) != 0 ? 0 : 1);
  }
  if (sum == 1) std::puts("");  // the sum is used
  sqlite3_finalize(s);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp";
  int blocks = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
    if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
  }
  char pattern[4096];
  std::snprintf(pattern, sizeof pattern, "%s/qlt507d-history-bench.XXXXXX", dir.c_str());
  if (mkdtemp(pattern) == nullptr) return 2;
  const std::string work = pattern;
  const std::string store = work + "/store.db";
  Fill(store);

  OneMeter service;
  ControlServer server(service);
  ControlServer::Settings settings;
  settings.socket_path = work + "/host.sock";
  settings.store_path = store;
  std::string error;
  if (!server.Start(settings, error)) {
    std::fprintf(stderr, "history_bench: %s\n", error.c_str());
    return 2;
  }
  UnixHttp http(settings.socket_path);
  const std::string target = "/devices/1/history?quantity=voltage_a&points=1000&since=" + std::to_string(kT0) +
                             "&until=" + std::to_string(kT0 + kRows * 1000LL);
  sqlite3* db = nullptr;
  sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);

  // Warm both, then alternate: endpoint, SELECT, a few reads each block.
  UnixHttp::Reply reply = http.Send("GET", target);
  int64_t select_bytes = 0;
  const size_t rows = PlainSelect(db, select_bytes);
  const int reads = 5;
  std::vector<double> endpoint_s, select_s;
  for (int b = 0; b < blocks; ++b) {
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < reads; ++r) reply = http.Send("GET", target);
    endpoint_s.push_back(Seconds(std::chrono::steady_clock::now() - t) / reads);
    t = std::chrono::steady_clock::now();
    for (int r = 0; r < reads; ++r) PlainSelect(db, select_bytes);
    select_s.push_back(Seconds(std::chrono::steady_clock::now() - t) / reads);
  }
  sqlite3_close(db);
  server.Stop();
  for (const char* f : {"/store.db", "/store.db-wal", "/store.db-shm", "/host.sock"}) unlink((work + f).c_str());
  rmdir(work.c_str());

  std::sort(endpoint_s.begin(), endpoint_s.end());
  std::sort(select_s.begin(), select_s.end());
  const double endpoint = endpoint_s[endpoint_s.size() / 2];
  const double select = select_s[select_s.size() / 2];
  const double ratio = endpoint / select;
  // The points the answer holds: the numbers of its "t".
  const size_t t_from = reply.body.find("\"t\":[");
  const size_t points =
      t_from == std::string::npos
          ? 0
          : std::count(reply.body.begin() + t_from, reply.body.begin() + reply.body.find(']', t_from), ',') + 1;
  std::printf("rows %zu, status %d, points %zu\n", rows, reply.status, points);
  std::printf("endpoint (reduce to 1000 points, JSON, HTTP): median %.1f ms a read\n", endpoint * 1000);
  std::printf("plain SELECT of the same rows:                median %.1f ms a read\n", select * 1000);
  std::printf("endpoint / SELECT: %.2f (target <= 1.5)\n", ratio);
  std::printf("bytes: answer %zu (target <= 65536); the rows the SELECT read %lld (%.0f times the answer)\n",
              reply.body.size(), static_cast<long long>(select_bytes),
              static_cast<double>(select_bytes) / static_cast<double>(reply.body.size()));
  return reply.status == 200 && points > 0 && points <= 1000 && ratio <= 1.5 && reply.body.size() <= 65536 ? 0 : 1;
}
