// The virtual room's loudspeaker when it distorts: a memoryless non-linearity in front of the
// room, computed oversampled so that its own harmonics do not alias.
//
// In full-scale units (s = x / 32768) the loudspeaker delivers
//   f(s) = P(clip(s)),   clip(s) = max(-L, min(L, s)),   P(c) = c + a2 c^2 + a3 c^3
// (the amplifier clips hard at L, then the driver bends the wave). For a sine of amplitude A
// under L the polynomial's products are exact closed forms: a DC of a2 A^2 / 2, a second
// harmonic of a2 A^2 / 2, the fundamental A + 3 a3 A^3 / 4 and a third harmonic of a3 A^3 / 4.
// Hard clipping's harmonics never end, and a polynomial's reach past the Nyquist frequency:
// sampled at the stream's rate, they would fold back into the band.
//
// Algorithm: the linear part passes as it is, delayed by kDelay frames; only the distortion
// g(s) = f(s) - s is computed at kFactor times the rate and brought back band-limited:
//   u = up(x)    polyphase interpolation by kFactor (zero stuffing, then the lowpass h)
//   w = g(u)     at the high rate
//   r = down(w)  the lowpass h, then every kFactor-th sample
//   y[n] = x[n - kDelay] + r[n]
// h: a Kaiser-windowed sinc (beta kBeta) of kFactor x kDelay + 1 taps at the high rate, cut
// off at half the stream's rate, DC gain 1; up and down each delay by kDelay / 2 frames,
// linear phase.
// Departures from an ideal band-limited non-linearity: distortion products are exact (within
// about 1e-4 of their amplitude) up to 0.45 x rate and fall off between 0.45 and 0.55 x rate
// (the lowpass's transition); products that land beyond 0.55 x rate are removed (at least
// 95 dB down) instead of folding back; harmonics beyond kFactor / 2 x rate fold at the high
// rate (hard clipping's decay by then: under -100 dB for the test's clipped sines). A linear
// loudspeaker (no option) is never shaped: the room then hears exactly what was played.
//
// Threads: the constructor allocates (setup); push() allocates nothing (audio thread).
#ifndef LMSVIEW_ROOM_SPEAKER_H
#define LMSVIEW_ROOM_SPEAKER_H

#include <cstddef>
#include <vector>

namespace vroom {

struct Loudspeaker {
  double a2 = 0.0;    // full-scale units
  double a3 = 0.0;
  double clip = 0.0;  // L in full-scale units; 0: no clipping
  bool distorts() const { return a2 != 0.0 || a3 != 0.0 || clip != 0.0; }
};

class OversampledShaper {
 public:
  static constexpr int kFactor = 8;
  static constexpr int kDelay = 64;  // frames the shaped loudspeaker adds to the loop
  static constexpr double kBeta = 10.0;

  explicit OversampledShaper(Loudspeaker speaker);

  // Takes the loudspeaker's next sample x[n] (int16 units) and returns y[n].
  double push(double x);

  // The distortion alone, in int16 units: f(s) - s for s = x / 32768.
  double distortion(double x) const;

 private:
  static constexpr std::size_t kTaps = static_cast<std::size_t>(kFactor * kDelay + 1);
  static constexpr std::size_t kInputs = kDelay + 1;  // inputs one phase reaches
  static constexpr std::size_t kRing = 1024;  // >= kTaps + kFactor, a power of two

  Loudspeaker speaker_;
  std::vector<double> phases_;  // kFactor x kInputs: kFactor h[p + i kFactor]
  std::vector<double> h_;       // kTaps
  std::vector<double> x_;       // inputs by index n, ring of kRing
  std::vector<double> w_;       // high-rate distortions by index m, ring of kRing
  std::size_t n_ = 0;           // index of the next input
};

}  // namespace vroom

#endif  // LMSVIEW_ROOM_SPEAKER_H
