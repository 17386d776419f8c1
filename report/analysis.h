// What a measured impulse response says: where its peak is (to a fraction of a sample), its
// polarity, the first arrival, where the room-acoustic sums start, how far the peak stands
// above the noise and above the next arrival, and how the energy decays. Pure functions of the
// taps and their sample rate (any rate, any length), so that tests can feed them synthetic
// responses. Times are given in seconds and turned into taps at the response's rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "subsample_peak.h"

namespace lmsview::report {

// The largest |tap|, the lowest index among equals: what the window's "peak pos" shows.
struct Peak {
  int64_t index = 0;
  float value = 0.0f;
};
Peak find_peak(std::span<const float> w);

// The peak between the taps (its position and signed value): subsample_peak.h, the taps beyond
// the file's ends counted as zero.

// The first arrival: the first tap whose magnitude is within kFirstArrivalThresholdDb of the
// rebuilt peak's magnitude. -12 dB lets a direct sound up to 12 dB weaker than a later
// reflection count as the first arrival, while the first side lobes of a band-limited pulse
// (-13.3 dB for a sinc) do not.
constexpr double kFirstArrivalThresholdDb = -12.0;
int64_t first_arrival(std::span<const float> w, int64_t peak_index, double peak_magnitude);

// The start of the room-acoustic sums (ISO 3382-1): the first tap where the squared response
// rises to within kIsoStartThresholdDb of its maximum. It lies at or before the first arrival:
// weak early arrivals between -12 and -20 dB count, as do a band-limited pulse's first side
// lobes. The first arrival stays the line to read a latency from; every energy sum, decay
// curve and parameter starts here.
constexpr double kIsoStartThresholdDb = -20.0;
int64_t iso_start(std::span<const float> w, int64_t peak_index);

// A time in taps at a rate, rounded to the nearest tap.
int64_t taps_at(double seconds, double rate_hz);

// Taps closer to the peak than this belong to the same arrival (1 ms, about 34 cm of path).
constexpr double kSeparateArrivalSeconds = 0.001;

// The noise floor: the RMS of the taps before the first arrival, when at least
// kMinNoiseSeconds of them lie more than kArrivalGuardSeconds before it (the loop delay of a
// real measurement leaves tens of ms); otherwise the RMS of the last kTailSeconds of taps,
// past the peak's own arrival. `count` is 0 when no tap is left to measure.
constexpr double kArrivalGuardSeconds = 0.002;
constexpr double kMinNoiseSeconds = 0.008;
constexpr double kTailSeconds = 0.05;
struct NoiseFloor {
  double rms = 0.0;
  int64_t begin = 0;
  int64_t count = 0;
  bool before_arrival = false;
};
NoiseFloor noise_floor(std::span<const float> w, int64_t first_arrival_index, int64_t peak_index, double rate_hz);

// The largest |tap| more than kSeparateArrivalSeconds from the peak (index -1: none, or all zero).
struct NextPeak {
  int64_t index = -1;
  float value = 0.0f;
};
NextPeak next_separate_peak(std::span<const float> w, int64_t peak_index, double rate_hz);

// The energy decay from the start on, and the reverberation time where the decay range allows
// it.
//
// Method: the squared taps are averaged in kDecayBlockSeconds blocks from the start; the
// noise level is the mean square of the last kTailSeconds of taps. The decay is cut at the first
// block within kNoiseMarginDb of the noise level (a simple form of Lundeby's truncation: past
// that point the curve would integrate noise), and the decay range is how far the block level
// has fallen from the loudest block to the last one kept. The energy decay curve is Schroeder's
// backward integral of the squared taps up to that cut, 0 dB at the start.
// A line fitted by least squares to the curve from -5 dB to -25 dB (T20) or to -35 dB (T30),
// extrapolated to -60 dB, gives the reverberation time; the line from 0 dB to -10 dB gives the
// early decay time (EDT), which follows what a listener hears of the decay. As in room
// acoustic practice, the bottom of the fitted range has to stay kFitClearanceDb above where the
// decay ends: EDT needs a decay range of 20 dB, T20 of 35 dB, T30 of 45 dB; with less there is
// no estimate. A fit needs two points at least: a direct sound that alone takes 10 dB of the
// curve gives a short EDT, not none.
//
// A response cut before its decay ends (a recording stopped early) shows as a tail that still
// falls: `tail_fall_db` is how much the last kStillDecayingSeconds lie under the same time
// before them (about 0 dB for noise), and past kStillDecayingDb the tail is reverberation,
// not noise: the decay then runs to the last tap, and the noise level is only an upper bound.
// The level of noise in a band B Hz wide scatters by about 4.34 / sqrt(B t) dB over t seconds,
// so a band's fall has to exceed kStillDecayingDb and three times the scatter of the difference
// of two such levels (8.8 dB for the 125 Hz octave, 1.3 dB broadband at 8 kHz). A narrow
// band cannot tell this reliably, so every band counts as cut short where the broadband
// response is (`cut_hint`): then its decay is not cut at a "noise" that is reverberation.
constexpr double kDecayBlockSeconds = 0.01;
constexpr double kNoiseMarginDb = 5.0;
constexpr double kFitClearanceDb = 10.0;
constexpr double kStillDecayingSeconds = 0.05;
constexpr double kStillDecayingDb = 1.0;

// The fitted ranges, the one home of these figures: top and bottom of each line in dB.
struct FitWindow {
  const char* name;
  double top_db, bottom_db;
  constexpr double needed_range_db() const { return -bottom_db + kFitClearanceDb; }
};
constexpr FitWindow kEdtWindow{"EDT", 0.0, -10.0};
constexpr FitWindow kT20Window{"T20", -5.0, -25.0};
constexpr FitWindow kT30Window{"T30", -5.0, -35.0};

struct DecayFit {
  double rt_s = 0.0;             // time to fall 60 dB along the fitted line
  double slope_db_per_s = 0.0;
  double intercept_db = 0.0;     // the fitted line's level at the start
  int64_t from = 0, to = 0;      // taps (absolute) of the first and last fitted points
};

struct Decay {
  double rate_hz = 0.0;
  int64_t start = 0;             // the curve's 0 dB
  int64_t fit_from = 0;          // the fits look for their top from here on (see energy_decay)
  int64_t end = 0;               // one past the last tap integrated
  std::vector<double> edc_db;    // edc_db[k] is the level at tap start + k; -inf past the energy
  double decay_range_db = 0.0;
  double noise_level_db = 0.0;   // mean square of the tail re the peak tap squared (-inf if zero)
  double tail_fall_db = 0.0;     // see kStillDecayingDb; 0 when the response is too short to tell
  bool still_decaying = false;   // the taps end before the decay does
  std::optional<DecayFit> edt, t20, t30;
};

// The decay range each fit needs (its bottom plus kFitClearanceDb).
constexpr double kEdtDecayRangeDb = kEdtWindow.needed_range_db();
constexpr double kT20DecayRangeDb = kT20Window.needed_range_db();
constexpr double kT30DecayRangeDb = kT30Window.needed_range_db();
// `bandwidth_hz` 0: the whole band up to the Nyquist frequency. `fit_from` (absolute, at or
// after `start`; -1: the start) is where the fits look for their top: a band filtered
// backwards in time rises from its start to its loudest tap over the filter's own spread, and
// the curve is integrated from the start so that this energy (a direct sound's included) counts,
// but the fitted line begins at the loudest tap, after the rise.
Decay energy_decay(std::span<const float> w, int64_t start, float peak_value, double rate_hz,
                   double bandwidth_hz = 0.0, bool cut_hint = false, int64_t fit_from = -1);

// Least-squares fit of edc_db between the first points from `fit_from` on at or below the
// window's top and bottom (absent if the curve does not get there or does not fall). Exposed
// for the tests.
std::optional<DecayFit> fit_decay(const Decay& decay, const FitWindow& window);

// Everything the report prints.
struct Analysis {
  double rate_hz = 0.0;
  Peak peak;
  SubSamplePeak sub;
  int64_t first_arrival = 0;
  float w_first_arrival = 0.0f;  // the tap's value
  int64_t start = 0;             // iso_start(): where every sum begins
  float w_start = 0.0f;
  NoiseFloor noise;
  NextPeak next;
  Decay decay;                   // from `start`
};
Analysis analyse(std::span<const float> w, double rate_hz);

double taps_to_ms(double taps, double rate_hz);
double amplitude_db(double ratio);  // 20 log10, -inf for 0, +inf for a ratio over zero

}  // namespace lmsview::report
