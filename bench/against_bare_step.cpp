#include "against_bare_step.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "bench_signals.h"

namespace lmsview::bench {

namespace {

struct Run {
  benchmark::IterationCount iterations;
  double ns;
  std::optional<double> ratio;
};
std::map<std::string, std::vector<Run>> kept;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

BareStep::BareStep() : model_(std::make_unique<Model>()) { model_->reset(); }

void BareStep::run(int64_t steps) {
  const ExcitationRecord &signal = ExcitationRecord::get();
  for (int64_t k = 0; k < steps; ++k) {
    const float e = identification_step<VexelKernels>(*model_, signal.x[n_], signal.d[n_]);
    benchmark::DoNotOptimize(e);
    n_ = (n_ + 1) & (ExcitationRecord::kLength - 1);
  }
}

// The library calls a benchmark function with growing iteration counts until a run lasts long
// enough and reports only that last run; later repetitions reuse its count. So a call with more
// iterations than the one before replaces it (that one was calibration); any other call is a new
// repetition.
void keep_result(const benchmark::State &state, const std::string &key, double ns,
                 std::optional<double> ratio) {
  const Run run{state.iterations(), ns, ratio};
  std::vector<Run> &runs = kept[key];
  if (!runs.empty() && run.iterations > runs.back().iterations) {
    runs.back() = run;
  } else {
    runs.push_back(run);
  }
}

std::optional<Result> result_median(const std::string &key) {
  const auto it = kept.find(key);
  if (it == kept.end() || it->second.empty()) return std::nullopt;
  std::vector<double> ns, ratio;
  for (const Run &r : it->second) {
    ns.push_back(r.ns);
    if (r.ratio) ratio.push_back(*r.ratio);
  }
  Result c{median(ns), std::nullopt};
  if (!ratio.empty()) c.ratio = median(ratio);
  return c;
}

}  // namespace lmsview::bench
