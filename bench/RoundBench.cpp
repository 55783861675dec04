// One poll round against the one line a round must print. Standard output goes to
// /dev/null, so both pay the same write(2) and nothing else of the terminal.
#include <benchmark/benchmark.h>

#include "HeapDelta.h"
#include "MeterRig.h"
#include "PairedRun.h"
#include "RoundLine.h"
#include "StdoutToNull.h"

namespace {

// RefreshStatus: the read goes out, is answered inside the exchange, and the answer completes
// the round: stamp, publish, checks, the "rvSize is" line, history.
void BM_PollRound(benchmark::State& state) {
  MeterRig rig;
  if (!rig.PollCompletesRound()) {
    state.SkipWithError("a poll completes no round");
    return;
  }
  StdoutToNull quiet;
  HeapDelta heap;
  for (auto _ : state) rig.Poll();
  heap.Report(state);
}
BENCHMARK(BM_PollRound);

// The round's mandated output alone.
void BM_RoundLineAlone(benchmark::State& state) {
  StdoutToNull quiet;
  HeapDelta heap;
  for (auto _ : state) PrintRoundLine();
  heap.Report(state);
}
BENCHMARK(BM_RoundLineAlone);

// The same two in alternating blocks: the ratio the round is judged by.
void BM_PairRoundVsLine(benchmark::State& state) {
  MeterRig rig;
  StdoutToNull quiet;
  RunPaired(
      state, 64, [&] { rig.Poll(); }, [] { PrintRoundLine(); });
}
BENCHMARK(BM_PairRoundVsLine);

}  // namespace
