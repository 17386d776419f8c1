// Cost of one normalised LMS identification step at N = 4000 taps, the work the audio callback
// does 8000 times a second, in its two implementations (identification_step_kernels.h).
// The vexel case runs with OpenBLAS's default thread count (what the programs use, as they
// never set it) and, if that is not already 1, with one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench_signals.h"
#include "identification_step_kernels.h"
#include "vexel.h"

namespace lmsview::bench {
namespace {

template <class Kernels>
void BM_IdentificationStep(benchmark::State &state) {
  std::unique_ptr<BlasThreads> threads;
  if constexpr (Kernels::kUsesBlas) threads = std::make_unique<BlasThreads>(state.range(0));
  const ExcitationRecord &signal = ExcitationRecord::get();
  const auto model = std::make_unique<Model>();
  model->reset();
  size_t n = 0;
  for (auto _ : state) {
    const float e = identification_step<Kernels>(*model, signal.x[n], signal.d[n]);
    benchmark::DoNotOptimize(e);
    n = (n + 1) & (ExcitationRecord::kLength - 1);
  }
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
