// What a measured impulse response says: where its peak is (to a fraction of a sample), its
// polarity, the first arrival, where the room-acoustic sums start, how far the peak stands
// above the noise and above the next arrival, and how the energy decays. Pure functions of the
// taps and their sample rate (any rate, any length), so that tests can feed them synthetic
// responses. Times are given in seconds and turned into taps at the response's rate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// A response whose start lies before its data: the file begins after the sound had already
// begun (an excerpt, a response cut at its front, one that begins mid-decay). Every energy
// figure sums or integrates from the start, and the energy before tap 0 is missing from all of
// them by an amount nothing in the file tells: a decay's 0 dB is too low and its fits move
// down the decay (EDT, T20, T30), the early sums lose their loudest part (C50, C80, D50) and
// the centre time moves early (Ts). Such a response gives none of them, with the reason.
//
// The rule. The start is trusted when either
//   - at least kStartLeadSeconds of taps lie before it, every one more than 20 dB under the
//     maximum (iso_start() makes them so): a pre-arrival silence or noise shows that the
//     sound began there. A quiet tap or two proves nothing: a decay already under way
//     scatters from tap to tap (a Gaussian decay's tap falls under a tenth of the amplitude of
//     its loudest neighbour one time in three), and its low components stay near a zero
//     crossing for a quarter of a millisecond at 125 Hz; 1 ms of them all under -20 dB is no
//     dip. Nor is 1 ms more than a measured response ever lacks: a real measurement's loop
//     delay leaves tens of ms before the direct sound, the virtual room's rooms 2.5 ms or more,
//     and a band-limited pulse comes within 20 dB of its peak one tap before it (a sinc's
//     first side lobe lies 26 dB down in power), so a direct sound 1 ms and a tap into the file
//     is measured whole; or
//   - the start is a lone arrival: the peak lies within kStartLeadSeconds of it, and the
//     kDistinctArrivalSeconds after the peak's own arrival (kSeparateArrivalSeconds) lie at
//     least kDistinctArrivalDb under the peak in mean square. That is a response exported with
//     sample 0 at its direct sound, as impulse-response libraries trim them: in a room
//     nothing comes before the direct sound, and what the trim can have cut (half a
//     band-limited pulse's spread round its centre tap) is a few per cent of that arrival. A
//     decay under way at tap 0 has no such arrival: its loudest tap is the largest of
//     thousands of scattered values, 10 to 13 dB over their mean square, and 15 dB (5.6 times
//     the RMS of a Gaussian decay) is reached by one tap in some 50 million; a direct sound
//     10 dB under a 0.15 s decay's energy stands 17 dB over it at 48 kHz. (Where the file
//     begins just before a strong reflection that stands so far over what follows, the rule
//     cannot tell it from a direct sound; no rule can from the taps alone.)
constexpr double kStartLeadSeconds = 0.001;
constexpr double kDistinctArrivalSeconds = 0.005;
constexpr double kDistinctArrivalDb = 15.0;
bool start_before_data(std::span<const float> w, int64_t start, int64_t peak_index, double rate_hz);

// Taps closer to the peak than this belong to the same arrival (1 ms, about 34 cm of path).
constexpr double kSeparateArrivalSeconds = 0.001;

// The noise floor: the RMS of the taps before the first arrival (before the start, where a weak
// earlier arrival is the start: analyse() passes the start), when at least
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
  int64_t exact_zeros = 0;  // taps of the region that are exactly zero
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
// Method (Lundeby, Vigran, Bietz and Vorlaender 1995, the iterative noise-floor and
// crossing-point estimate): the squared taps are averaged in kDecayBlockSeconds blocks from the
// start, up to the end of the data (see data_end()).
//   1. A first noise level: the median of the block levels in the latter half of the blocks
//      after the loudest. (Departure: the paper takes the last 10 % of the taps, which a fade
//      at the end of the file or junk after the decay makes far too low or too high; the
//      median of half the tail looks past both.)
//   2. A line through the block levels from the loudest block to where they come within 10 dB
//      of the noise, and its crossing with the noise level.
//   3. The noise again: the mean square from where the line lies 10 dB under the noise to the
//      end, at least the last 10 % of the taps; the late decay's line again, through the
//      blocks from 25 to 5 dB over the noise (from the loudest, where the decay is shorter);
//      the crossing again; up to kLundebyIterations times, until the crossing moves less than
//      a block.
//   4. A floor exists when the noise so measured lies kFloorOverLineDb (or three times the
//      scatter of a band's level over that region, see below) over the line's own mean level
//      there: a decay that runs to the end of the taps without meeting a floor is measured
//      against itself and ends up on its line; and when the region's block levels are level:
//      the median of its middle third no more than kFloorFallDb (or three standard errors of
//      the difference, from the block levels' scatter about a line through them) under its
//      first third's, where a decay would go on falling; the last third, where a fade at the
//      end of the file lies, is left out. Otherwise the response ends before its decay does
//      (`still_decaying`): the decay runs to the last tap and the level there is only an
//      upper bound of the noise.
// Where there is a floor, the energy decay curve is Schroeder's backward integral of the
// squared taps less the noise's mean square up to the crossing, plus the energy of the fitted
// line beyond it (Lundeby's correction: the noise level times the line's time constant), 0 dB
// at the start: neither the noise in the kept taps nor the decay past the crossing bends the
// curve. The decay range is how far the loudest block lies over the noise, less
// kNoiseMarginDb (without a floor: how far the block level has fallen to the last block, and
// the curve holds the energy the late decay's line puts past the last tap).
// A line fitted by least squares to the curve from -5 dB to -25 dB (T20) or to -35 dB (T30),
// extrapolated to -60 dB, gives the reverberation time; the line from 0 dB to -10 dB gives the
// early decay time (EDT), which follows what a listener hears of the decay. As in room
// acoustic practice, the bottom of the fitted range has to stay kFitClearanceDb above where the
// decay ends: EDT needs a decay range of 20 dB, T20 of 35 dB, T30 of 45 dB; with less there is
// no estimate. A fit needs two points at least: a direct sound that alone takes 10 dB of the
// curve gives a short EDT, not none.
//
// `tail_fall_db` is how much the last kStillDecayingSeconds lie under the same time before them
// (about 0 dB for noise), said in the report. The level of noise in a band B Hz wide scatters
// by about 4.34 / sqrt(B t) dB over t seconds, so that a narrow band's floor has to stand
// clearer of its line. A narrow band cannot tell a cut decay from noise reliably over a short
// tail, so every band counts as cut short where the broadband response is (`cut_hint`): then
// its decay is not cut at a "noise" that is reverberation.
constexpr double kDecayBlockSeconds = 0.01;
constexpr double kNoiseMarginDb = 5.0;
constexpr double kFitClearanceDb = 10.0;
constexpr double kStillDecayingSeconds = 0.05;
constexpr double kFloorOverLineDb = 3.0;
constexpr double kFloorFallDb = 1.0;
constexpr double kLateSlopeTopDb = 5.0;  // a cut decay's late line starts this far under the loudest block
constexpr double kLundebyTopOverNoiseDb = 25.0;  // the late line from here ...
constexpr double kLundebyBottomOverNoiseDb = 5.0;  // ... to here over the noise
constexpr double kLundebyFirstBottomDb = 10.0;   // the first line down to here over the noise
constexpr double kLundebyNoiseUnderLineDb = 10.0;  // the noise from where the line lies this far under it
constexpr double kLundebyMinNoiseShare = 0.1;    // at least this share of the taps for the noise
constexpr int kLundebyIterations = 8;

// Where the data ends: after the last tap that is not exactly zero, or, after `peak_index`, at
// the first run of kDigitalSilenceSeconds of exact zeros. A measured room never falls silent to the
// bit: trailing zeros are the end of the file (padding, or a response cut and zero-filled), not
// a decay without noise, and what follows digital silence (another take, a click) is not this
// response.
constexpr double kDigitalSilenceSeconds = 0.01;
int64_t data_end(std::span<const float> w, int64_t peak_index, double rate_hz);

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
  double noise_level_db = 0.0;   // the noise's mean square re the peak tap squared; NaN without a floor
  bool floor_found = false;      // the decay met a noise floor at `end` (the crossing point)
  double noise_mean_square = 0.0;  // taken out of every kept tap where the floor was found
  double tail_tau_taps = 0.0;    // the fitted line's time constant of energy past `end`, in taps
  double cut_tail_energy = 0.0;  // without a floor: the energy past the last tap along the late line
  double tail_fall_db = 0.0;     // see energy_decay(); 0 when the response is too short to tell
  bool still_decaying = false;   // the taps end before the decay does
  std::optional<DecayFit> edt, t20, t30;
  std::string withheld;          // why EDT, T20 and T30 are withheld (start_before_data()); empty when not
  std::string edt_withheld;      // why the EDT alone is withheld (its noise scatter, room_parameters.h); empty when not
};

// The decay range each fit needs (its bottom plus kFitClearanceDb).
constexpr double kEdtDecayRangeDb = kEdtWindow.needed_range_db();
constexpr double kT20DecayRangeDb = kT20Window.needed_range_db();
constexpr double kT30DecayRangeDb = kT30Window.needed_range_db();
// `bandwidth_hz` 0: the whole band up to the Nyquist frequency. `fit_from` (absolute, at or
// after `start`; -1: the start) is where the fits look for their top: a band filtered
// backwards in time rises from its start to its loudest tap over the filter's own spread, and
// the curve is integrated from the start so that this energy (a direct sound's included) counts.
// `end` (-1: the taps' end) is where the data ends (data_end()).
Decay energy_decay(std::span<const float> w, int64_t start, float peak_value, double rate_hz,
                   double bandwidth_hz = 0.0, bool cut_hint = false, int64_t fit_from = -1, int64_t end = -1);

// Least-squares fit of edc_db between the first points from `from` (absolute) on at or below the
// window's top and bottom (absent if the curve does not get there or does not fall). Exposed
// for the tests.
std::optional<DecayFit> fit_decay(const Decay& decay, const FitWindow& window, int64_t from);

// Everything the report prints.
struct Analysis {
  double rate_hz = 0.0;
  Peak peak;
  SubSamplePeak sub;
  int64_t first_arrival = 0;
  float w_first_arrival = 0.0f;  // the tap's value
  int64_t start = 0;             // iso_start(): where every sum begins
  float w_start = 0.0f;
  int64_t data_end = 0;          // data_end(): the taps from here on are not analysed
  NoiseFloor noise;
  NextPeak next;
  Decay decay;                   // from `start`
  bool start_before_data = false;  // start_before_data(): every energy figure withheld
};

// The reason every energy figure of a response that starts before its data is withheld.
std::string start_before_data_reason(const Analysis& a);
Analysis analyse(std::span<const float> w, double rate_hz);

double taps_to_ms(double taps, double rate_hz);
double amplitude_db(double ratio);  // 20 log10, -inf for 0, +inf for a ratio over zero

}  // namespace lmsview::report
