// Synthetic impulse responses for the report's tests, always passed through the result file
// format (so the analysis sees exactly what it would read from a program's "out.txt").
#pragma once

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model.h"
#include "result_file.h"
#include "result_reader.h"

namespace lmsview::report::testing {

// A pulse band-limited to 0.45 of the sample rate, centred at a fractional `delay`: a sinc of
// that bandwidth under a Blackman window of +-40 taps, `amplitude` at its centre.
inline void add_pulse(std::vector<float>& w, double delay, double amplitude) {
  constexpr double kBand = 0.9;  // of the Nyquist frequency
  constexpr double kHalf = 40.0;
  for (size_t i = 0; i < w.size(); ++i) {
    const double x = static_cast<double>(i) - delay;
    if (std::fabs(x) >= kHalf) continue;
    const double s = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * kBand * x) / (std::numbers::pi * kBand * x);
    const double u = (x + kHalf) / (2.0 * kHalf);
    const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * u) + 0.08 * std::cos(4 * std::numbers::pi * u);
    w[i] += static_cast<float>(amplitude * s * window);
  }
}

// Gaussian noise of the given RMS over all taps (a fixed seed: the same taps every run).
inline void add_noise(std::vector<float>& w, double rms, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g(0.0, rms);
  for (float& v : w) v += static_cast<float>(g(gen));
}

// A diffuse decay from `start`: random signs of amplitude `level` under an envelope that falls
// 60 dB in `rt_s` seconds, stopping after `length` taps. Random signs rather than Gaussian
// values: the energy then follows the envelope exactly, so a test of the decay analysis sees
// the method's error, not the scatter of one noise realisation (a few per cent for T20).
inline void add_decay(std::vector<float>& w, int64_t start, double level, double rt_s, unsigned seed,
                      int64_t length = 1 << 30, double rate_hz = lmsview::kSampleRateHz) {
  std::mt19937 gen(seed);
  const auto g = [](std::mt19937& r) { return (r() & 1) ? 1.0 : -1.0; };
  const double per_tap = std::log(1000.0) / (rt_s * rate_hz);  // 60 dB of amplitude
  for (int64_t i = start; i < static_cast<int64_t>(w.size()) && i < start + length; ++i) {
    w[static_cast<size_t>(i)] += static_cast<float>(level * std::exp(-per_tap * static_cast<double>(i - start)) * g(gen));
  }
}

// A band-limited decay: a sweep through the middle sixth of an octave band (mid G^(-1/12)
// to mid G^(1/12), G = 10^0.3) over the rest of the taps, falling 60 dB in `rt_s` from
// `start`, RMS `level` at the start. A sweep rather than noise: its envelope is flat, so that,
// like the random signs of add_decay, its energy follows the decay exactly and a test sees the
// method's error, not the fading of one noise realisation (which in a narrow band at 125 Hz
// lasts tens of ms, the whole early decay). The middle sixth keeps a band's energy away from
// its neighbours' filters, which let through 19 dB or more of it.
inline void add_band_decay(std::vector<float>& w, int64_t start, double mid_hz, double level, double rt_s,
                           double rate_hz = lmsview::kSampleRateHz) {
  const double g12 = std::pow(10.0, 0.3 / 12.0);
  const double from_hz = mid_hz / g12, to_hz = mid_hz * g12;
  const double span_s = static_cast<double>(static_cast<int64_t>(w.size()) - start) / rate_hz;
  const double per_tap = std::log(1000.0) / (rt_s * rate_hz);
  for (int64_t i = start; i < static_cast<int64_t>(w.size()); ++i) {
    const double t = static_cast<double>(i - start) / rate_hz;
    const double phase = 2.0 * std::numbers::pi * (from_hz * t + (to_hz - from_hz) * t * t / (2.0 * span_s));
    w[static_cast<size_t>(i)] += static_cast<float>(level * std::sqrt(2.0) * std::exp(-per_tap * static_cast<double>(i - start)) * std::sin(phase));
  }
}

inline std::string result_text(const std::vector<float>& w) {
  return lmsview::format_result(w.data(), static_cast<int64_t>(w.size()));
}

// The taps as the report reads them back from a result file.
inline std::vector<float> through_result_file(const std::vector<float>& w) {
  ReadResult r = parse_result(result_text(w), "synthetic");
  if (!r.ok()) throw std::runtime_error(r.error);
  return r.taps;
}

inline std::vector<float> silence(size_t taps = lmsview::N) { return std::vector<float>(taps, 0.0f); }

constexpr double kRate = lmsview::kSampleRateHz;  // of a result file

}  // namespace lmsview::report::testing
