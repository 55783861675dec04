#ifndef QLT507D_BENCH_HEAPDELTA_H
#define QLT507D_BENCH_HEAPDELTA_H

#include <benchmark/benchmark.h>

#include "HeapCounter.h"

// The heap traffic of a benchmark's timed loop, reported per iteration (divided by
// `per_iteration` when an iteration does several operations) as the counters allocs (every
// block), news (operator new) and heap_bytes.
class HeapDelta {
 public:
  HeapDelta() : before_(HeapNow()) {}

  void Report(benchmark::State& state, double per_iteration = 1.0) const;

 private:
  HeapStats before_;
};

#endif
