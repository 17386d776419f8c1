// Costs read against the bare identification step measured earlier in the same process.
//
// A ratio between two processes would mix two machine states (clock, cache, the other load on a
// shared machine); within one process the bare step and the case measured after it see the same.
// Every figure here is thread CPU time per iteration, not wall time: a core taken away by another
// process in the middle of a run must not enter a ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <optional>
#include <string>

namespace lmsview::bench {

// Thread CPU time across a benchmark's timed loop: construct it right before the loop.
class LoopCpuTime {
 public:
  LoopCpuTime();
  // Nanoseconds per iteration since construction; call right after the loop.
  double ns_per_iteration(const benchmark::State& state) const;

 private:
  timespec start_{};
};

// Records the bare step's cost, the denominator of every ratio that follows.
void set_bare_step(double ns);

// Sets the counter x_bare (ns over the bare step's ns; only when the bare step has run) and keeps
// ns and the ratio under key for relative_cost_median().
void report_relative(benchmark::State& state, const std::string& key, double ns);

struct RelativeCost {
  double ns;
  std::optional<double> ratio;  // absent when the bare step did not run first
};

// The median over the runs kept under key (repetitions give several), if any.
std::optional<RelativeCost> relative_cost_median(const std::string& key);

}  // namespace lmsview::bench
