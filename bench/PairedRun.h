#ifndef QLT507D_BENCH_PAIREDRUN_H
#define QLT507D_BENCH_PAIREDRUN_H

#include <chrono>

#include <benchmark/benchmark.h>

// Times operation `a` against its baseline `b` in alternating blocks of `block` calls each
// (a first, then b first, and so on), so that both meet the same state of a shared machine
// within a fraction of a millisecond. Reports the counters ratio (time of a over time of b),
// a_ns and b_ns (nanoseconds per call).
template <typename A, typename B>
void RunPaired(benchmark::State& state, int block, A&& a, B&& b) {
  using Clock = std::chrono::steady_clock;
  Clock::duration time_a = Clock::duration::zero();
  Clock::duration time_b = Clock::duration::zero();
  bool a_first = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool run_a = (pass == 0) == a_first;
      const Clock::time_point start = Clock::now();
      if (run_a) {
        for (int i = 0; i < block; ++i) a();
      } else {
        for (int i = 0; i < block; ++i) b();
      }
      (run_a ? time_a : time_b) += Clock::now() - start;
    }
    a_first = !a_first;
  }
  const double calls = static_cast<double>(state.iterations()) * block;
  const auto ns = [](Clock::duration d) { return static_cast<double>(std::chrono::nanoseconds(d).count()); };
  state.counters["ratio"] = ns(time_b) > 0 ? ns(time_a) / ns(time_b) : 0.0;
  state.counters["a_ns"] = ns(time_a) / calls;
  state.counters["b_ns"] = ns(time_b) / calls;
}

#endif
