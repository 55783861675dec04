// Bytes the store makes the kernel write for each stored row (/proc/self/io write_bytes), 1 and
// 8 meters at one poll a second: the store's grouped commits against one commit a poll, on a
// real (not tmpfs) file system. A simulated second is one group: all meters' rows, then a
// flush, which is what a commit interval of 1000 ms gives at one poll a second; with
// --commit-ms N a group holds N/1000 seconds of rows.
//
//   store_write_bench [--dir DIR] [--seconds S] [--commit-ms N]
//
// Prints one line per case and exits 1 when the grouped store writes more than 4 times the
// row's size per row at 8 meters (the row's size: the database file's bytes per row).
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "store/HistoryStore.h"

namespace {

const long kTmpfsMagic = 0x01021994;

long long WriteBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  return -1;
}

struct Figure {
  double written_per_row = 0;
  double row_size = 0;
};

Figure Run(const std::string& dir, int meters, int seconds, int group_seconds, bool per_poll) {
  const std::string path = dir + "/bench.db";
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  StoreOptions options;
  options.commit_ms = 3600000;  // only the flushes below commit
  HistoryStore store;
  std::string error;
  if (!store.Open(path, options, error)) {
    std::fprintf(stderr, "store_write_bench: %s: %s\n", path.c_str(), error.c_str());
    std::exit(2);
  }
  std::string record(107, '\0');
  const long long before = WriteBytes();
  for (int s = 0; s < seconds; ++s) {
    for (int m = 0; m < meters; ++m) {
      // Words that change from round to round, as a meter's do.
      for (size_t i = 4; i < record.size(); i += 7) record[i] = static_cast<char>(s * 31 + m * 7 + static_cast<int>(i));
      // As the host queues a round: the cache row when the device publishes, then its history row.
      store.PutCache(static_cast<uint32_t>(m + 1), 5156, record.data(), 107, error);
      store.AppendHistory(static_cast<uint32_t>(m + 1), 5156, record.data(), 107, error, HistoryStore::Source::Poll);
      if (per_poll) store.Flush();
    }
    if (!per_poll && (s + 1) % group_seconds == 0) store.Flush();
  }
  store.Close();
  const long long written = WriteBytes() - before;
  struct stat st;
  stat(path.c_str(), &st);
  const double rows = static_cast<double>(meters) * seconds;
  Figure f;
  f.written_per_row = static_cast<double>(written) / rows;
  f.row_size = static_cast<double>(st.st_size) / rows;
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  int seconds = 1800;
  int commit_ms = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--commit-ms") == 0)
      commit_ms = std::atoi(argv[i + 1]);
  }
  const int group_seconds = commit_ms >= 1000 ? commit_ms / 1000 : 1;
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) == kTmpfsMagic || WriteBytes() < 0) {
    std::fprintf(stderr,
                 "store_write_bench: %s: needs a disk file system (tmpfs writes nothing back) and /proc/self/io\n",
                 dir.c_str());
    return 2;
  }
  std::printf(
      "| meters | commit | bytes written per row | row size in the file | ratio | one commit a poll: per row | ratio "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  bool met = true;
  for (int meters : {1, 8}) {
    const Figure grouped = Run(dir, meters, seconds, group_seconds, false);
    const Figure single = Run(dir, meters, seconds, 1, true);
    const double ratio = grouped.written_per_row / grouped.row_size;
    std::printf("| %d | %d ms | %.0f | %.0f | %.1f | %.0f | %.1f |\n", meters, group_seconds * 1000,
                grouped.written_per_row, grouped.row_size, ratio, single.written_per_row,
                single.written_per_row / single.row_size);
    if (meters == 8 && !(ratio <= 4.0)) met = false;
  }
  std::printf("8 meters: at most 4 times the row's size per row: %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
