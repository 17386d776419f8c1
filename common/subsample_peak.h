// The peak of a response between its taps: the one sub-sample peak estimate of lmsview_measure
// and lmsview_report.
//
// The taps are taken as samples of a band-limited signal and rebuilt between them by
// band-limited interpolation: f(t) = sum over |t - k| <= kHalfWidth of w[k] sinc(t - k)
// kaiser((t - k) / (kHalfWidth + 1)), a Kaiser window of beta 8. The peak is the largest f(t),
// on the sign of the peak tap, within one tap of it: a grid of 1/32 tap finds the main lobe's
// top, a golden-section search within the grid step around it narrows it to a millionth, and
// the grid's best stands when the search does not beat it (an impulse on a tap stays exactly
// there).
//
// Why this and not less: a parabola through three taps is off by up to 0.09 tap on a pulse
// band-limited to 0.45 of the rate (a sinc's main lobe is not a parabola); 16 taps each side
// under a Hann window were off by up to 0.0016 tap. With 32 under this Kaiser window the
// interpolation's own error on such pulses is under 1e-5 tap, far below what the noise of a
// measurement leaves: the peak's position then wanders by about
// noise * sqrt(sum of sinc'(t - k)^2) / |f''(peak)|, which for a full-band pulse of height A
// in white noise of rms sigma is sqrt(3) / pi * sigma / A (0.55 sigma / A), for a pulse
// band-limited to 0.45 of the rate 0.68 sigma / A.
#pragma once

#include <cstdint>
#include <span>

namespace lmsview {

struct SubSamplePeak {
  double position = 0.0;  // in taps, tap 0 = 0
  double value = 0.0;     // f there, signed
};

// What lies beyond the response's ends: nothing (a response file), or the other end (a cyclic
// model, whose tap -1 is its last).
enum class Ends { kZero, kWrap };

constexpr int64_t kInterpolationHalfWidth = 32;

// f(t) as above.
double band_limited_value(std::span<const float> w, double t, Ends ends);

// The peak near w[peak_index] (the largest |tap|). A zero there (an all-zero response) gives
// the tap itself.
SubSamplePeak subsample_peak(std::span<const float> w, int64_t peak_index, Ends ends);

}  // namespace lmsview
