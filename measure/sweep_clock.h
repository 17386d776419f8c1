// Two clocks under a sweep: the clock difference between the output and the microphone read
// from the sweep's own response, and the recording resampled onto the output's time base.
//
// Why a sweep shows it: an exponential sweep plays frequency f at t(f) = L ln(f / f1) (L =
// T / ln(f2 / f1)). A microphone whose clock runs fast hears output frame m at stream frame
// m + D + s m (s the loop delay's slope, frames per frame: common/clock_ppm.h), so the part of
// the sweep played at t arrives s t rate frames later than the part played at the start: the
// deconvolved response's delay, read per frequency, grows linearly in t(f) with slope s, and the
// response smears over the band (a 5 s sweep at 20 ppm and 48 kHz: 4.8 frames from its low end
// to its high end). Repeated sweeps add the periods' start frames q P to the same line.
//
// Method (sub-band latencies and a weighted, trimmed straight line):
//   - Each kept period is deconvolved alone (sweep.h) and its response H split into overlapping
//     sub-bands between the fades: Hann windows in ln f, two octaves wide (one octave apart;
//     fewer and narrower on a short band). A sub-band's analytic response
//     a(n) = IFFT(W H) peaks where its energy arrives; the peak's integer position is searched in
//     the response's window and refined by Newton steps on |A(tau)|^2, A(tau) = sum W H e^(j w tau)
//     summed directly over the band's bins: exact for a pure delay whatever W's shape in linear
//     frequency (the envelope's peak of a real positive window lies at the delay).
//   - Each sub-band gives a point (played u = q P + t_b rate, latency l) with weight beta^2, the
//     spread of its |W H|^2 about its mean frequency (rad^2/frame^2): a delay's variance falls as
//     1 / (SNR beta^2), so the upper octaves, whose peaks are sharp, carry the line, and a room's
//     low modes, whose peaks wander, hardly count.
//   - l = D + s u is fitted by weighted least squares; while a point misses the line by more
//     than kOutlierFrames, the one that misses it by most of its own standard deviations is
//     dropped and the line fitted again, three points kept at least. In a room the low bands'
//     envelopes merge the direct sound with the early reflections and peak tens of frames late
//     (or lock onto a reflection): they go, the upper octaves' sharp direct sound stays.
//   - The resolution: max(kFloorFrames / span, 3 sigma_s), span the played times' extent,
//     sigma_s the slope's standard error from the residuals. Below it nothing is corrected: one
//     clock, or clocks closer than the sweep can tell, keeps the recording exactly as heard.
//   - Over the resolution, the line is read again from the periods corrected by it (three times
//     at most): a large difference (1000 ppm: 150 frames over a 3 s sweep) disperses each band's
//     response over the band's own play time and its peak then reads the slope about 2 % short;
//     the residual after a correction is small and read right. The resolution given is the
//     last reading's.
//   - The correction: z(m) = d(m (1 + s)) read between the microphone's samples by the clock
//     tracker's windowed sinc (SincTable, clock_drift.h: its error under 3e-5 of the signal's
//     amplitude up to 0.45 x rate; above, the corrected response rolls off), for every kept
//     period's frames, then averaged and deconvolved again. The loop delay in z is the loop's at
//     output frame 0, the first sweep's start, on the output's clock.
// Departures from the group-delay fit over every bin: per-bin group delay in a room is
// heavy-tailed at every notch; the sub-band peaks follow the direct sound instead. One line over
// the run: a sweep hears each frequency once, so a wandering clock (the noise tracker's case)
// is followed only as its mean over the run.
//
// Threads: the main thread, after the run.
#pragma once

#include <cstdint>
#include <vector>

#include "sweep.h"

namespace lmsview::measure {

struct BandLatency {
  double played = 0.0;   // output frame at which the sub-band's centre was played (q P + t_b rate)
  double latency = 0.0;  // frames: where its response peaks
  double weight = 0.0;   // beta^2, rad^2 / frame^2
};

// The sub-band latencies of one deconvolved period; `period_start` (q P) is added to `played`.
std::vector<BandLatency> band_latencies(const ExponentialSweep& sweep, const SweepResponse& r,
                                        double period_start);

struct SweepClock {
  bool estimated = false;      // enough sub-bands for a line
  double slope = 0.0;          // s: loop delay frames per output frame
  double ppm = 0.0;            // ppm_of_loop_slope(s): positive, the microphone runs fast
  double resolution_ppm = 0.0;
  bool corrected = false;      // |ppm| at or over the resolution: resample
  int points = 0;              // sub-band points on the line
};

// Frames a sub-band's latency may miss the line by before it is no longer trusted.
constexpr double kOutlierFrames = 0.1;
// The least movement across the played span told from none (frames).
constexpr double kFloorFrames = 0.05;

// The straight line through the points (the method above).
SweepClock fit_clock(const std::vector<BandLatency>& points);

// Estimates the clock difference from the kept periods of `stream` (the microphone from the
// run's first frame; period q is frames [q P, q P + P)).
SweepClock estimate_sweep_clock(const ExponentialSweep& sweep, const std::vector<float>& stream,
                                const std::vector<int64_t>& kept);

// True when one period's sub-band latencies (d: the period heard, P samples) all lie on one
// line within kOutlierFrames: fit_clock() trims none. Frames lost or made up in the loop during
// the sweep move the bands played after them by a whole frame or more, a step no line follows
// (bands about an octave apart, two on one side: a line within 0.1 frame of them rises under
// 0.2 frame a band, not the frame the step needs). A room's low bands scatter off the line as
// well, so in a room this says no even without a loss. Not seen here: frames dropped and as
// many made up at the same instant (a gap that leaves the loop where it was); only another
// period shows that (sweep_recorder.h).
bool latencies_on_one_line(const ExponentialSweep& sweep, const std::vector<double>& d);

// The average of the kept periods read at m (1 + slope) (output frame m = q P + n), P samples.
std::vector<double> corrected_average(const ExponentialSweep& sweep, const std::vector<float>& stream,
                                      const std::vector<int64_t>& kept, double slope);

}  // namespace lmsview::measure
