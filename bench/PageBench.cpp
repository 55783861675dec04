// The host's cost per connected page: qlt507d-host --quiet polling qlt507d-sim every 20 ms,
// with 0, 1 and 8 pages' event streams (GET /events) open on its TCP endpoint and read as fast
// as they come. The host's processor time (every thread's, /proc/PID/task/*/schedstat) per round
// in blocks of each, one after another, repeated, after a first block of no page before any
// was open: a page that has gone leaves nothing behind.
//
//   page_bench [--blocks N] [--seconds S]
//
// Prints the figures and exits 1 when a page beyond the first costs more than 10 % of what the
// host's round costs with none.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "HostProcess.h"
#include "ParseJson.h"
#include "Loopback.h"
#include "SimProcess.h"
#include "TempDir.h"
#include "UnixHttp.h"

namespace {

// Nanoseconds on a processor, all the process's threads.
long long CpuNs(pid_t pid) {
  long long total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

int Rounds(UnixHttp& http) {
  return ParseJson(http.Send("GET", "/devices").body)["devices"][0]["counters"]["rounds"].asInt();
}

// Event streams read as they come, on a thread of their own.
class Pages {
 public:
  Pages(int port, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(port);
      const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
        std::fprintf(stderr, "page_bench: no event stream\n");
        std::exit(2);
      }
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { Read(); });
  }
  ~Pages() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
  }
  long long Bytes() const { return bytes_; }

 private:
  void Read() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    char buffer[65536];
    while (!stop_) {
      if (p.empty()) {
        usleep(10000);
        continue;
      }
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (pollfd& f : p) {
        if (!(f.revents & POLLIN)) continue;
        const ssize_t n = recv(f.fd, buffer, sizeof buffer, 0);
        if (n > 0) bytes_ += n;
      }
    }
  }

  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> bytes_{0};
  std::thread thread_;
};

struct Block {
  int pages = 0;
  double us_per_round = 0;
  double bytes_per_page_round = 0;
};

Block Measure(pid_t host, UnixHttp& http, int port, int pages, int seconds) {
  Pages open(port, pages);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the streams' first events
  const long long bytes_before = open.Bytes();
  const long long cpu_before = CpuNs(host);
  const int rounds_before = Rounds(http);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int rounds = Rounds(http) - rounds_before;
  const long long cpu = CpuNs(host) - cpu_before;
  Block b;
  b.pages = pages;
  b.us_per_round = rounds > 0 ? cpu / 1000.0 / rounds : 0;
  b.bytes_per_page_round = pages > 0 && rounds > 0 ? double(open.Bytes() - bytes_before) / pages / rounds : 0;
  return b;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = 3;
  int seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  }
  const TempDir temp("qlt507d-page-bench");
  const std::string dir = temp.path();
  SimProcess sim({"--freeze"});
  const std::string config = dir + "/host.json";
  std::ofstream(config) << "{\"devices\": [{\"dataId\": 1, \"portSetting\": {\"device\": \"" << sim.path()
                        << "\", \"timeoutMs\": 200}}]}\n";
  HostProcess host({"--plugin", HostProcess::Plugin(), "--config", config, "--store", dir + "/store.db", "--interval",
                    "20", "--quiet", "--listen", "127.0.0.1:0"},
                   dir);
  std::smatch m;
  std::string err;
  if (!host.WaitFor([&] {
        err = host.Err();
        return std::regex_search(err, m, std::regex("and 127\\.0\\.0\\.1:([0-9]+)"));
      })) {
    std::fprintf(stderr, "page_bench: the host did not serve: %s\n", host.Err().c_str());
    return 2;
  }
  const int port = std::stoi(m[1]);
  UnixHttp http(dir + "/store.db.sock");

  // Before any page: the quiet host as it runs unwatched.
  const Block unwatched = Measure(host.pid(), http, port, 0, seconds);
  std::vector<double> none, one, eight, bytes;
  for (int b = 0; b < blocks; ++b) {
    for (int pages : {0, 1, 8}) {
      const Block x = Measure(host.pid(), http, port, pages, seconds);
      (pages == 0 ? none : pages == 1 ? one : eight).push_back(x.us_per_round);
      if (pages > 0) bytes.push_back(x.bytes_per_page_round);
    }
  }
  host.Signal(SIGTERM);
  host.Wait();

  const double n0 = Median(none), n1 = Median(one), n8 = Median(eight);
  const double further = (n8 - n1) / 7;
  std::printf("host processor time per round (median of %d blocks of %d s, a round every 20 ms):\n", blocks, seconds);
  std::printf("  no page, before any:           %.1f us\n", unwatched.us_per_round);
  std::printf("  no page, after pages:          %.1f us\n", n0);
  std::printf("  1 page:                        %.1f us\n", n1);
  std::printf("  8 pages:                       %.1f us\n", n8);
  std::printf("each page beyond the first: %.2f us a round, %.1f %% of the round with none (target <= 10 %%)\n",
              further, 100 * further / n0);
  std::printf("the first page: %.1f us a round\n", n1 - n0);
  std::printf("bytes a page receives per round: %.0f\n", Median(bytes));
  return further <= 0.10 * n0 ? 0 : 1;
}
