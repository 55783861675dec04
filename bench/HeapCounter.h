#ifndef QLT507D_BENCH_HEAPCOUNTER_H
#define QLT507D_BENCH_HEAPCOUNTER_H

#include <cstdint>

// What the process has taken from the heap so far. Every malloc-family call of every library
// (jsoncpp keeps its strings in malloc'd blocks) and every operator new is counted where it
// enters the allocator; sizes are the blocks' usable sizes.
struct HeapStats {
  uint64_t allocations;  // blocks handed out, operator new included
  uint64_t news;         // of those, through operator new
  uint64_t bytes;        // usable bytes handed out
  int64_t live_bytes;    // usable bytes handed out and not yet freed
};

HeapStats HeapNow();

#endif
