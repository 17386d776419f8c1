// Cost of each program's audio callback, driven directly as PortAudio would drive it (one frame
// per call), and of one display pass onto the canvas; all read against the bare step (x_bare).
//
// Each callback runs twice: with the main thread away, so every call also refreshes the display
// copy (16 kB), and with disp_lock held as the main thread holds it while drawing, so the copy is
// skipped. The microphone signal is the recorded room response of bench_signals.h, which the
// program's own excitation does not match: the model settles to small noise-level taps (about
// 1e-3), well clear of the denormal range, and stays there however long a run lasts.
#include "callback_bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_signals.h"
#include "callback_module.h"
#include "canvas.h"
#include "display_pass.h"
#include "display_share.h"
#include "relative_cost.h"

namespace lmsview::bench {
namespace {

constexpr std::array<const char*, 4> kVariants = {"blas", "ext", "step2", "step3"};
constexpr int64_t kWarmUpFrames = 8000;  // one second of audio before the first timed call

constexpr double kGoalWithCopy = 1.35;
constexpr double kGoalCopySkipped = 1.05;
constexpr double kGoalSpread = 1.05;       // slowest program over fastest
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
  return "callback/lmsview_" + variant + (copy ? "/display_copy" : "/copy_skipped");
}

void BM_Callback(benchmark::State& state, const CallbackModule* m, const std::string& key,
                 bool copy) {
  const std::vector<int16_t>& mic = microphone();
  PaStreamCallback* const callback = m->program->callback;
  int16_t out = 0;
  size_t n = 0;
  m->disp_lock->store(copy ? 0 : 1);
  for (int64_t k = 0; k < kWarmUpFrames; ++k) {
    callback(&mic[n], &out, 1, nullptr, 0, nullptr);
    n = (n + 1) & (ExcitationRecord::kLength - 1);
  }
  const LoopCpuTime cpu;
  for (auto _ : state) {
    callback(&mic[n], &out, 1, nullptr, 0, nullptr);
    benchmark::DoNotOptimize(out);
    n = (n + 1) & (ExcitationRecord::kLength - 1);
  }
  const double ns = cpu.ns_per_iteration(state);
  m->disp_lock->store(0);
  report_relative(state, key, ns);
}

// Coefficients for the display pass. "converged": a measured room, four clear taps over noise
// at 1e-3, so nearly every line is a dot; "full_scale": every tap at +-1, every line 100 pixels
// long, the most a pass at scale 1 draws.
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
  const LoopCpuTime cpu;
  for (auto _ : state) {
    const int64_t peak = draw_pass(canvas, w.data(), N, 1.0f);
    benchmark::DoNotOptimize(peak);
    benchmark::DoNotOptimize(canvas.row(0));
  }
  report_relative(state, key, cpu.ns_per_iteration(state));
}

// verdict: met, MISSED, or no figure (the case was filtered out, or the bare step was).
void print_line(std::FILE* out, const std::string& what, const std::string& figure,
                const std::string& goal, std::optional<bool> met) {
  std::fprintf(out, "  %-40s %-22s %-10s %s\n", what.c_str(), figure.c_str(), goal.c_str(),
               goal.empty() ? "" : !met ? "no figure" : *met ? "met" : "MISSED");
}

std::string format(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

bool register_callback_benchmarks(std::string& error) {
  for (const char* variant : kVariants) {
    const CallbackModule* m = load_callback_module(variant, error);
    if (m == nullptr) return false;
    if (m->program->reset_model != nullptr) m->program->reset_model();
    for (const bool copy : {true, false}) {
      const std::string key = callback_key(variant, copy);
      benchmark::RegisterBenchmark(key.c_str(), BM_Callback, m, key, copy)
          ->Unit(benchmark::kNanosecond);
    }
  }
  for (const bool full_scale : {false, true}) {
    const std::string key = std::string("display_pass/") + (full_scale ? "full_scale" : "converged");
    benchmark::RegisterBenchmark(key.c_str(), BM_DisplayPass, key, full_scale)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}

void print_realtime_goals(std::FILE* out) {
  std::fprintf(out, "\nAgainst the goals (medians of thread CPU time; x = over the bare step):\n");
  if (const auto bare = relative_cost_median("bare_step")) {
    print_line(out, "bare step (vexel_fir + vexel_lms)", format("%.0f ns", bare->ns), "", {});
  }
  for (const bool copy : {true, false}) {
    const double goal = copy ? kGoalWithCopy : kGoalCopySkipped;
    double lo = INFINITY, hi = 0;
    for (const char* variant : kVariants) {
      const std::string key = callback_key(variant, copy);
      const auto c = relative_cost_median(key);
      if (!c || !c->ratio) {
        print_line(out, key, "", format("<= %.2fx", goal), std::nullopt);
        continue;
      }
      lo = std::min(lo, *c->ratio);
      hi = std::max(hi, *c->ratio);
      print_line(out, key, format("%.0f ns", c->ns) + format(" = %.3fx", *c->ratio),
                 format("<= %.2fx", goal), *c->ratio <= goal);
    }
    const std::string spread = copy ? "spread of the four, display copy" : "spread of the four, copy skipped";
    if (hi > 0) {
      print_line(out, spread, format("%.1f %%", (hi / lo - 1) * 100),
                 format("<= %.0f %%", (kGoalSpread - 1) * 100), hi / lo <= kGoalSpread);
    }
  }
  if (const auto plain = relative_cost_median("plain_loop"); plain && plain->ratio) {
    print_line(out, "plain-loop step", format("%.0f ns", plain->ns) + format(" = %.2fx", *plain->ratio),
               "", {});
  }
  for (const char* input : {"converged", "full_scale"}) {
    const std::string key = std::string("display_pass/") + input;
    const auto c = relative_cost_median(key);
    print_line(out, key, c ? format("%.1f us", c->ns / 1e3) : "", "< 2 ms",
               c ? std::optional<bool>(c->ns < kGoalDisplayPassNs) : std::nullopt);
  }
}

}  // namespace lmsview::bench
