// lmsview_measure's identification at 48 kHz with a 1 s model (48000 taps), side by side with
// per-sample NLMS over vexel at the same size:
// - cost: CPU time per second of audio ("core_fraction": 0.01 is 1 % of one core). The periodic
//   identification's case pushes one second of microphone signal in 512-frame blocks, one
//   period's FFTs included; the NLMS case runs single steps (vexel_fir + vexel_lms) and scales
//   by 48000 steps per second. The callback's own cost (play and copy) is measured alike.
// - speed and accuracy: one run each, misalignment |w - h|^2 / |h|^2 after 3 s of audio at a
//   40 dB SNR, and for the periodic identification after 30 s beside the least-squares limit
//   N / (T rate SNR); NLMS (mu = 1, white Gaussian excitation) after 3, 10 and 30 s. NLMS
//   needs about a third of a core per second of audio, 10 s for its 30 s; run these with
//   --benchmark_filter=measure/ when wanted.
// The sparse room's energy begins after a loop delay of 1031 samples: NLMS gains about
// 10 log10(N / 1031) = 17 dB in its first model length from that (its regressor then spans
// only the samples played so far), then about 4.3 dB per model length down to its floor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "capture.h"
#include "identification.h"
#include "room_simulation.h"
#include "vexel.h"

namespace lmsview::bench {
namespace {

using measure::IdentificationSettings;
using measure::PeriodicIdentification;
using measure::testing::LoopSimulation;
using measure::testing::Room;

constexpr int64_t kRate = 48000;
constexpr int64_t kTaps = 48000;
constexpr double kSnrDb = 40.0;

const Room& bench_room() {
  static const Room room{{1031, 0.5}, {1199, 0.25}, {1420, -0.15}, {1720, 0.1}, {3400, -0.05},
                         {9000, 0.02}};
  return room;
}

double noise_rms(double rms) {
  double e = 0.0;
  for (const auto& t : bench_room()) e += t.gain * t.gain;
  return std::sqrt(rms * rms * e / std::pow(10.0, kSnrDb / 10.0));
}

// One second of the microphone signal (after the loop has filled), recorded once.
const std::vector<float>& one_second(const PeriodicIdentification& id) {
  static std::vector<float> d = [&] {
    LoopSimulation sim(id, bench_room(), noise_rms(0.1), 3);
    std::vector<float> skip(kRate), out(kRate);
    sim.next(skip.data(), kRate);
    sim.next(out.data(), kRate);
    return out;
  }();
  return d;
}

void BM_PeriodicCost(benchmark::State& state) {
  IdentificationSettings s;
  PeriodicIdentification id(s);
  const std::vector<float>& d = one_second(id);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRate; i += 512) id.push(d.data() + i, std::min<int64_t>(512, kRate - i));
    benchmark::DoNotOptimize(id.model().data());
  }
  // Seconds of CPU per second of audio: one second per iteration.
  state.counters["core_fraction"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CallbackCost(benchmark::State& state) {
  IdentificationSettings s;
  PeriodicIdentification id(s);
  const float* sets[] = {id.excitation(0), id.excitation(1)};
  measure::CaptureShared shared(sets, measure::kSets, kTaps, s.periods_per_set, 1 << 18);
  const unsigned long frames = static_cast<unsigned long>(state.range(0));
  std::vector<float> in(frames, 0.01f), out(frames);
  for (auto _ : state) {
    for (int64_t i = 0; i < kRate; i += static_cast<int64_t>(frames)) {
      measure::capture_callback(in.data(), out.data(), frames, nullptr, 0, &shared);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["core_fraction"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Per-sample NLMS on the doubled delay line of vexel, the four programs' step at 48000 taps.
struct Nlms {
  std::vector<float> xbuf = std::vector<float>(2 * kTaps, 0.0f);
  std::vector<float> w = std::vector<float>(kTaps, 0.0f);
  int64_t index = 0;
  double power = 0.0;  // sum of the squares of the N newest x
  float step(float x, float d, float mu) {
    const float old = vexel_get_fir_lms_buf(xbuf.data(), kTaps - 1, kTaps, index);
    const float y = vexel_fir(x, xbuf.data(), w.data(), kTaps, &index);  // y: the model's output
    power += static_cast<double>(x) * x - static_cast<double>(old) * old;
    const float e = d - y;  // e: prediction error
    const float alpha = static_cast<float>(mu * e / (power + 1e-6));
    vexel_lms(w.data(), alpha, xbuf.data(), kTaps, index);
    return e;
  }
};

void BM_NlmsCost(benchmark::State& state) {
  vexel_set_num_threads(1);
  auto nlms = std::make_unique<Nlms>();
  std::mt19937_64 rng(1);
  std::normal_distribution<float> g(0.0f, 0.1f);
  std::vector<float> x(4096);
  for (float& v : x) v = g(rng);
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nlms->step(x[n], 0.5f * x[(n + 4000) & 4095], 1.0f));
    n = (n + 1) & 4095;
  }
  // One step per sample: CPU per second of audio is 48000 steps.
  state.counters["core_fraction"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / static_cast<double>(kRate),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PeriodicConvergence(benchmark::State& state) {
  for (auto _ : state) {
    IdentificationSettings s;
    PeriodicIdentification id(s);
    LoopSimulation sim(id, bench_room(), noise_rms(0.1), 5);
    const std::vector<double> h = measure::testing::dense(bench_room(), kTaps);
    std::vector<float> d(512);
    double at3 = 0.0;
    while (sim.frame() < 30 * kRate) {
      sim.next(d.data(), 512);
      id.push(d.data(), 512);
      if (at3 == 0.0 && sim.frame() >= 3 * kRate) at3 = measure::misalignment_db(id.model_double(), h);
    }
    state.counters["misalignment_db_3s"] = at3;
    state.counters["misalignment_db_30s"] = measure::misalignment_db(id.model_double(), h);
    state.counters["ls_limit_db_30s"] = 10.0 * std::log10(1.0 / (30.0 * std::pow(10.0, kSnrDb / 10.0)));
  }
}

void BM_NlmsConvergence(benchmark::State& state) {
  vexel_set_num_threads(1);
  for (auto _ : state) {
    auto nlms = std::make_unique<Nlms>();
    std::mt19937_64 rng(2);
    std::normal_distribution<double> g(0.0, 0.1);
    std::normal_distribution<double> noise(0.0, noise_rms(0.1));
    std::vector<float> x(static_cast<size_t>(30 * kRate));
    for (float& v : x) v = static_cast<float>(g(rng));
    const std::vector<double> h = measure::testing::dense(bench_room(), kTaps);
    auto misalignment = [&] {
      return measure::misalignment_db(std::vector<double>(nlms->w.begin(), nlms->w.end()), h);
    };
    for (int64_t n = 0; n < 30 * kRate; ++n) {
      double d = noise(rng);
      for (const auto& t : bench_room()) {
        if (n >= t.index) d += t.gain * x[static_cast<size_t>(n - t.index)];
      }
      nlms->step(x[static_cast<size_t>(n)], static_cast<float>(d), 1.0f);
      if (n + 1 == 3 * kRate) state.counters["misalignment_db_3s"] = misalignment();
      if (n + 1 == 10 * kRate) state.counters["misalignment_db_10s"] = misalignment();
    }
    state.counters["misalignment_db_30s"] = misalignment();
  }
}

BENCHMARK(BM_PeriodicCost)->Name("measure/cost/periodic_48k_1s")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallbackCost)->Name("measure/cost/callback_48k")->Arg(64)->Arg(1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlmsCost)->Name("measure/cost/nlms_vexel_48k_1s")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeriodicConvergence)->Name("measure/convergence/periodic_48k_1s_40dB")->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_NlmsConvergence)->Name("measure/convergence/nlms_vexel_48k_1s_40dB")->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace lmsview::bench
