/*
 * Writes log lines to stderr, dropping those above the current level. The level is atomic and is
 * read without the mutex, which covers only the writing.
 */
#include "base/HostLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::atomic<int> g_level(HostLog::kInfo);
std::mutex g_write;

}  // namespace

bool HostLog::ParseLevel(const std::string& name, Level& level) {
  static const char* const kNames[] = {"error", "warning", "info", "debug"};
  for (int i = 0; i <= kDebug; ++i) {
    // The position in kNames becomes the Level value, so the names must stay in that order.
    if (name == kNames[i]) {
      level = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

void HostLog::SetLevel(Level level) { g_level = level; }

bool HostLog::Shows(Level level) { return level <= g_level; }

void HostLog::Write(Level level, const std::string& text) {
  if (!Shows(level)) return;
  // The whole line is built before the lock is taken, which keeps the locked part short.
  const std::string line = "qlt507d-host: " + text + "\n";
  const std::lock_guard<std::mutex> lock(g_write);
  std::fwrite(line.data(), 1, line.size(), stderr);
}
