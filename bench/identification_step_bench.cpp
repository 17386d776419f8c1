// Cost of one normalised LMS identification step at N = 4000 taps, the work the audio callback
// does 8000 times a second (identification_step_kernels.h).
//
// The vexel case runs with OpenBLAS's default thread count (what the programs use, as they never
// set it) and, if that is not already 1, with one thread. The default-count run is the bare step
// that the later cases of this binary are read against (x_bare); it is registered here, before
// main() registers those, so it always runs first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench_signals.h"
#include "identification_step_kernels.h"
#include "relative_cost.h"
#include "vexel.h"

namespace lmsview::bench {
namespace {

template <class Kernels>
void BM_IdentificationStep(benchmark::State &state) {
  std::unique_ptr<BlasThreads> threads;
  bool is_bare_step = false;
  if constexpr (Kernels::kUsesBlas) {
    is_bare_step = state.range(0) == vexel_get_num_threads();
    threads = std::make_unique<BlasThreads>(state.range(0));
  }
  const ExcitationRecord &signal = ExcitationRecord::get();
  const auto model = std::make_unique<Model>();
  model->reset();
  size_t n = 0;
  const LoopCpuTime cpu;
  for (auto _ : state) {
    const float e = identification_step<Kernels>(*model, signal.x[n], signal.d[n]);
    benchmark::DoNotOptimize(e);
    n = (n + 1) & (ExcitationRecord::kLength - 1);
  }
  const double ns = cpu.ns_per_iteration(state);
  if (is_bare_step) set_bare_step(ns);
  report_relative(state,
                  is_bare_step                ? "bare_step"
                  : Kernels::kUsesBlas        ? "vexel/blas_threads:" + std::to_string(state.range(0))
                                              : "plain_loop",
                  ns);
  state.counters["steps/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The thread counts to measure the BLAS step with: the default, and 1 if that differs.
void blas_thread_counts(benchmark::internal::Benchmark *b) {
  const int32_t def = vexel_get_num_threads();
  b->ArgName("blas_threads")->Arg(def);
  if (def != 1) b->Arg(1);
}

BENCHMARK_TEMPLATE(BM_IdentificationStep, VexelKernels)
    ->Name("identification_step/vexel")
    ->Apply(blas_thread_counts)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK_TEMPLATE(BM_IdentificationStep, PlainLoops)
    ->Name("identification_step/plain_loop")
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace lmsview::bench
