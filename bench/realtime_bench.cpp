// The audio thread's work per frame, each case against the bare step (against_bare_step.h):
//   audio_thread/bare_step                  the bare step against itself: the method's noise floor
//   audio_thread/plain_loop                 the same step with plain loops instead of OpenBLAS
//   audio_thread/lmsview_<v>/display_copy   a program's audio callback, driven directly as
//                                           PortAudio drives it (one frame per call), with the
//                                           main thread away: every call refreshes the display
//   audio_thread/lmsview_<v>/copy_skipped   the same with disp_lock held as the main thread holds
//                                           it while drawing: the copy is skipped
// and the main thread's display pass onto the canvas (clear, 4000 lines, three texts):
//   display_pass/converged    a measured room: four clear taps over noise, nearly every line a dot
//   display_pass/full_scale   every tap at +-1, every line 100 pixels long
// and the path watch's work in one pass, on the 1600 frames a pass gets at 8000 frames/s:
//   path_watch/pass           the model's prediction of every fourth frame and the block check
//
// The callbacks hear the recorded room response of bench_signals.h, which their own excitation
// does not match: each model settles to noise-level taps (about 1e-3), far from the denormal
// range, and stays there however long a run lasts.
#include "realtime_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "against_bare_step.h"
#include "bench_signals.h"
#include "callback_module.h"
#include "canvas.h"
#include "display_pass.h"
#include "frame_log.h"
#include "path_watch.h"
#include "display_share.h"

namespace lmsview::bench {
namespace {

constexpr std::array<const char*, 4> kVariants = {"blas", "ext", "step2", "step3"};

constexpr double kGoalWithCopy = 1.35;
constexpr double kGoalCopySkipped = 1.05;
constexpr double kGoalSpread = 1.05;  // slowest program over fastest
constexpr double kGoalDisplayPassNs = 2e6;

// The microphone record as the int16 samples a capture delivers (exact: d is on the int16 grid).
const std::vector<int16_t>& microphone() {
  static const std::vector<int16_t> samples = [] {
    const ExcitationRecord& r = ExcitationRecord::get();
    std::vector<int16_t> s(r.d.size());
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(r.d[i] * 32768.0f);
    return s;
  }();
  return samples;
}

std::string callback_key(const std::string& variant, bool copy) {
  return "audio_thread/lmsview_" + variant + (copy ? "/display_copy" : "/copy_skipped");
}

void BM_BareStep(benchmark::State& state) {
  BareStep other;
  run_against_bare_step(state, "audio_thread/bare_step", [&] { other.run(1); });
}

void BM_PlainLoop(benchmark::State& state) {
  const ExcitationRecord& signal = ExcitationRecord::get();
  const auto model = std::make_unique<Model>();
  model->reset();
  size_t n = 0;
  run_against_bare_step(state, "audio_thread/plain_loop", [&] {
    const float e = identification_step<PlainLoops>(*model, signal.x[n], signal.d[n]);
    benchmark::DoNotOptimize(e);
    n = (n + 1) & (ExcitationRecord::kLength - 1);
  });
}

void BM_Callback(benchmark::State& state, const CallbackModule* m, const std::string& key,
                 bool copy) {
  const std::vector<int16_t>& mic = microphone();
  PaStreamCallback* const callback = m->program->callback;
  int16_t out = 0;
  size_t n = 0;
  m->disp_lock->store(copy ? 0 : 1);
  run_against_bare_step(state, key, [&] {
    callback(&mic[n], &out, 1, nullptr, 0, nullptr);
    benchmark::DoNotOptimize(out);
    n = (n + 1) & (ExcitationRecord::kLength - 1);
  });
  m->disp_lock->store(0);
}

std::vector<float> display_input(bool full_scale) {
  std::vector<float> w(N);
  uint32_t s = 0x2545F491u;
  for (float& v : w) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    const float sign = (s & 1u) ? 1.0f : -1.0f;
    v = full_scale ? sign : sign * 1e-3f * static_cast<float>((s >> 8) % 1000) / 1000.0f;
  }
  if (!full_scale) {
    for (const Echo& e : kRoom) w[e.delay] = static_cast<float>(e.gain);
  }
  return w;
}

void BM_DisplayPass(benchmark::State& state, const std::string& key, bool full_scale) {
  const std::vector<float> w = display_input(full_scale);
  Canvas canvas(static_cast<int>(kCanvasWidth), static_cast<int>(kCanvasHeight));
  const double t0 = thread_cpu_ns();
  for (auto _ : state) {
    const int64_t peak = draw_pass(canvas, w.data(), N, 1.0f);
    benchmark::DoNotOptimize(peak);
    benchmark::DoNotOptimize(canvas.row(0));
  }
  const auto iterations = std::max<benchmark::IterationCount>(state.iterations(), 1);
  keep_result(state, key, (thread_cpu_ns() - t0) / static_cast<double>(iterations), std::nullopt);
}

// One display pass's share of the path watch: 1600 new frames in the log, then update().
void BM_PathWatchPass(benchmark::State& state) {
  const std::vector<float> w = display_input(false);
  FrameLog& log = frame_log;
  log.clear();
  PathWatch watch;
  uint32_t s = 0x9E3779B9u;
  const auto record = [&] {
    for (int i = 0; i < 1600; ++i) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      log.record(static_cast<int16_t>(s >> 20), (s & 1u) ? 3276 : -3277, 0);
    }
  };
  for (int i = 0; i < 4; ++i) record();  // a full model window of history
  double ns = 0;
  for (auto _ : state) {
    record();
    const double t0 = thread_cpu_ns();
    watch.update(log, w.data());
    ns += thread_cpu_ns() - t0;
  }
  const auto iterations = std::max<benchmark::IterationCount>(state.iterations(), 1);
  keep_result(state, "path_watch/pass", ns / static_cast<double>(iterations), std::nullopt);
  log.clear();
}

std::string format(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// met, MISSED, or "no figure" when the case did not run (filtered out).
void print_line(std::FILE* out, const std::string& what, const std::string& figure,
                const std::string& goal, std::optional<bool> met) {
  std::fprintf(out, "  %-40s %-20s %-10s %s\n", what.c_str(), figure.c_str(), goal.c_str(),
               goal.empty() ? "" : !met ? "no figure" : *met ? "met" : "MISSED");
}

std::string cost(const Result& r) {
  return format("%.0f ns", r.ns) + (r.ratio ? format(" %.3fx", *r.ratio) : "");
}

}  // namespace

bool register_realtime_benchmarks(std::string& error) {
  const auto paired = [](benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Iterations(kBlockPairs)->Unit(benchmark::kNanosecond);
  };
  paired(benchmark::RegisterBenchmark("audio_thread/bare_step", BM_BareStep));
  paired(benchmark::RegisterBenchmark("audio_thread/plain_loop", BM_PlainLoop));
  for (const char* variant : kVariants) {
    const CallbackModule* m = load_callback_module(variant, error);
    if (m == nullptr) return false;
    if (m->program->reset_model != nullptr) m->program->reset_model();
    for (const bool copy : {true, false}) {
      const std::string key = callback_key(variant, copy);
      paired(benchmark::RegisterBenchmark(key.c_str(), BM_Callback, m, key, copy));
    }
  }
  for (const bool full_scale : {false, true}) {
    const std::string key =
        std::string("display_pass/") + (full_scale ? "full_scale" : "converged");
    benchmark::RegisterBenchmark(key.c_str(), BM_DisplayPass, key, full_scale)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("path_watch/pass", BM_PathWatchPass)
      ->Unit(benchmark::kMicrosecond);
  return true;
}

void print_realtime_goals(std::FILE* out) {
  std::fprintf(out,
               "\nAgainst the goals (thread CPU time per call, median over repetitions; "
               "x = over the bare step in the same blocks):\n");
  for (const char* key : {"audio_thread/bare_step", "audio_thread/plain_loop"}) {
    if (const auto r = result_median(key)) print_line(out, key, cost(*r), "", {});
  }
  for (const bool copy : {true, false}) {
    const double goal = copy ? kGoalWithCopy : kGoalCopySkipped;
    double lo = INFINITY;
    double hi = 0;
    size_t ratios = 0;
    for (const char* variant : kVariants) {
      const std::string key = callback_key(variant, copy);
      const auto r = result_median(key);
      const std::optional<bool> met =
          r && r->ratio ? std::optional<bool>(*r->ratio <= goal) : std::nullopt;
      print_line(out, key, r ? cost(*r) : "", format("<= %.2fx", goal), met);
      if (r && r->ratio) {
        ++ratios;
        lo = std::min(lo, *r->ratio);
        hi = std::max(hi, *r->ratio);
      }
    }
    if (ratios == kVariants.size()) {
      const char* what =
          copy ? "spread of the four, display copy" : "spread of the four, copy skipped";
      print_line(out, what,
                 format("%.1f %%", (hi / lo - 1) * 100),
                 format("<= %.0f %%", (kGoalSpread - 1) * 100), hi / lo <= kGoalSpread);
    }
  }
  for (const char* input : {"converged", "full_scale"}) {
    const std::string key = std::string("display_pass/") + input;
    const auto r = result_median(key);
    print_line(out, key, r ? format("%.1f us", r->ns / 1e3) : "", "< 2 ms",
               r ? std::optional<bool>(r->ns < kGoalDisplayPassNs) : std::nullopt);
  }
  // Five passes a second: 2 ms a pass is 1 % of a core.
  const auto r = result_median("path_watch/pass");
  print_line(out, "path_watch/pass", r ? format("%.1f us", r->ns / 1e3) : "", "< 2 ms",
             r ? std::optional<bool>(r->ns < kGoalDisplayPassNs) : std::nullopt);
}

}  // namespace lmsview::bench
