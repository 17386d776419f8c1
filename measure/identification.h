// Identification of a loop's impulse response by periodic noise and cyclic deconvolution.
//
// The excitation x is periodic with period L, the model length in samples. One period is a
// multisine with a flat magnitude spectrum: every FFT bin from DC to Nyquist has the same
// magnitude A, each with a random phase (DC and Nyquist a random sign), drawn from a seeded
// generator and turned into samples by an inverse FFT; A = rms * sqrt(L) gives the requested RMS.
//
// Once the loop has heard a whole period (the first period after a start or a change is the
// transient and is discarded), the microphone d is periodic too, and one period of it is the
// cyclic convolution of the loop's response h with x. Averaging K periods of d (sample by sample,
// aligned to the excitation's phase) and dividing the average's spectrum by X gives
//   w = IFFT( FFT(mean of the K periods) / X )
// which is exactly the least-squares estimate of an L-tap cyclic response from those K periods
// (the circulant matrix of x is square and invertible, and every period brings the same matrix).
// Its misalignment |w - h|^2 / |h|^2 is, for white noise of variance s2 at the microphone and a
// flat excitation, s2 / (K * P) with P the response's power at the microphone: 1 / (K * SNR),
// the least-squares limit N / (T * rate * SNR) with T = K periods. Cost: two FFTs of L per period
// and O(L) additions per sample, about a thousandth of a core at 48 kHz with L = 48000
// (bench/measure_bench.cpp), where per-sample NLMS touches the whole model twice per sample.
//
// Why not NLMS or a block-frequency adaptive filter: both need many model lengths of audio to
// converge and then stay at a step-size-dependent excess error; the periodic average reaches
// -SNR after two periods and then improves by 3 dB per doubling of the audio, for ever.
// What it gives up: a response longer than L wraps round onto the start of the model (the
// model length must exceed latency plus reverberation), and a constant microphone offset c
// appears as c / (rms * sqrt(L)) in every tap (the DC bin is excited like every other).
//
// The path watch: each new period is compared with the running average before it is added.
// Its residual e = d_period - mean is, for an unchanged path, white noise of variance
// s2 * (1 + 1/K). A period whose residual exceeds `change_ratio` times that (and `change_floor`
// of the microphone's power) is out of line. The noise variance s2 comes from the differences
// of consecutive periods (2 s2 each for an unchanged path), the smallest of the last four: it
// never depends on the average, so a change that got into the average (a slip between the
// first two periods) cannot raise it and hide itself; a first estimate that tracked the
// residuals did exactly that through PipeWire on a loaded machine. If the next period agrees with the old average
// again, the out-of-line one was a disturbance (a door slam, a cough): it is dropped and counted.
// If the next one is out of line too, the path changed: the change is recorded, the average
// restarts with that next period (and the out-of-line one, when the two agree), and the model
// is back to the single-period accuracy (-SNR) at the end of it, at most about two periods after
// the change. At the start, the second period is held back until the third: then the three
// differences among the first three periods name the odd one out (identification.cpp), so that
// a change or a disturbance in the first seconds cannot get into the average unseen. Not when
// the change falls inside the second period: then all three differ, none is the noise, and the
// change is found from the fourth period's difference on (about 3.5 s after it, not 2 to 3).
//
// Phase sets (a departure): the excitation is not one period for ever but kSets periods of the
// same flat magnitude with phases of their own (each set drawn from the seed), played in turn,
// each for `periods_per_set` periods. Why: with one periodic excitation, anything else of the
// same period repeats identically every period too: the distortion of a clipping input, or a
// second measurement playing its own periodic noise into the same room. It enters the average
// as a fixed error that the period-to-period differences (the noise estimate) never see, and a
// wrong model passes for settled (a clipped loop read -74 dB of error; a second instance showed
// up as a perfect reflection). With other phases that error changes, while the loop's linear
// response does not: the sets' own models agree within the noise for a linear loop alone, and
// their spread measures the rest. Each set keeps its own average (its periods are compared
// with it, so the path watch stays blind to distortion, which repeats within a set), and the
// model is the least-squares estimate from all of them, W = sum over sets of FFT(sum_m) / X_m,
// divided by the periods in all (|X_m| is the same flat magnitude in every set, so this is the
// solution of the stacked periods of every set). The first period of each turn still carries
// the previous set's tail: it is a transient and is not used (1 in periods_per_set is lost).
// The set-dependent error D (relative to the response's energy, one set's model) is estimated
// from the spread r = |w_0 - w_1|^2 / |w|^2 less what the noise explains, s2 / P (1/k_0 + 1/k_1):
// D = (r - that) / 2; it adds D (k_0^2 + k_1^2) / K^2 to the estimated misalignment.
//
// Whether the model can be trusted (trust()): it must rest on at least two averaged periods
// (one period alone is confirmed by nothing), the last period must have agreed with the
// average, the phase sets (once both are heard) must not disagree (a set-dependent error D over
// `disagree_db`, beyond what the noise explains), and the estimated misalignment must be under
// `settled_db`. A loop that keeps moving (a sound
// server slipping a quantum every period or two on a busy machine) shifts every period, so
// every difference is large: the noise estimate becomes as large as the signal, nothing is out
// of line, and the average is a smear of the positions that no change ever names. Such a model
// is found "not settled" by its estimated misalignment (near or above 0 dB), and the program
// says so with the result instead of printing a latency that means nothing.
//
// Threads: construction on any thread; excitation() is read-only afterwards (the audio callback
// plays it); push(), skip() and every reader run on one thread (the program's main thread).
// Nothing here runs in the audio callback.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace lmsview::measure {

struct IdentificationSettings {
  int64_t rate = 48000;       // Hz: only for times in seconds
  int64_t taps = 48000;       // L: model length and excitation period, in samples
  double level_dbfs = -20.0;  // excitation RMS in dB relative to full scale (a sample of 1.0)
  uint64_t seed = 1;          // the excitation's phases (every set's, each drawn from it)
  int64_t periods_per_set = 8; // periods each phase set is played before the next (>= 3)
  double change_ratio = 4.0;  // residual over the expected noise that makes a period out of line
  double change_floor = 1e-5; // ... and over this fraction of the period's power
  double found_ratio = 100.0; // peak^2 over the model's per-tap noise variance for "found"
  double settled_db = -20.0;  // estimated misalignment under which a model is settled
  double disagree_db = -30.0; // set-dependent error over which the sets disagree: a clipping
                              // input or a second player; a loudspeaker's 1 % distortion is -40
};

// Why a model can or cannot be trusted (PeriodicIdentification::trust).
enum class Trust {
  kSettled,             // two or more averaged periods, the last in line, misalignment low
  kOnePeriod,           // under two averaged periods since the start or the last change
  kLastPeriodOutOfLine, // the last period disagreed with the average: the path may be changing
  kSetsDisagree,        // the phase sets' models differ beyond the noise: distortion or a
                        // foreign signal of the same period (sets_disagree())
  kTooNoisy,            // the estimated misalignment is over settled_db
};

// Number of phase sets played in turn.
constexpr int kSets = 2;

// Smallest and largest model length accepted (samples). The largest keeps the memory near
// 150 MB and one period's two FFTs well under a second.
constexpr int64_t kMinTaps = 16;
constexpr int64_t kMaxTaps = int64_t{1} << 21;

struct PathChange {
  double seconds;  // audio time at which the first out-of-line period began
};

class PeriodicIdentification {
 public:
  explicit PeriodicIdentification(const IdentificationSettings& settings);
  ~PeriodicIdentification();
  PeriodicIdentification(const PeriodicIdentification&) = delete;
  PeriodicIdentification& operator=(const PeriodicIdentification&) = delete;

  const IdentificationSettings& settings() const { return s_; }
  // One period of phase set `set`, L samples. Frame n of the stream plays
  // excitation(set_of_period(n / L))[n % L] (played(n)).
  const float* excitation(int set = 0) const { return x_[set].data(); }
  int set_of_period(int64_t period) const {
    return static_cast<int>((period / s_.periods_per_set) % kSets);
  }
  float played(int64_t n) const { return x_[set_of_period(n / L_)][static_cast<size_t>(n % L_)]; }
  // Largest magnitude of the excitation (the level's headroom below full scale is -20 log10 of it).
  float excitation_peak() const { return x_peak_; }

  // The microphone's next `count` samples, frame n of the stream aligned with excitation sample
  // n % L. Completes and judges periods as they fill.
  void push(const float* d, int64_t count);
  // `count` frames were lost (not heard): the alignment is kept and the periods they fall in
  // are not used.
  void skip(int64_t count);

  // --- results (same thread as push) ---
  int64_t frames() const { return frames_; }               // frames heard or skipped
  double seconds() const { return static_cast<double>(frames_) / static_cast<double>(s_.rate); }
  bool has_model() const { return k_total_ > 0; }
  int64_t periods_averaged() const { return k_total_; }
  // The model, L taps (zeros until has_model()). Tap i is the response i samples after playing.
  const std::vector<float>& model() const { return w_; }
  const std::vector<double>& model_double() const { return wd_; }
  // Prediction error of the last judged period: 10 log10(|d - mean|^2 / |d|^2); +inf before.
  double prediction_error_db() const { return prediction_error_db_; }
  // Estimated misalignment of the model from the tracked noise and the sets' spread:
  // 10 log10(s2 / (K * P) + D (k_0^2 + k_1^2) / K^2).
  double estimated_misalignment_db() const;
  // The frame at which the loop's sound first reached the microphone (the first sample over
  // 10 dB under the steady RMS, and over 4 times the noise's); -1 before a model. A loop
  // longer than L is read round the model modulo L: this tells how many times it wrapped.
  int64_t loop_onset() const;
  // The loop's signal over the microphone's noise, s.t. 1 / (K SNR) is the noise's share of the
  // misalignment: 10 log10((P - s2 / k) / s2); +inf for a noiseless loop, nan before known.
  double snr_db() const;
  // Whether both phase sets have been heard (and the spread below is known).
  bool sets_compared() const { return spread_known_; }
  // The set-dependent error D of one set's model in dB relative to the response (-inf when
  // the noise explains all the spread; +inf before both sets are heard).
  double set_spread_db() const;
  // The spread beyond what the noise explains (change_ratio times it) with D over disagree_db:
  // the model is then not settled, whatever its estimated misalignment.
  bool sets_disagree() const;
  // True when the model's peak stands clear of the estimate's own noise (found_ratio).
  bool response_found() const;
  // Whether the model can be trusted now (see the head of this file).
  Trust trust() const;
  const std::vector<PathChange>& path_changes() const { return changes_; }
  int64_t disturbances() const { return disturbances_; }
  int64_t lost_frames() const { return lost_frames_; }

 private:
  void complete_period();
  void judge(double period_start, double power, double pair);
  void estimate();
  void restart_others();
  static double level_linear(int index);
  int64_t onset_frame(double level) const;  // first frame at or over `level`; -1: none yet

  IdentificationSettings s_;
  int64_t L_;
  std::vector<float> x_[kSets];                   // one period of each phase set's excitation
  std::vector<std::complex<double>> inverse_x_[kSets];  // 1 / (L X) of the float samples played
  float x_peak_ = 0.0f;
  double rms_ = 0.0;

  std::vector<double> period_;   // d of the period being filled
  std::vector<double> sums_[kSets];  // each set's sum of its averaged periods
  int64_t set_k_[kSets] = {};    // ... and their number
  bool fresh_[kSets] = {};       // the set's average is its first period since it (re)started
  int cur_ = 0;                  // the set of the period being judged
  std::vector<std::complex<double>> accumulated_;  // sum over sets of FFT(sum_m) / X_m
  std::vector<std::complex<double>> set_model_[kSets];  // each set's model spectrum, FFT(sum_m) / (k_m X_m)
  bool spread_known_ = false;
  double spread_ = 0.0;          // r = |w_0 - w_1|^2 / |w|^2
  double spread_noise_ = 0.0;    // what the noise explains of r
  std::vector<double> mean_;     // FFT input: sum / K
  std::vector<std::complex<double>> spectrum_;
  std::vector<double> wd_;       // the model in double
  std::vector<float> w_;         // the model in float
  void* forward_ = nullptr;      // fftw_plan r2c of mean_ into spectrum_
  void* backward_ = nullptr;     // fftw_plan c2r of spectrum_ into wd_

  int64_t frames_ = 0;
  int64_t pos_ = 0;              // position in the period being filled
  bool period_spoilt_ = false;   // frames of it were lost
  bool transient_ = true;        // the period being filled is the first after the start
  int64_t k_ = 0;                // periods in the current set's average (set_k_[cur_])
  int64_t k_total_ = 0;          // periods averaged in all sets
  bool held_ = false;            // the second period waits in previous_ for a second difference
  int held_set_ = 0;             // ... of this set
  double held_pair_ = 0.0;       // its difference from the first
  double held_start_ = 0.0;      // when it began
  bool pending_ = false;         // the last period was out of line
  double pending_start_ = 0.0;
  static constexpr int64_t kPairs = 4;
  std::vector<double> previous_; // d of the period before
  bool have_previous_ = false;   // previous_ is the period just before this one
  double pairs_[kPairs] = {};    // |d_p - d_p-1|^2 / 2L of the last kPairs periods
  int64_t pair_count_ = 0;
  double noise_ = 0.0;           // s2 (per sample): the smallest of pairs_
  double mean_power_ = 0.0;      // |mean|^2 / L of the average
  double prediction_error_db_;
  // The onset: the first frame at which |d| reached each level from kLowestLevelDb in 1 dB steps.
  static constexpr double kLowestLevelDb = -140.0;
  static constexpr int kLevels = 161;            // to +20 dBFS (float streams)
  static constexpr double kOnsetBelowRms = 0.316;  // -10 dB
  int64_t first_at_[kLevels] = {};
  int next_level_ = 0;
  double quiet_so_far_ = 0.0;    // the largest power of a period before the sound arrived
  int64_t wraps_ = 0;            // whole periods the sound took to arrive
  std::vector<PathChange> changes_;
  int64_t disturbances_ = 0;
  int64_t lost_frames_ = 0;
};

// The misalignment |w - h|^2 / |h|^2 in dB of a model against a known response (tests, bench).
double misalignment_db(const std::vector<double>& w, const std::vector<double>& h);

}  // namespace lmsview::measure
