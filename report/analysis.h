// What a measured impulse response says: where its peak is (to a fraction of a sample), its
// polarity, the first arrival, how far the peak stands above the noise and above the next
// arrival, and how the energy decays. Pure functions of the taps (8000 Hz), so that tests can
// feed them synthetic responses.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lmsview::report {

// The largest |tap|, the lowest index among equals: what the window's "peak pos" shows.
struct Peak {
  int64_t index = 0;
  float value = 0.0f;
};
Peak find_peak(std::span<const float> w);

// The response between the taps, rebuilt as a band-limited signal: the taps convolved with a
// Kaiser-windowed sinc (half-width kInterpolationHalfWidth taps, beta 8). Taps outside the
// file count as zero.
constexpr int64_t kInterpolationHalfWidth = 32;
double band_limited_value(std::span<const float> w, double t);

// The peak of the rebuilt signal near the peak tap: its position in samples (tap 0 = 0) and
// its signed value. Parabolic interpolation through three taps is off by up to 0.09 samples
// for a pulse band-limited to 0.45 of the sample rate, because a sinc's main lobe is not a
// parabola; the rebuilt signal has no such bias and finds such a pulse within 0.05 samples at
// any fractional delay. A tap of zero (an all-zero file) gives the tap itself.
struct SubSamplePeak {
  double position = 0.0;
  double value = 0.0;
};
SubSamplePeak subsample_peak(std::span<const float> w, int64_t peak_index);

// The first arrival: the first tap whose magnitude is within kFirstArrivalThresholdDb of the
// rebuilt peak's magnitude. -12 dB lets a direct sound up to 12 dB weaker than a later
// reflection count as the first arrival, while the first side lobes of a band-limited pulse
// (-13.3 dB for a sinc) do not.
constexpr double kFirstArrivalThresholdDb = -12.0;
int64_t first_arrival(std::span<const float> w, int64_t peak_index, double peak_magnitude);

// Taps closer to the peak than this belong to the same arrival (1 ms, about 34 cm of path).
constexpr int64_t kSeparateArrivalTaps = 8;

// The noise floor: the RMS of the taps before the first arrival, when at least
// kMinNoiseTaps of them lie more than kArrivalGuardTaps before it (the loop delay of a real
// measurement leaves hundreds); otherwise the RMS of the last kTailTaps taps, past the
// peak's own arrival. `count` is 0 when no tap is left to measure.
constexpr int64_t kArrivalGuardTaps = 16;
constexpr int64_t kMinNoiseTaps = 64;
constexpr int64_t kTailTaps = 400;
struct NoiseFloor {
  double rms = 0.0;
  int64_t begin = 0;
  int64_t count = 0;
  bool before_arrival = false;
};
NoiseFloor noise_floor(std::span<const float> w, int64_t first_arrival_index, int64_t peak_index);

// The largest |tap| more than kSeparateArrivalTaps from the peak (index -1: none, or all zero).
struct NextPeak {
  int64_t index = -1;
  float value = 0.0f;
};
NextPeak next_separate_peak(std::span<const float> w, int64_t peak_index);

// The energy decay from the first arrival on, and the reverberation time where the decay
// range allows it.
//
// Method: the squared taps are averaged in kDecayBlockTaps blocks from the first arrival;
// the noise level is the mean square of the last kTailTaps taps. The decay is cut at the first
// block within kNoiseMarginDb of the noise level (a simple form of Lundeby's truncation: past
// that point the curve would integrate noise), and the decay range is how far the block level
// has fallen from the loudest block to the last one kept. The energy decay curve is Schroeder's
// backward integral of the squared taps up to that cut, 0 dB at the first arrival.
// A line fitted by least squares to the curve from -5 dB to -25 dB (T20) or to -35 dB (T30),
// extrapolated to -60 dB, gives the reverberation time; the line from 0 dB to -10 dB gives the
// early decay time (EDT), which follows what a listener hears of the decay. As in room
// acoustic practice, the bottom of the fitted range has to stay kFitClearanceDb above where the
// decay ends: EDT needs a decay range of 20 dB, T20 of 35 dB, T30 of 45 dB; with less there is
// no estimate.
constexpr int64_t kDecayBlockTaps = 80;  // 10 ms
constexpr double kNoiseMarginDb = 5.0;
constexpr double kFitClearanceDb = 10.0;

struct DecayFit {
  double rt_s = 0.0;             // time to fall 60 dB along the fitted line
  double slope_db_per_s = 0.0;
  double intercept_db = 0.0;     // the fitted line's level at the first arrival
  int64_t from = 0, to = 0;      // taps (absolute) of the first and last fitted points
};

struct Decay {
  int64_t start = 0;             // first arrival: the curve's 0 dB
  int64_t end = 0;               // one past the last tap integrated
  std::vector<double> edc_db;    // edc_db[k] is the level at tap start + k; -inf past the energy
  double decay_range_db = 0.0;
  double noise_level_db = 0.0;   // mean square of the tail re the peak tap squared (-inf if zero)
  std::optional<DecayFit> edt, t20, t30;
};

// The decay range each fit needs (its bottom plus kFitClearanceDb).
constexpr double kEdtDecayRangeDb = 10.0 + kFitClearanceDb;
constexpr double kT20DecayRangeDb = 25.0 + kFitClearanceDb;
constexpr double kT30DecayRangeDb = 35.0 + kFitClearanceDb;
Decay energy_decay(std::span<const float> w, int64_t start, float peak_value);

// Least-squares fit of edc_db between the first points at or below `top_db` and `bottom_db`
// (absent if the curve does not get there or does not fall). Exposed for the tests.
std::optional<DecayFit> fit_decay(const Decay& decay, double top_db, double bottom_db);

// Everything the report prints.
struct Analysis {
  Peak peak;
  SubSamplePeak sub;
  int64_t first_arrival = 0;
  float w_first_arrival = 0.0f;  // the tap's value
  NoiseFloor noise;
  NextPeak next;
  Decay decay;
};
Analysis analyse(std::span<const float> w);

// Handy conversions at 8000 Hz.
double taps_to_ms(double taps);
double amplitude_db(double ratio);  // 20 log10, -inf for 0, +inf for a ratio over zero

}  // namespace lmsview::report
