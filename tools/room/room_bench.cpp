// What the virtual room costs per second of audio: the room model (loudspeaker history,
// convolution, gain, offset and noise) at a rate with a dense response, partitioned against
// the direct form it replaces. The counter core_share is the fraction of one core the room
// takes to keep up with real time.
//
//   build/bin/vroom_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "model.h"
#include "room_model.h"

namespace {

vroom::ImpulseResponse dense_room(std::size_t taps, unsigned rate) {
  std::mt19937 gen(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  vroom::ImpulseResponse ir;
  ir.rate = rate;
  ir.length = taps;
  const double per_tap = std::log(1000.0) / static_cast<double>(taps);
  for (std::size_t k = 0; k < taps; ++k)
    ir.taps.push_back({static_cast<std::uint32_t>(k),
                       0.1 * normal(gen) * std::exp(-per_tap * static_cast<double>(k))});
  return ir;
}

// Arguments: rate (Hz), response length (ms).
void room(benchmark::State& state, vroom::Convolution how) {
  const auto rate = static_cast<unsigned>(state.range(0));
  const auto taps = static_cast<std::size_t>(state.range(0) * state.range(1) / 1000);
  vroom::RoomPath path;
  path.noise_rms = 3.0;
  vroom::Room r(dense_room(taps, rate), {}, path, 256, how);
  std::mt19937 gen(2);
  std::uniform_int_distribution<int> sample(-4096, 4095);
  std::vector<float> x(4096);
  for (float& v : x) v = static_cast<float>(sample(gen));
  // Timed with the whole response in play: the partitioned room runs through its first
  // response length (it must see every sample), the direct form simply starts there.
  std::uint64_t t = 0;
  if (how == vroom::Convolution::kPartitioned) {
    for (; t < taps; ++t) {
      r.play(t, x[t % x.size()]);
      benchmark::DoNotOptimize(r.hear(t));
    }
  } else {
    t = taps;
  }
  const std::size_t block = 256;
  for (auto _ : state) {
    for (std::size_t i = 0; i < block; ++i, ++t) {
      r.play(t, x[t % x.size()]);
      benchmark::DoNotOptimize(r.hear(t));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
  // Seconds of CPU per second of audio.
  state.counters["core_share"] = benchmark::Counter(
      static_cast<double>(block) / rate,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void partitioned(benchmark::State& state) { room(state, vroom::Convolution::kPartitioned); }
void direct(benchmark::State& state) { room(state, vroom::Convolution::kDirect); }

// The longest single frame (the FFT bursts at the block ends, largest every 32768 frames),
// over 65536 frames after the first response length: counter worst_frame_us.
void partitioned_burst(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  const auto taps = static_cast<std::size_t>(state.range(0) * state.range(1) / 1000);
  vroom::Room r(dense_room(taps, rate), {}, {}, 256, vroom::Convolution::kPartitioned);
  std::uint64_t t = 0;
  for (; t < taps; ++t) {
    r.play(t, static_cast<float>(t % 4096));
    benchmark::DoNotOptimize(r.hear(t));
  }
  double worst = 0.0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 65536; ++i, ++t) {
      r.play(t, static_cast<float>(t % 4096));
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(r.hear(t));
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      worst = std::max(worst, took.count());
    }
  }
  state.counters["worst_frame_us"] = worst;
}

// A wire through the room's path `path` at `rate`, sample by sample: its share of one core.
void run_wire(benchmark::State& state, const vroom::RoomPath& path, unsigned rate) {
  vroom::Room r(vroom::unit_impulse(), {}, path, 256, vroom::Convolution::kDirect);
  std::uint64_t t = 0;
  const std::size_t block = 256;
  for (auto _ : state) {
    for (std::size_t i = 0; i < block; ++i, ++t) {
      r.play(t, static_cast<float>(t % 4096));
      benchmark::DoNotOptimize(r.hear(t));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
  state.counters["core_share"] = benchmark::Counter(
      static_cast<double>(block) / rate,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The microphone's clock difference alone (the wire, 20 ppm wandering by 2 ppm): the
// band-limited interpolation's share of a core, at a rate.
void clock_difference(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  vroom::RoomPath path;
  path.clock = {20.0, 2.0, 20u * rate, 64};
  run_wire(state, path, rate);
}
BENCHMARK(clock_difference)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);

// A distorting loudspeaker alone (the wire behind it): the oversampled non-linearity's share.
void distorting_speaker(benchmark::State& state) {
  const auto rate = static_cast<unsigned>(state.range(0));
  vroom::RoomPath path;
  path.speaker = {0.1, 0.05, 0.7};
  run_wire(state, path, rate);
}
BENCHMARK(distorting_speaker)->Arg(48000)->Arg(96000)->Unit(benchmark::kMicrosecond);

// 1 s and 2 s at 48 kHz, 2 s at 96 kHz, and 2 s at the programs' rate.
void room_cases(benchmark::internal::Benchmark* b) {
  b->Args({48000, 1000})->Args({48000, 2000})->Args({96000, 2000});
  b->Args({lmsview::kSampleRate, 2000});
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(partitioned)->Apply(room_cases);
BENCHMARK(direct)->Apply(room_cases)->MinTime(0.2);
BENCHMARK(partitioned_burst)->Args({48000, 1000})->Args({96000, 2000})->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
