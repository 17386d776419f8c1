// The acoustic path of the virtual room: what the microphone hears at each device frame, given
// what the loudspeaker played.
//
// Microphone value at device time t:
//   a[t] = gain * sum over taps k, ascending: h[k] * x[t - delay - k]
//   v[t] = S(a[t] + p[t mod P]) + dc + noise[t]
// with x the loudspeaker samples in int16 units (a float sample s counts as 32768 s, clipped
// to [-1, 1]; x before time 0 is silence), h the impulse response in linear full-scale units
// (a single tap 1.0 is a wire), gain a preamplifier in front of the converter, dc a constant
// offset in int16 units, noise white Gaussian of a fixed RMS drawn from a seeded generator,
// p a second player heard at the microphone (another program playing its own periodic noise
// into the same loop: one period of P frames of white Gaussian noise from a seed of its own,
// scaled to an RMS given at the microphone, repeated from device time 0; none by default),
// S an analog stage in front of the converter that saturates softly at a ceiling C:
//   S(a) = C tanh(a / C)
// (peaks flatten towards C and never pass it; a sine of amplitude A << C keeps its amplitude
// to within (A/C)^2 / 4 and gains a third harmonic of A^3 / (12 C^2); none by default: S(a) = a),
// everything in double precision. With a clock difference (room_clock.h) the microphone's own
// clock reads a at tau(t) instead of t, by band-limited interpolation, and everything after it
// (p, S, dc, noise) runs on the microphone's clock; the response change and the slip stay at
// loudspeaker times. An int16 microphone delivers round_and_clip(v[t]): rounding
// to the nearest integer with halves away from zero, then clipping to [-32768, 32767]; a float
// microphone delivers float_sample(v[t]) = v[t] / 32768 rounded to float, clipped to [-1, 1]
// only if asked (a float stream carries values beyond full scale, as JACK and PipeWire do).
//
// The sum is formed one of two ways:
// - direct form: over the nonzero taps only, ascending, in double (which changes no result
//   and makes sparse rooms cheap). Bit for bit what every earlier version computed.
// - partitioned: the convolution by FFT of room_convolution.h, equal to the direct form within
//   PartitionedConvolver::kErrorBound * max|x| * sum |h| (so an int16 microphone can differ
//   from the direct form by one step where the exact value lies that close to a half).
// By default (Convolution::kAuto) responses at the programs' rate lmsview::kSampleRate and
// sparse ones (at most kDirectTaps nonzero taps) take the direct form, which keeps every
// 8000 Hz room exactly as before; longer responses at other rates are partitioned.
//
// The room may change: from device time `change_at` on, a second impulse response h2 replaces
// h (someone moved the microphone). The loudspeaker history is shared, so the new response
// applies at once to everything played before the change as well.
//
// The path may slip: from device time `slip_at` on, the microphone hears with `slip` frames
// more delay, as when the converter path repeats `slip` captured frames (slip > 0) or drops
// -slip of them (slip < 0). A drop is made by hearing -slip frames later than `delay` before
// the slip and exactly `delay` after it, so that no sample is ever heard before it was
// played: the loop delay falls by -slip, and the -slip frames heard last before the slip never
// come round again.
//
// Impulse responses come with their sample rate: a text file (one coefficient per line) is at
// lmsview::kSampleRate unless a comment line "# rate HZ" says otherwise; a sound file (WAV,
// FLAC, ... read by libsndfile, mono) carries its own. The room does not resample: the device
// refuses a stream at another rate than its responses'.
#ifndef LMSVIEW_ROOM_MODEL_H
#define LMSVIEW_ROOM_MODEL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "room_clock.h"
#include "room_convolution.h"

namespace vroom {

// Rates of the device and of the responses: from the programs' own up to 96 kHz.
constexpr unsigned kMinRate = static_cast<unsigned>(lmsview::kSampleRate);
constexpr unsigned kMaxRate = 96000;

// Longest impulse response accepted: 2 s at its rate, and never fewer than 32768 taps (eight
// times the model length of the programs, the limit at their rate before).
constexpr std::size_t kMaxTaps = 32768;
constexpr std::size_t kMaxSeconds = 2;
constexpr std::size_t max_taps(unsigned rate) {
  return kMaxTaps > kMaxSeconds * rate ? kMaxTaps : kMaxSeconds * rate;
}

// Responses with at most this many nonzero taps take the direct form at any rate: cheaper
// than the FFT's fixed cost.
constexpr std::size_t kDirectTaps = 64;

struct Tap {
  std::uint32_t index;
  double gain;
};

struct ImpulseResponse {
  std::size_t length = 0;  // taps in the file, zeros included
  std::vector<Tap> taps;   // the nonzero ones, ascending index
  unsigned rate = 0;       // Hz; 0: any (the wire)
};

// The wire: one tap of 1.0 at any rate, used when no file is given.
ImpulseResponse unit_impulse();

// Reads an impulse response. A sound file libsndfile recognises (mono, rate within
// kMinRate..kMaxRate, integer samples scaled to full scale 1.0, float samples as they are);
// otherwise a text file with one coefficient per line. In a text file lines starting with
// '#' are comments, except one of the form "# rate HZ", which gives the rate (default
// lmsview::kSampleRate); surrounding blanks and a CR before the newline are ignored. Anything
// else that is not a finite decimal number, an empty response, a bad rate or one longer than
// max_taps(rate) is an error: returns false and puts a one-line reason in `error`.
bool load_impulse_response(const std::string& path, ImpulseResponse& out, std::string& error);

std::int16_t round_and_clip(double value);

// The float microphone's sample for a value in int16 units: value / 32768, clipped to [-1, 1]
// if `clip` (a converter's full scale), else as it is.
float float_sample(double value, bool clip);

// The analog stage in front of the converter: ceiling * tanh(value / ceiling); a ceiling of 0
// is no stage (the value as it is).
double soft_clip(double value, double ceiling);

// The loudspeaker value in int16 units of a float sample: 32768 s clipped to [-1, 1] (not a
// number: silence).
float speaker_value(float sample);

enum class Convolution { kAuto, kDirect, kPartitioned };

// White Gaussian noise, unit variance, identical for the same seed on every run: splitmix64
// for the uniform draws, Box-Muller for the pairs.
class GaussianNoise {
 public:
  explicit GaussianNoise(std::uint64_t seed) : state_(seed) {}
  double next();

 private:
  double uniform();  // in [0, 1), 53 bits
  std::uint64_t state_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// What happens between the loudspeaker's samples and the microphone's, apart from the
// impulse responses themselves.
struct RoomPath {
  std::uint32_t delay = 0;      // extra frames before the first tap
  double gain = 1.0;            // on the acoustic part, before the offset and the noise
  double dc = 0.0;              // constant offset, int16 units
  double noise_rms = 0.0;       // int16 units, 0 for none
  std::uint64_t seed = 1;       // of the noise
  std::uint64_t change_at = 0;  // device time from which `after` applies; 0: never
  std::int64_t slip = 0;        // frames of delay added at slip_at (negative: removed)
  std::uint64_t slip_at = 0;    // device time of the slip; 0: never
  double soft_clip = 0.0;       // ceiling C of the analog stage, int16 units; 0: none
  std::uint32_t player_period = 0;  // frames of the second player's period P; 0: none
  double player_rms = 0.0;          // its RMS at the microphone, int16 units
  std::uint64_t player_seed = 2;    // its noise's seed
  ClockDifference clock;            // the microphone's clock; start_delay 0: the same clock
};

// The second player's period: P frames of white Gaussian noise from `seed`, scaled to an RMS
// of exactly `rms` over the period.
std::vector<double> player_period(std::uint32_t frames, double rms, std::uint64_t seed);

class Room {
 public:
  // `lookahead`: how far ahead of the current hearing time the loudspeaker may be written
  // (the playback buffer); the history ring is sized for it. `after` is used only when
  // path.change_at is nonzero.
  Room(ImpulseResponse ir, ImpulseResponse after, RoomPath path, std::size_t lookahead,
       Convolution convolution = Convolution::kAuto);

  // Loudspeaker sample (int16 units) at device time t, t in [hear time, hear time +
  // lookahead). A sample is read (and final) when a time t' with t' - lag(t') >= t is heard.
  void play(std::uint64_t t, float sample) { line_[t & mask_] = sample; }

  // Microphone value at device time t (int16 units, before the converter). Called once for
  // each t, in ascending order from 0: the noise sequence and the partitioned convolution
  // follow the calls.
  double hear_value(std::uint64_t t);
  // The same through an int16 converter.
  std::int16_t hear(std::uint64_t t) { return round_and_clip(hear_value(t)); }

  bool partitioned() const { return convolver_ != nullptr; }

  // The last device time the microphone can hear with its clock difference: the start delay
  // covers a shrinking loop delay, and the history ring a growing one, up to it. 0: no limit.
  std::uint64_t last_frame() const { return last_frame_; }
  // The microphone clock's start delay D (0: one clock).
  std::uint64_t start_delay() const { return path_.clock.start_delay; }

  // Frames between playing and hearing at device time t (the delay with the slip).
  std::uint64_t lag(std::uint64_t t) const {
    const std::uint64_t before = std::uint64_t{path_.delay} +
                                 static_cast<std::uint64_t>(path_.slip < 0 ? -path_.slip : 0);
    return path_.slip_at != 0 && t >= path_.slip_at
               ? static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + path_.slip)
               : before;
  }

 private:
  double direct(const ImpulseResponse& h, std::uint64_t t, std::uint64_t lag_t) const;
  void set_up_clock();

  ImpulseResponse ir_;
  ImpulseResponse after_;
  RoomPath path_;
  GaussianNoise noise_;
  std::vector<double> player_;  // the second player's period, int16 units (empty: none)
  std::vector<float> line_;  // loudspeaker history ring (int16 units), indexed by device time
  std::uint64_t mask_;
  // Partitioned: the responses applied to x up to the time heard last, z[v] for the lags
  // still to come.
  std::unique_ptr<PartitionedConvolver> convolver_, convolver_after_;
  std::vector<double> z_, z_after_;  // rings indexed by loudspeaker time
  std::uint64_t z_mask_ = 0;
  std::uint64_t pushed_ = 0;  // the next loudspeaker time the convolvers take
  // Clock difference: a by loudspeaker time, ring; the interpolator that reads it.
  std::unique_ptr<SincInterpolator> interpolator_;
  std::vector<double> acoustic_;
  std::uint64_t acoustic_mask_ = 0;
  std::uint64_t last_frame_ = 0;
};

}  // namespace vroom

#endif  // LMSVIEW_ROOM_MODEL_H
