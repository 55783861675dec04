// Many meters in one process on one in-memory line: the heap each meter holds once it has
// completed a round and built its snapshot, and the time of one round per meter. Both should
// be the same for 1 meter and for 1000.
#include <benchmark/benchmark.h>

#include "HeapDelta.h"
#include "MeterFleet.h"
#include "PairedRun.h"
#include "StdoutToNull.h"

namespace {

void BM_ScaleRounds(benchmark::State& state) {
  MeterFleet fleet(static_cast<size_t>(state.range(0)));
  if (!fleet.ok()) {
    state.SkipWithError("a round or a snapshot failed");
    return;
  }
  StdoutToNull quiet;
  const double meters = static_cast<double>(fleet.size());
  HeapDelta heap;
  for (auto _ : state) fleet.PollAll();
  heap.Report(state, meters);

  state.counters["meters"] = meters;
  state.counters["bytes_per_meter"] = fleet.BytesPerMeter();
  state.counters["allocs_per_meter"] = fleet.AllocationsPerMeter();
  state.counters["round_per_meter"] =
      benchmark::Counter(meters, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScaleRounds)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// A round of each of N meters against N rounds of one meter, in alternating blocks: the
// ratio says how much more a round costs when it is one of N meters.
void BM_PairScale(benchmark::State& state) {
  const int meters = static_cast<int>(state.range(0));
  MeterFleet fleet(static_cast<size_t>(meters));
  MeterFleet one(1);
  if (!fleet.ok() || !one.ok()) {
    state.SkipWithError("a round or a snapshot failed");
    return;
  }
  StdoutToNull quiet;
  RunPaired(
      state, 1, [&] { fleet.PollAll(); },
      [&] {
        for (int i = 0; i < meters; ++i) one.PollAll();
      });
}
BENCHMARK(BM_PairScale)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
