// Costs read against the bare identification step (identification_step_kernels.h, vexel kernels at
// OpenBLAS's default thread count, as the programs run them), measured side by side.
//
// On a shared machine the speed of a core drifts with the load on it and its sibling; a ratio
// between two benchmarks run a second apart mixes two machine states. So the case and the bare
// step run in alternating blocks of kBlock calls, each block timed on the thread's CPU clock, and
// the ratio is formed over the same stretch of time. Thread CPU time, not wall time: a core taken
// away by another process in the middle of a block must not enter a ratio.
//
// Reported per case: Time is the case's thread CPU time per call (manual time; the CPU column
// covers a whole pair of blocks and is not a per-call figure), x_bare the ratio to the bare step,
// bare_ns the bare step's own time per call in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "identification_step_kernels.h"

namespace lmsview::bench {

inline constexpr int64_t kBlock = 1000;   // calls per block
inline constexpr int64_t kBlockPairs = 250;  // benchmark iterations: 250 000 calls of each

double thread_cpu_ns();

// The bare step on a model of its own, fed with the recorded excitation and room.
class BareStep {
 public:
  BareStep();
  void run(int64_t steps);

 private:
  std::unique_ptr<Model> model_;
  size_t n_ = 0;
};

// Records a finished run under key: ns per call, and the ratio when there is one.
void keep_result(const benchmark::State& state, const std::string& key, double ns,
                 std::optional<double> ratio);

struct Result {
  double ns;
  std::optional<double> ratio;
};
// The median over the repetitions kept under key, if any ran.
std::optional<Result> result_median(const std::string& key);

// One case against the bare step; register it with ->UseManualTime()->Iterations(kBlockPairs).
template <class Work>
void run_against_bare_step(benchmark::State& state, const std::string& key, Work work) {
  BareStep bare;
  bare.run(kBlock);  // both sides warm before the first timed block
  for (int64_t k = 0; k < kBlock; ++k) work();
  double work_ns = 0;
  double bare_ns = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ns();
    for (int64_t k = 0; k < kBlock; ++k) work();
    const double t1 = thread_cpu_ns();
    bare.run(kBlock);
    const double t2 = thread_cpu_ns();
    work_ns += t1 - t0;
    bare_ns += t2 - t1;
    state.SetIterationTime((t1 - t0) * 1e-9 / static_cast<double>(kBlock));
  }
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(kBlock);
  if (calls == 0 || bare_ns == 0) return;
  state.counters["x_bare"] = work_ns / bare_ns;
  state.counters["bare_ns"] = bare_ns / calls;
  keep_result(state, key, work_ns / calls, work_ns / bare_ns);
}

}  // namespace lmsview::bench
