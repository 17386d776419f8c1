// lmsview_measure's sweep processing at 48 kHz: a 5 s exponential sweep from 20 Hz to 21.6 kHz
// (a 0.15 s response: the longest whose harmonic windows fit a 5 s sweep), its period heard
// through a delay of 300 samples with x + 0.1 x^2 and noise at -90 dBFS, then deconvolved into
// the linear and harmonic responses and the third-octave distortion table: what the program does
// between the last sweep's end and the files. Goal: under a second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sweep.h"

namespace lmsview::bench {
namespace {

void BM_SweepProcessing(benchmark::State& state) {
  measure::SweepSettings s;
  s.rate = 48000;
  s.seconds = 5.0;
  s.response_s = 0.15;
  if (!measure::resolve_sweep(s).empty()) {
    state.SkipWithError("the sweep's settings were refused");
    return;
  }
  const measure::ExponentialSweep sweep(s);
  std::vector<double> d(static_cast<size_t>(sweep.period_frames()), 0.0);
  std::mt19937 gen(1);
  std::normal_distribution<double> g(0.0, 3.16e-5);
  for (size_t n = 300; n < d.size(); ++n) {
    const double x = sweep.period()[n - 300];
    d[n] = x + 0.1 * x * x + g(gen);
  }
  size_t bands = 0;
  for (auto _ : state) {
    const measure::SweepResponse r = measure::deconvolve(sweep, d);
    const measure::Distortion t = measure::distortion(sweep, r);
    bands = t.bands.size();
    benchmark::DoNotOptimize(t.bands.data());
  }
  state.counters["sweep_s"] = s.seconds;
  state.counters["period_frames"] = static_cast<double>(sweep.period_frames());
  state.counters["bands"] = static_cast<double>(bands);
}
BENCHMARK(BM_SweepProcessing)->Name("measure/sweep/processing_48k_5s")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lmsview::bench
