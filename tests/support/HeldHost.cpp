#include "HeldHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "HostProcess.h"
#include "TempDir.h"

namespace {

// Fills the pipe until a write would block; returns how many bytes went in.
size_t Fill(int write_end) {
  const int flags = fcntl(write_end, F_GETFL);
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, '\n');
  size_t filled = 0;
  for (;;) {
    const ssize_t n = write(write_end, chunk.data(), chunk.size());
    if (n > 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // The flag belongs to the open file, which the program shares: its writes must block.
  fcntl(write_end, F_SETFL, flags);
  return filled;
}

}  // namespace

HeldHost::HeldHost(const std::vector<std::string>& arguments, const std::string& directory)
    : err_path_(directory + "/held-host-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".err") {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  read_end_ = ends[0];
  // The smallest pipe there is, so that a little filler makes it full.
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  filler_ = Fill(ends[1]);

  std::vector<std::string> argv{HostProcess::Program()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  try {
    child_.Start(argv, directory, ends[1], std::string(), err_path_);
  } catch (...) {
    close(ends[1]);
    close(read_end_);
    throw;
  }
  // Only the program keeps the write end, so the pipe ends when the program does.
  close(ends[1]);
}

HeldHost::~HeldHost() {
  child_.Kill();
  if (drain_.joinable()) {
    drain_.join();
  } else {
    close(read_end_);
  }
}

void HeldHost::Release() {
  if (drain_.joinable()) return;
  drain_ = std::thread(&HeldHost::Drain, this);
}

void HeldHost::Drain() {
  size_t skip = filler_;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(read_end_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t from = 0;
    if (skip > 0) {
      from = std::min(skip, static_cast<size_t>(n));
      skip -= from;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    out_.append(buffer + from, static_cast<size_t>(n) - from);
  }
  close(read_end_);
}

bool HeldHost::Running() { return child_.Running(); }

int HeldHost::Wait() {
  const int status = child_.Wait([this] { return Err(); });
  if (drain_.joinable()) drain_.join();
  return status;
}

bool HeldHost::WaitFor(const std::function<bool()>& condition) {
  // Whatever the program wrote before it ended is in by the time the pipe is closed.
  return child_.WaitFor(condition, [this] {
    if (drain_.joinable()) drain_.join();
  });
}

void HeldHost::Signal(int signal) { child_.Signal(signal); }

std::string HeldHost::Err() const { return ReadFile(err_path_); }

std::vector<Json::Value> HeldHost::Lines(const std::string& type) const {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = out_;
  }
  return OfType(JsonLines(out), type);
}
