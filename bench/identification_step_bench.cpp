// Cost of one normalised LMS identification step at N = 4000 taps, the work the audio callback
// does 8000 times a second: push and filter, error, power estimate, step factor, update.
//
// Two implementations of the same step on the same doubled delay line:
//   vexel       vexel_fir + vexel_lms, i.e. OpenBLAS sdot and saxpy;
//   plain_loop  the same two operations as plain for-loops, built with the project's flags.
// The vexel case runs with OpenBLAS's default thread count (what the programs use, as they
// never set it) and, if that is not already 1, with one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench_signals.h"
#include "vexel.h"

namespace lmsview::bench {
namespace {

constexpr int64_t kTaps = 4000;
constexpr double kPowerSmoothing = 0.9995;
constexpr double kPowerWeight = 1 - kPowerSmoothing;  // evaluated in double, as the step uses it
constexpr double kStepSize = 6e-5;
constexpr float kInitialPower = 100.0f;

struct Model {
  alignas(64) float xbuf[2 * kTaps];
  alignas(64) float w[kTaps];
  int64_t index;
  float pow_est;

  void reset() {
    for (float &v : xbuf) v = 0.0f;
    for (float &v : w) v = 0.0f;
    index = 0;
    pow_est = kInitialPower;
  }
};

struct VexelKernels {
  static constexpr bool kUsesBlas = true;
  static float fir(Model &m, float x) { return vexel_fir(x, m.xbuf, m.w, kTaps, &m.index); }
  static void lms(Model &m, float alpha) { vexel_lms(m.w, alpha, m.xbuf, kTaps, m.index); }
};

struct PlainLoops {
  static constexpr bool kUsesBlas = false;
  static float fir(Model &m, float x) {
    const int64_t i = m.index;
    m.xbuf[i] = x;
    m.xbuf[i + kTaps] = x;
    float y = 0.0f;
    for (int64_t k = 0; k < kTaps; ++k) y += m.xbuf[i + k] * m.w[k];
    m.index = (i + kTaps - 1) % kTaps;
    return y;
  }
  static void lms(Model &m, float alpha) {
    const int64_t s = (m.index + 1) % kTaps;
    for (int64_t k = 0; k < kTaps; ++k) m.w[k] += alpha * m.xbuf[s + k];
  }
};

// One identification step with the arithmetic of the programs' audio callback: e in float,
// power and step factor formed in double and stored as float.
template <class Kernels>
inline float identification_step(Model &m, float x, float d) {
  const float y = Kernels::fir(m, x);
  const float e = d - y;
  const double xd = x;
  m.pow_est = static_cast<float>(static_cast<double>(m.pow_est) * kPowerSmoothing +
                                 (xd * xd) * kPowerWeight);
  const float alpha =
      static_cast<float>((static_cast<double>(e) * kStepSize) / static_cast<double>(m.pow_est));
  Kernels::lms(m, alpha);
  return e;
}

// Holds OpenBLAS at a thread count for one benchmark run.
class BlasThreads {
 public:
  explicit BlasThreads(int64_t count) : saved_(vexel_get_num_threads()) {
    vexel_set_num_threads(static_cast<int32_t>(count));
  }
  ~BlasThreads() { vexel_set_num_threads(saved_); }
  BlasThreads(const BlasThreads &) = delete;
  BlasThreads &operator=(const BlasThreads &) = delete;

 private:
  int32_t saved_;
};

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
