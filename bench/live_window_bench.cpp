// lmsview_measure --window's main-thread work at 48 kHz with a 1 s model (48000 taps), per
// second of audio (one period):
// - live/noise_48k_1s: the period-difference noise estimator (period_noise.h) fed one second
//   of the microphone in 512-frame blocks, its one FFT per period included;
// - live/picture_48k_1s: one picture: the frame made from the identification (the model and
//   the noise per bin copied, the summary's figures) and drawn on a canvas of the window's size
//   (the smoothed response's 4 s transform, both panels, the text). It is drawn once a period,
//   so its time is both its share of a core and the delay between a period's last frame
//   reaching the main thread and its picture (the window thread then presents it within its
//   10 ms tick).
// "core_fraction": CPU seconds per second of audio (0.01 is 1 % of one core).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "canvas.h"
#include "identification.h"
#include "live_window.h"
#include "period_noise.h"
#include "room_simulation.h"

namespace lmsview::bench {
namespace {

using measure::IdentificationSettings;
using measure::PeriodicIdentification;
using measure::PeriodNoise;
using measure::testing::LoopSimulation;
using measure::testing::Room;

constexpr int64_t kRate = 48000;
constexpr int64_t kTaps = 48000;

const Room& live_room() {
  static const Room room{{1031, 0.5}, {1199, 0.25}, {1420, -0.15}, {1720, 0.1}, {3400, -0.05}, {9000, 0.02}};
  return room;
}

IdentificationSettings live_settings() {
  IdentificationSettings s;
  s.rate = kRate;
  s.taps = kTaps;
  s.seed = 7;
  return s;
}

// Six seconds of the room at about 40 dB SNR through the identification and the noise estimator.
struct Measured {
  PeriodicIdentification id{live_settings()};
  PeriodNoise noise{kTaps, live_settings().periods_per_set, id.excitation(0)};
  Measured() {
    LoopSimulation sim(id, live_room(), 0.001, 3);
    std::vector<float> d(static_cast<size_t>(kRate));
    for (int s = 0; s < 6; ++s) {
      sim.next(d.data(), kRate);
      id.push(d.data(), kRate);
      noise.push(d.data(), kRate);
    }
  }
};

void BM_Noise(benchmark::State& state) {
  PeriodicIdentification id(live_settings());
  PeriodNoise noise(kTaps, live_settings().periods_per_set, id.excitation(0));
  std::vector<float> d(static_cast<size_t>(kRate));
  {
    LoopSimulation sim(id, live_room(), 0.001, 3);
    sim.next(d.data(), kRate);
  }
  for (auto _ : state) {
    for (int64_t i = 0; i < kRate; i += 512) noise.push(d.data() + i, std::min<int64_t>(512, kRate - i));
  }
  state.counters["core_fraction"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Picture(benchmark::State& state) {
  static Measured m;
  lmsview::Canvas canvas(measure::kLiveWidth, measure::kLiveHeight);
  const measure::ViewState view;
  for (auto _ : state) {
    measure::Summary s = measure::summarise(m.id);
    const measure::LiveFrame f = measure::make_live_frame(m.id, s, &m.noise);
    measure::draw_live(canvas, f, view);
    benchmark::DoNotOptimize(canvas.pixel(600, 400));
  }
  state.counters["core_fraction"] = benchmark::Counter(
      1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_Noise)->Name("live/noise_48k_1s")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Picture)->Name("live/picture_48k_1s")->Unit(benchmark::kMillisecond);

}  // namespace lmsview::bench
