// lmsview_measure's sweep processing at 48 kHz: a 5 s exponential sweep from 20 Hz to 21.6 kHz
// (a 0.15 s response: the longest whose harmonic windows fit a 5 s sweep), its period heard
// through a delay of 300 samples with x + 0.1 x^2 and noise at -90 dBFS, then deconvolved into
// the linear and harmonic responses and the third-octave distortion table: what the program does
// between the last sweep's end and the files. Goal: under a second.
// Two clocks: the same sweep heard through a microphone 20 ppm fast (read between the samples by
// the clock tracker's windowed sinc), its clock read from the sweep's bands, the recording
// resampled and deconvolved again, and the distortion table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "clock_drift.h"
#include "sweep.h"
#include "sweep_clock.h"

namespace lmsview::bench {
namespace {

// The benchmarks' sweep: 5 s at 48 kHz, a 0.15 s response; false (the state told) if refused.
bool five_second_sweep(benchmark::State& state, measure::SweepSettings& s) {
  s.rate = 48000;
  s.seconds = 5.0;
  s.response_s = 0.15;
  if (measure::resolve_sweep(s).empty()) return true;
  state.SkipWithError("the sweep's settings were refused");
  return false;
}

void BM_SweepProcessing(benchmark::State& state) {
  measure::SweepSettings s;
  if (!five_second_sweep(state, s)) return;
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

void BM_SweepTwoClocks(benchmark::State& state) {
  measure::SweepSettings s;
  if (!five_second_sweep(state, s)) return;
  const measure::ExponentialSweep sweep(s);
  constexpr int64_t kH = measure::SincTable::kHalfWidth;
  std::vector<float> x(sweep.period().size() + 2 * kH, 0.0f);  // the period with silence round it
  std::copy(sweep.period().begin(), sweep.period().end(), x.begin() + kH);
  const measure::SincTable sinc;
  std::vector<float> d(sweep.period().size(), 0.0f);
  for (size_t n = 0; n < d.size(); ++n) {
    const double m = static_cast<double>(n) / (1.0 + 20e-6) - 300.0 + static_cast<double>(kH);
    if (m < static_cast<double>(kH) || m + static_cast<double>(kH) + 1.0 >= static_cast<double>(x.size())) continue;
    const double whole = std::floor(m);
    d[n] = static_cast<float>(sinc.at(x.data() + static_cast<int64_t>(whole), m - whole));
  }
  double ppm = 0.0;
  for (auto _ : state) {
    const measure::SweepClock clock = measure::estimate_sweep_clock(sweep, d, {0});
    const measure::SweepResponse r = measure::deconvolve(sweep, measure::corrected_average(sweep, d, {0}, clock.slope));
    const measure::Distortion t = measure::distortion(sweep, r);
    ppm = clock.ppm;
    benchmark::DoNotOptimize(t.bands.data());
  }
  state.counters["ppm"] = ppm;
}
BENCHMARK(BM_SweepTwoClocks)->Name("measure/sweep/two_clocks_48k_5s")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lmsview::bench
