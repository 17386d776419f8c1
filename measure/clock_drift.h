// Two clocks: the microphone's converter runs on a clock of its own, and the loop delay seen
// in the stream grows (or shrinks) by the clock difference, 0.96 frames a second at 20 ppm and
// 48 kHz. Averaged as they come, the periods of a periodic excitation smear the response to
// nothing. This service estimates the clock difference while the measurement runs and
// resamples the microphone onto the output's time base before anything is averaged.
//
// Algorithm: delay tracking of successive periods, then band-limited resampling.
//   Time base: output frame n plays excitation sample n mod L. The corrected microphone is
//   z[n] = d(n + delta(n)), d read between its samples by a windowed sinc (SincTable), where
//   delta(n) is how far the loop has moved since the reference instant (the first period
//   measured): positive when the microphone runs fast (its clock takes more samples than the
//   output plays: the loop delay grows).
//   Each steady period p (output frames pL .. pL + L - 1) is first resampled with the current
//   guess of delta (extrapolated), and its response spectrum H_p = FFT(period) / X (X: the
//   excitation's spectrum, so that every phase set gives the same H) is compared with the
//   reference's, R: C_k = H_p,k conj(R_k) over the bins up to `band` x rate. Its residual delay
//   r (H_p = R e^(-j w r)) is found coarsely as the peak of IFFT(C) and finely by the weighted
//   least-squares slope of the phase, r = r0 - sum |C| w arg(C e^(j w r0)) / sum |C| w^2, twice
//   (at 40 dB a period's delay is known to about 2e-5 frame). The observation at the period's
//   centre c_p is delta(c_p) = guess(c_p) + r. R is the mean of the periods measured with a known
//   rate, each aligned by its r, and each phase set has its own: a foreign signal of the same
//   period, or distortion, gives each set a response of its own, and compared across sets it
//   would read as a delay. A set's first reference is placed by the other's where the two
//   agree (coherence 0.99), else on the curve as guessed.
//   delta between observations is the quadratic through the three nearest (interpolation, not
//   one line over the run: a wandering clock, a server's control loop, is followed). Frames are
//   passed on once the observation after them is known, half a period behind the microphone
//   (three periods at the start, until three observations give the first quadratic; flush()
//   passes the rest on at the end, extrapolated).
// Departures:
//   - Slips: a stream over two devices drops or repeats frames now and then. A period whose
//     residual exceeds `slip_threshold` is held; if the next one shows the same whole number of
//     frames, it is a slip: delta steps by it from the start of the first period (which was
//     partly misread if the slip fell inside it), the estimate of the rate is kept, and the slip
//     is recorded. A step that is not a whole number of frames, or a period that no longer
//     resembles the reference (coherence under `min_coherence`, or a misfit 1 - coherence far
//     over what its periods in line have shown) twice running, is a changed path: the
//     reference restarts from the new period and delta carries on from its guess.
//   - Periods that start a phase set's turn (they carry the previous set's tail), the first
//     period, and periods touching lost frames are not measured; frames whose interpolator
//     reaches a lost frame are passed on as lost.
//   - A loop that has not moved by kStill frames (one clock, or two clocks closer than the
//     tracker can tell) is passed on exactly as heard, with slips as whole-frame steps; the
//     resampler starts once it has moved (normally at the second period measured; a slow drift
//     that crosses kStill later costs the identification one path change then).
// Error stated: the interpolator's error stays under 3e-5 of the signal's amplitude up to
// `band` (0.45) x rate (SincTable); above it the corrected microphone is attenuated (the
// response is given up to 0.45 x rate).
//
// Threads: everything on one thread (the program's main thread); nothing here is real-time.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace lmsview::measure {

// The band-limited interpolator: a low-pass windowed sinc of 2 x kHalfWidth taps, cut off at
// kCutoff x rate under a Kaiser window of beta kBeta (about 100 dB: flat within 3e-5 up to
// 0.45 x rate, nothing from 0.5 x rate on), s(u0 + f) = sum over k = -H+1..H of
// s[u0 + k] kernel(f - k). Why a low pass and not the plain sinc: the excitation is flat up to
// the Nyquist frequency, and no finite interpolator reads 0.45 to 0.5 x rate right; the plain
// sinc's error there changes with the fraction f, so a drifting loop would look different every
// few periods above 0.45 x rate, and the path watch would call it a change. The low pass
// attenuates that band by the same gain at every fraction (the corrected response rolls off
// above 0.45 x rate). Fast path: the kernel tabulated at kPhases fractions, linearly
// interpolated between them (reference(): the kernel computed directly).
class SincTable {
 public:
  static constexpr int kHalfWidth = 64;
  static constexpr int kPhases = 2048;
  static constexpr double kBeta = 10.0;
  static constexpr double kCutoff = 0.475;
  SincTable();
  // s at u0 + f, 0 <= f < 1, from s[-H+1] .. s[H] around `s` (pointing at s[u0]).
  double at(const float* s, double f) const;
  // The kernel at offset x (|x| < H), computed directly:
  // sin(2 pi fc x) / (pi x) I0(beta sqrt(1 - (x/H)^2)) / I0(beta), fc = kCutoff.
  static double reference(double x);

 private:
  std::vector<double> table_;  // (kPhases + 1) rows of 2H taps: kernel(j / kPhases - k)
};

struct ClockDriftSettings {
  int64_t rate = 48000;
  int64_t taps = 48000;          // L: the excitation's period, in output frames
  int64_t periods_per_set = 8;   // periods each phase set is played (the first of a turn is not measured)
  double band = 0.45;            // of the rate: the bins that measure the delay
  double slip_threshold = 0.25;  // frames of residual delay that make a period out of line
  double min_coherence = 0.5;    // a period less like the reference than this is another path
  // ... and so is one whose misfit (1 - coherence) exceeds both misfit_floor and misfit_jump
  // times the misfit its reference's periods have shown (their running mean): a response that
  // changed but still resembles the old one (a new reflection 3 dB under the direct sound:
  // coherence 0.82) would otherwise be read as a delay, the drift, and reported twice.
  double misfit_floor = 0.01;
  double misfit_jump = 4.0;
};

struct ClockSlip {
  double seconds;  // output time of the start of the period it fell in (or before)
  int64_t frames;  // positive: the loop delay grew (frames repeated); negative: frames dropped
};

class ClockDrift {
 public:
  // Where the corrected microphone goes.
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void heard(const float* z, int64_t count) = 0;
    virtual void lost(int64_t count) = 0;
  };

  // `sets`: one period of each phase set's excitation (L samples each), played in turn.
  ClockDrift(const ClockDriftSettings& settings, const float* const* sets, int set_count);
  ~ClockDrift();
  ClockDrift(const ClockDrift&) = delete;
  ClockDrift& operator=(const ClockDrift&) = delete;

  // The microphone's next `count` frames; the corrected ones that are ready go to `out`.
  void push(const float* d, int64_t count, Sink& out);
  // `count` frames were lost (the alignment is kept).
  void skip(int64_t count, Sink& out);
  // The end of the run: every frame that can be read is passed on.
  void flush(Sink& out);

  int64_t frames_in() const { return raw_end_; }
  int64_t frames_out() const { return n_out_; }
  // Whether the rate is known (two periods measured).
  bool known() const { return obs_.size() >= 2; }
  // The clock difference now (the last two observations), ppm: positive, the microphone runs
  // fast (it takes a sample every 1 - ppm x 1e-6 output periods, and the loop delay grows).
  double ppm() const;
  // ... over the run (first and last observation), slips left out.
  double mean_ppm() const;
  // How far the loop has moved since the reference instant, frames, slips included.
  double moved_frames() const;
  // The reference instant (output seconds): the centre of the first period measured.
  double reference_seconds() const;
  const std::vector<ClockSlip>& slips() const { return slips_; }
  int64_t path_restarts() const { return restarts_; }
  // delta(n), as the frames passed on were read (for tests).
  double delta(double n) const;
  // Whether the microphone is being resampled (the loop moved more than kStill frames since the
  // reference instant); until then every frame is passed on exactly as heard.
  bool resampling() const { return filtering_; }
  static constexpr double kStill = 0.02;

 private:
  void observe(double c, double z);
  void remeasure_first();
  void forget_other_references();
  struct Observation {
    double c;  // output frame of the period's centre
    double z;  // delta there, less the slips before it
  };
  void advance(Sink& out, bool flushing);
  bool measure_next();
  void emit(Sink& out, double limit);
  double continuous(double n) const;  // delta less the slips
  double steps_before(double n) const;
  bool read(double pos, float& value) const;
  void residual(double& r, double& coherence);
  void add_to_reference(double r, bool rate_known);

  ClockDriftSettings s_;
  int64_t L_;
  int64_t band_bins_;
  SincTable sinc_;
  std::vector<std::vector<std::complex<double>>> inverse_x_;  // 1 / X of each set, band bins
  std::vector<double> period_;                 // FFT input: one resampled period
  std::vector<std::complex<double>> spectrum_; // its spectrum / cross-spectrum
  std::vector<double> correlation_;            // IFFT of the cross-spectrum
  std::vector<std::complex<double>> h_;        // H_p, band bins
  std::vector<std::complex<double>> cross_;    // H_p conj(R), band bins
  // Each phase set's reference: a period is compared with its own set's only (a second player
  // or distortion gives each set its own H, the same in every period of that set).
  struct Reference {
    std::vector<std::complex<double>> r;    // R
    std::vector<std::complex<double>> sum;  // the sum of the aligned H
    int64_t count = 0;
    bool known_rate = false;  // R is made of periods measured with a known rate
    double misfit = -1.0;     // running mean of 1 - coherence of its periods in line (-1: none yet)
  };
  std::vector<Reference> refs_;
  Reference* ref_ = nullptr;   // the set of the period being measured
  void* forward_ = nullptr;
  void* backward_ = nullptr;

  std::vector<float> raw_;       // microphone frames from raw_base_ on
  std::vector<uint8_t> raw_lost_;
  int64_t raw_base_ = 0;
  int64_t raw_end_ = 0;
  int64_t lost_total_ = 0;

  std::vector<Observation> obs_;
  struct Step {
    double at;    // output frame from which it applies
    double size;  // frames
  };
  std::vector<Step> steps_;
  std::vector<ClockSlip> slips_;
  int64_t next_period_ = 0;      // the next period to consider
  int64_t n_out_ = 0;            // the next output frame to pass on
  bool held_ = false;            // a period out of line waits for the next
  int64_t held_period_ = 0;
  double held_r_ = 0.0;
  double held_guess_ = 0.0;
  int64_t unlike_ = 0;           // periods in a row unlike the reference
  int64_t restarts_ = 0;
  int64_t first_period_ = 0;     // the reference instant's period
  int64_t seen_restarts_ = 0;    // restarts_ when a reference was last placed
  static constexpr double kAcrossSets = 0.99;  // coherence of two sets' responses that are one
  bool filtering_ = false;       // resampling (see resampling())
  std::vector<float> out_;       // scratch for the corrected frames
};

}  // namespace lmsview::measure
