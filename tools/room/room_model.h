// The acoustic path of the virtual room: what the microphone hears at each device frame, given
// what the loudspeaker played.
//
// Microphone sample at device time t:
//   y[t] = round_and_clip( gain * sum over taps k, ascending: h[k] * x[t - delay - k]
//                          + dc + noise[t] )
// with x the loudspeaker samples in int16 units (x before time 0 is silence), h the impulse
// response in linear full-scale units (a single tap 1.0 is a wire), gain a preamplifier in
// front of the converter, dc a constant offset in int16 units, noise white Gaussian of a fixed
// RMS drawn from a seeded generator, everything in double precision. Rounding is to the
// nearest integer with halves away from zero, then clipping to [-32768, 32767]. The sum runs
// over the nonzero taps only, which changes no result and makes sparse rooms cheap.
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
#ifndef LMSVIEW_ROOM_MODEL_H
#define LMSVIEW_ROOM_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vroom {

// Longest impulse response accepted (taps): eight times the model length of the programs.
constexpr std::size_t kMaxTaps = 32768;

struct Tap {
  std::uint32_t index;
  double gain;
};

struct ImpulseResponse {
  std::size_t length = 0;  // taps in the file, zeros included
  std::vector<Tap> taps;   // the nonzero ones, ascending index
};

// The wire: one tap of 1.0, used when no file is given.
ImpulseResponse unit_impulse();

// Reads a text file with one coefficient per line. Lines starting with '#' are comments;
// surrounding blanks and a CR before the newline are ignored. Anything else that is not a
// finite decimal number, an empty file or one longer than kMaxTaps is an error: returns false
// and puts a one-line reason in `error`.
bool load_impulse_response(const std::string& path, ImpulseResponse& out, std::string& error);

std::int16_t round_and_clip(double value);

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
};

class Room {
 public:
  // `lookahead`: how far ahead of the current hearing time the loudspeaker may be written
  // (the playback buffer); the history ring is sized for it. `after` is used only when
  // path.change_at is nonzero.
  Room(ImpulseResponse ir, ImpulseResponse after, RoomPath path, std::size_t lookahead);

  // Loudspeaker sample at device time t, t in [hear time, hear time + lookahead).
  void play(std::uint64_t t, std::int16_t sample) { line_[t & mask_] = sample; }

  // Microphone sample at device time t. Called once for each t, in ascending order from 0:
  // the noise sequence follows the calls.
  std::int16_t hear(std::uint64_t t);

  // Frames between playing and hearing at device time t (the delay with the slip).
  std::uint64_t lag(std::uint64_t t) const {
    const std::uint64_t before = std::uint64_t{path_.delay} +
                                 static_cast<std::uint64_t>(path_.slip < 0 ? -path_.slip : 0);
    return path_.slip_at != 0 && t >= path_.slip_at
               ? static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + path_.slip)
               : before;
  }

 private:
  ImpulseResponse ir_;
  ImpulseResponse after_;
  RoomPath path_;
  GaussianNoise noise_;
  std::vector<std::int16_t> line_;  // loudspeaker history ring, indexed by device time
  std::uint64_t mask_;
};

}  // namespace vroom

#endif  // LMSVIEW_ROOM_MODEL_H
