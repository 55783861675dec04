// The heap counter as a preloaded library, for programs run as they are: with
// LD_PRELOAD=libqlt507d_heap_preload.so and QLT507D_HEAP_COUNT_OUT=FILE, the program's blocks
// are counted and, at its exit, one line "allocations N news M bytes B" is appended to FILE.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "HeapCounter.h"

namespace {

__attribute__((destructor)) void ReportHeapCount() {
  const char* path = std::getenv("QLT507D_HEAP_COUNT_OUT");
  if (path == nullptr || *path == '\0') return;
  const HeapStats s = HeapNow();
  char line[128];
  const int len = std::snprintf(line, sizeof line, "allocations %llu news %llu bytes %llu\n",
                                static_cast<unsigned long long>(s.allocations), static_cast<unsigned long long>(s.news),
                                static_cast<unsigned long long>(s.bytes));
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0 || len <= 0) return;
  const ssize_t written = write(fd, line, static_cast<size_t>(len));
  (void)written;
  close(fd);
}

}  // namespace
