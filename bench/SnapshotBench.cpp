// The snapshot requests: 801 on a current document against the bare writer of the same
// document, 801 right after a new round (rebuild in place), and 803.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "HeapDelta.h"
#include "MeterRig.h"
#include "PairedRun.h"
#include "RoundLine.h"
#include "StdoutToNull.h"

namespace {

void BM_Snapshot801Current(benchmark::State& state) {
  MeterRig rig;
  StdoutToNull quiet;
  char out[4096];
  int used = 0;
  HeapDelta heap;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.meter().DeviceIoControl(801, nullptr, 0, out, sizeof out, used));
    benchmark::ClobberMemory();
  }
  heap.Report(state);
  state.SetLabel(std::to_string(used) + "-byte text");
}
BENCHMARK(BM_Snapshot801Current);

// What 801 cannot do without: the compact text of the same document.
void BM_BareFastWriter(benchmark::State& state) {
  MeterRig rig;
  const Json::Value& doc = rig.Document();
  StdoutToNull quiet;
  size_t size = 0;
  HeapDelta heap;
  for (auto _ : state) {
    const std::string text = Json::FastWriter().write(doc);
    benchmark::DoNotOptimize(text.data());
    size = text.size();
  }
  heap.Report(state);
  state.SetLabel(std::to_string(size) + "-byte text");
}
BENCHMARK(BM_BareFastWriter);

// The same two in alternating blocks: the ratio 801 is judged by.
void BM_Pair801VsWriter(benchmark::State& state) {
  MeterRig rig;
  const Json::Value& doc = rig.Document();
  StdoutToNull quiet;
  char out[4096];
  int used = 0;
  RunPaired(
      state, 8,
      [&] {
        benchmark::DoNotOptimize(rig.meter().DeviceIoControl(801, nullptr, 0, out, sizeof out, used));
        benchmark::ClobberMemory();
      },
      [&] {
        const std::string text = Json::FastWriter().write(doc);
        benchmark::DoNotOptimize(text.data());
      });
}
BENCHMARK(BM_Pair801VsWriter);

// A round's time changes at most once a second, so each iteration makes the meter forget
// when its document was built: the request then rebuilds it in place from the last round,
// as the first request after a new round does.
void BM_Snapshot801Rebuild(benchmark::State& state) {
  MeterRig rig;
  StdoutToNull quiet;
  const std::string before = rig.SnapshotText();
  char out[4096];
  int used = 0;
  HeapDelta heap;
  for (auto _ : state) {
    rig.meter().ForgetDocTime();
    benchmark::DoNotOptimize(rig.meter().DeviceIoControl(801, nullptr, 0, out, sizeof out, used));
    benchmark::ClobberMemory();
  }
  heap.Report(state);
  if (std::string(out, static_cast<size_t>(used)) != before) state.SkipWithError("a rebuild changed the text");
}
BENCHMARK(BM_Snapshot801Rebuild);

void BM_Snapshot803(benchmark::State& state) {
  MeterRig rig;
  StdoutToNull quiet;
  const Json::Value* doc = nullptr;
  int used = 0;
  HeapDelta heap;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.meter().DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, used));
    benchmark::ClobberMemory();
  }
  heap.Report(state);
}
BENCHMARK(BM_Snapshot803);

// A rebuild in place against 801 on a current document, in alternating blocks.
void BM_Pair801RebuildVsCurrent(benchmark::State& state) {
  MeterRig rig;
  StdoutToNull quiet;
  char out[4096];
  int used = 0;
  RunPaired(
      state, 8,
      [&] {
        rig.meter().ForgetDocTime();
        benchmark::DoNotOptimize(rig.meter().DeviceIoControl(801, nullptr, 0, out, sizeof out, used));
        benchmark::ClobberMemory();
      },
      [&] {
        benchmark::DoNotOptimize(rig.meter().DeviceIoControl(801, nullptr, 0, out, sizeof out, used));
        benchmark::ClobberMemory();
      });
}
BENCHMARK(BM_Pair801RebuildVsCurrent);

// 803 against the round's output line, in alternating blocks: 803 prints a line of the same
// kind, its "QLT507D::DeviceIoControl 803", before it does anything else.
void BM_Pair803VsLine(benchmark::State& state) {
  MeterRig rig;
  StdoutToNull quiet;
  const Json::Value* doc = nullptr;
  int used = 0;
  RunPaired(
      state, 64,
      [&] {
        benchmark::DoNotOptimize(rig.meter().DeviceIoControl(803, nullptr, 0, &doc, sizeof doc, used));
        benchmark::ClobberMemory();
      },
      [] { PrintRoundLine(); });
}
BENCHMARK(BM_Pair803VsLine);

}  // namespace
