// InitSetting in mode 3 with 20 threshold signals, on a meter that already has them (as a
// controller does when it hands the settings again); what it prints goes to /dev/null.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "HeapDelta.h"
#include "MeterRig.h"
#include "PairedRun.h"
#include "RoundLine.h"
#include "StdoutToNull.h"

namespace {

Json::Value ModeThreeSettings(int signals) {
  Json::Value settings(Json::objectValue);
  settings["appSetting"]["b_mode"] = "3";
  Json::Value& thresholds = settings["thresholdSetting"];
  for (int i = 0; i < signals; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "sig%02d", i);
    Json::Value& signal = thresholds[key];
    signal["SignalName"] = "A相电压过高 " + std::to_string(i);
    signal["NMAlarmID"] = std::to_string(1001 + i);
    signal["ID"] = i + 1;
    signal["SignalNumber"] = std::to_string(3 * i);
  }
  return settings;
}

void BM_InitSetting20Signals(benchmark::State& state) {
  MeterRig rig;
  const Json::Value settings = ModeThreeSettings(20);
  StdoutToNull quiet;
  rig.meter().InitSetting(settings);
  HeapDelta heap;
  for (auto _ : state) benchmark::DoNotOptimize(rig.meter().InitSetting(settings));
  heap.Report(state);
}
BENCHMARK(BM_InitSetting20Signals);

// The same against the round's output line, in alternating blocks.
void BM_PairInitSettingVsLine(benchmark::State& state) {
  MeterRig rig;
  const Json::Value settings = ModeThreeSettings(20);
  StdoutToNull quiet;
  rig.meter().InitSetting(settings);
  RunPaired(
      state, 4, [&] { benchmark::DoNotOptimize(rig.meter().InitSetting(settings)); }, [] { PrintRoundLine(); });
}
BENCHMARK(BM_PairInitSettingVsLine);

}  // namespace
