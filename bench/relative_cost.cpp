#include "relative_cost.h"

#include <algorithm>
#include <map>
#include <vector>

namespace lmsview::bench {

namespace {

timespec thread_cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t;
}

std::optional<double> bare_step_ns;

struct Run {
  benchmark::IterationCount iterations;
  double ns;
  std::optional<double> ratio;
};
std::map<std::string, std::vector<Run>> kept;

// The library calls a benchmark function with growing iteration counts until a run lasts long
// enough, and reports only that last run; later repetitions reuse its count. So a call with more
// iterations than the one before replaces it (that one was calibration), any other call is a new
// repetition.
void keep(const std::string& key, const Run& run) {
  std::vector<Run>& runs = kept[key];
  if (!runs.empty() && run.iterations > runs.back().iterations) {
    runs.back() = run;
  } else {
    runs.push_back(run);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

LoopCpuTime::LoopCpuTime() : start_(thread_cpu_now()) {}

double LoopCpuTime::ns_per_iteration(const benchmark::State& state) const {
  const timespec end = thread_cpu_now();
  const double ns = static_cast<double>(end.tv_sec - start_.tv_sec) * 1e9 +
                    static_cast<double>(end.tv_nsec - start_.tv_nsec);
  return ns / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void set_bare_step(double ns) { bare_step_ns = ns; }

void report_relative(benchmark::State& state, const std::string& key, double ns) {
  Run run{state.iterations(), ns, std::nullopt};
  if (bare_step_ns) {
    run.ratio = ns / *bare_step_ns;
    state.counters["x_bare"] = *run.ratio;
  }
  keep(key, run);
}

std::optional<RelativeCost> relative_cost_median(const std::string& key) {
  const auto it = kept.find(key);
  if (it == kept.end() || it->second.empty()) return std::nullopt;
  std::vector<double> ns, ratio;
  for (const Run& r : it->second) {
    ns.push_back(r.ns);
    if (r.ratio) ratio.push_back(*r.ratio);
  }
  RelativeCost c{median(ns), std::nullopt};
  if (!ratio.empty()) c.ratio = median(ratio);
  return c;
}

}  // namespace lmsview::bench
