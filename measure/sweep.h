// The exponential sine sweep: its samples, its deconvolution into the linear impulse response and
// the impulse responses of harmonics 2 to 5, and the distortion figures per third octave.
//
// Method (Farina's exponential sweep, deconvolved by a regularised spectral division):
//   x(t) = A w(t) sin(phi(t)),  phi(t) = 2 pi f1 L (exp(t / L) - 1),  L = T / ln(f2 / f1)
// sweeps from f1 to f2 in T seconds, its instantaneous frequency f1 exp(t / L). Harmonic k of it,
// sin(k phi(t)), is the same sweep advanced by dt_k = L ln k = T ln k / ln(f2 / f1) (with a
// constant phase), so after the deconvolution each harmonic's impulse response stands apart, dt_k
// before the linear one. The sweep is played in a period of P frames (the sweep, then silence),
// once or repeated; the microphone's periods are averaged and divided by the played period in
// the frequency domain:
//   h = IFFT( Y conj(X) / (|X|^2 + eps(f)) ),  eps = 1e-6 max|X|^2 in [f1, f2], max|X|^2 outside,
// a raised cosine in log frequency between them over the twelfth of an octave outside each edge.
// Between the fades this is the exact inverse of the played samples (their float values); over
// the fades eps rises to max|X|^2, where it stays outside the band: the gain stays under
// 1 / (2 max|X|), and neither noise nor the harmonics' energy past f2 is amplified where the
// sweep put little energy (a transition just outside the band let the third harmonic's upper
// octaves, divided by the fade's leakage, smear into the fourth harmonic's window at -50 dB). The division is cyclic: the linear response lies at taps [0, R) (its delay
// included, as the noise model's, and what lies just before tap 0 added to its end, cyclic over R
// as the noise model is), harmonic k's at P - dt_k rate (mod P).
// Departures from Farina's time-reversed, amplitude-shaped inverse filter: the division by the
// played samples' own spectrum (exact where the sweep has energy, whatever the fades), and the
// cyclic form (a period average, as the noise excitation's).
//
// Synchronised (Novak's refinement): T is made a whole multiple of ln(f2 / f1) / f1, so that
// f1 L is a whole number and the constant phase 2 pi f1 L (k - 1) of harmonic k is a whole number
// of turns: odd harmonics come out as the sweep itself advanced, their responses plain impulses.
//
// Window rule: harmonic windows of R seconds (the response's length, --length) do not overlap
// while dt_k - dt_(k+1) >= R for k up to 4, i.e. T >= R ln(f2 / f1) / ln(5 / 4); the default
// length is that, rounded up to a synchronised length (20 Hz to 21.6 kHz, R = 0.5 s: 15.71 s). The silence
// after the sweep is at least dt_5 + R (default exactly that, rounded up to a length FFTW
// transforms quickly): the largest harmonic's advance plus the response, so that no harmonic
// wraps into the linear response and the recording's tail is the sweep's own decay.
//
// The harmonic windows start R / 8 before each harmonic's arrival (deconvolve()), and keep 7R/8
// after it.
//
// Fades: a half-Hann fade-in while the sweep rises its first twelfth of an octave and a fade-out
// over its last twelfth. The distortion figures use only fundamentals between the fades (and
// harmonic k only where k f stays under the fade-out, hence under the Nyquist frequency).
//
// Distortion figures: the linear response's window (from the same lead before tap 0), each
// harmonic's and the noise windows of the same length (the harmonic windows' mirror images about
// tap 0, between the linear response's end and the earliest harmonic of all: deconvolve(); their
// powers averaged) are weighed by one Tukey window (a half-Hann over each end's R / 8) and
// transformed alike; for each third-octave
// band [fc 2^-1/6, fc 2^1/6) of fundamentals f,
//   harmonic k = (sum |H_k(k f)|^2 - sum |N(k f)|^2) / sum |H_1(k f)|^2   (power ratio)
// over the band's bins: the harmonic against the linear response at the harmonic's own
// frequency. For a loudspeaker in front of a room, the room's peaks and notches then cancel and
// the figure is the loudspeaker's own (a sine of amplitude A through x + a2 x^2 + a3 x^3 gives
// // a2 A / 2 and a3 A^2 / 4 in any room). A harmonic is "under the noise", and not given as
// distortion, unless its power over m bins exceeds the noise's by max(3 dB, 1 + 6 / sqrt(m)):
// noise alone passes that about once in 3000 cells of the table for m = 2 (a chi-square of 4
// degrees of freedom) and at six standard deviations for wide bands. THD is the root sum of
// the harmonics given.
//
// Threads: everything here runs on the main thread; the played period is read-only afterwards.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "frequency_table.h"
#include "model_reading.h"

namespace lmsview::measure {

struct SweepSettings {
  int64_t rate = 48000;
  double start_hz = 20.0;      // f1
  double end_hz = 0.0;         // f2; 0: 0.45 rate
  double seconds = 0.0;        // T; 0: the window rule for response_s
  double response_s = 0.5;     // R: the response's length (taps written, harmonic windows)
  double level_dbfs = -20.0;   // the sweep's RMS between the fades (its peak lies 3.01 dB over it)
  int64_t repeats = 1;         // sweeps played, each followed by its silence
};

constexpr int kHighestHarmonic = 5;
// The longest period (sweep and silence) in frames: 175 s at 48 kHz, about 1 GB at its peak.
constexpr int64_t kMaxSweepPeriod = int64_t{1} << 23;

// T ln k / ln(f2 / f1): the time by which harmonic k arrives before the linear response.
double harmonic_advance(double seconds, double start_hz, double end_hz, int k);
// The window rule: the shortest sweep whose harmonics 2..5 do not overlap a response of R.
double shortest_sweep(double start_hz, double end_hz, double response_s);

// The settings with the defaults filled in, or an error for the user (an empty string).
std::string resolve_sweep(SweepSettings& s);

class ExponentialSweep {
 public:
  // `s` resolved (resolve_sweep).
  explicit ExponentialSweep(const SweepSettings& s);
  const SweepSettings& settings() const { return s_; }
  // One period: the sweep, then silence (the float samples played).
  const std::vector<float>& period() const { return x_; }
  int64_t period_frames() const { return static_cast<int64_t>(x_.size()); }
  int64_t sweep_frames() const { return sweep_frames_; }
  int64_t response_taps() const { return taps_; }
  double peak() const { return peak_; }               // largest |x|
  double advance_frames(int k) const;                  // dt_k rate
  // The fundamentals the distortion figures use: between the fades.
  double analysis_low_hz() const;
  double analysis_high_hz() const;

 private:
  SweepSettings s_;
  std::vector<float> x_;
  int64_t sweep_frames_ = 0;
  int64_t taps_ = 0;
  double peak_ = 0.0;
};

struct SweepResponse {
  std::vector<double> h;                          // the whole cyclic deconvolution, P taps
  std::vector<float> linear;                      // taps [0, R), with taps [-R/8, 0) added to its
                                                  // end: cyclic over R as the noise's model
  int64_t loop_peak = 0;                          // the largest |h| in [0, P - T): at R or later,
                                                  // the loop is longer than the response's window
  ModelReading reading;                           // of linear; the sub-sample figure from h round
                                                  // the peak (its ringing before tap 0 included)
  int64_t lead = 0;                               // R / 8: the windows' start before each arrival
  std::vector<double> harmonic[kHighestHarmonic + 1];  // [k]: R taps from lead before dt_k, k = 2..5
  std::vector<std::vector<double>> noise;         // R taps each from between the linear response
                                                  // and the earliest harmonic: noise alone
};

// Deconvolves one period of the microphone (the average of the periods heard, P samples).
SweepResponse deconvolve(const ExponentialSweep& sweep, const std::vector<double>& d);

// Whether one period d (P samples) is the sweep through a delay and a gain without a gap: the
// period's lone check beside the sub-band latencies' line (sweep_clock.h), for frames lost and
// as many made up (the loop where it was), which move no band.
// What the response's windows leave unexplained, d - x * w (cyclic; w: h kept only in the
// linear window [-R/8, R) and the four harmonic windows), is read in the frequency domain over
// the bins from 16 f1 to the fade-out: a loop that is one response of R taps leaves only its
// noise there, and the windows' own truncation (the start frequency's edge rings longer than
// R; from 4 f1 on its share was 16 times larger at 48 kHz, as large as a gap's). Frames
// missing or made up cut the sweep abruptly, a click whose deconvolution spreads over every
// lag, outside the windows too. The truncation's share is read from the same sweep through the
// delay and gain the response reads (a fractional delay, as a phase ramp): the period passes
// when what is unexplained stays under twice that plus `allowed` (a noise power per frame: the
// recorder gives kChangeRatio times the period's tail) over those bins. A room whose decay
// outlasts R, or any response other than a delay, leaves more and does not pass.
// Seen at 48 kHz (20 Hz to 21.6 kHz, R 0.1 s): a float loop through JACK leaves the truncation
// exactly; a gap of 256 frames at 2 kHz (a recovered xrun) 78 times it without noise, but at
// 40 dB SNR less than the noise's allowance: alone such a gap shows only over little noise, or
// at low frequencies (its lobe then reaches past the windows); two sweeps show it anyway.
bool heard_without_gap(const ExponentialSweep& sweep, const std::vector<double>& d, double allowed);

struct DistortionBand {
  double frequency_hz = 0.0;                // nominal centre, 1000 2^(n/3)
  // Power ratios against the linear response at k f; NaN where k f lies past the analysis band.
  double harmonic[kHighestHarmonic + 1] = {};       // noise taken out; NaN under the noise too
  double noise[kHighestHarmonic + 1] = {};          // the noise window's, same bins
  double thd = 0.0;                                 // sum of the harmonics given; NaN: none
};

struct Distortion {
  std::vector<DistortionBand> bands;
};

Distortion distortion(const ExponentialSweep& sweep, const SweepResponse& r);

// The table as CSV in the frequency table's manner ('#' comment lines, a header of column
// names with their units, one row per band, an empty cell for no figure) and as a JSON array.
std::string distortion_csv(const Distortion& d, const ExponentialSweep& sweep, const std::string& source);
std::string distortion_json(const Distortion& d);
// The CSV's name beside a WAV (x.wav -> x.distortion.csv): the frequency table's rule.
using spectrum::distortion_csv_path;

// Power ratio in dB and in percent of amplitude (NaN stays NaN).
double power_db(double ratio);
double power_percent(double ratio);

}  // namespace lmsview::measure
