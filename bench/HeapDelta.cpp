/*
 * Subtracts the heap totals saved at construction from those read now; kAvgIterations then divides
 * each difference by the iteration count when the benchmark reports it.
 */
#include "HeapDelta.h"

void HeapDelta::Report(benchmark::State& state, double per_iteration) const {
  const HeapStats now = HeapNow();
  const auto per_operation = [&](uint64_t count) {
    return benchmark::Counter(static_cast<double>(count) / per_iteration, benchmark::Counter::kAvgIterations);
  };
  state.counters["allocs"] = per_operation(now.allocations - before_.allocations);
  state.counters["news"] = per_operation(now.news - before_.news);
  state.counters["heap_bytes"] = per_operation(now.bytes - before_.bytes);
}
