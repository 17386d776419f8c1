// The room-acoustic parameters of a measured impulse response, per fractional-octave band and
// broadband: early decay time and reverberation time (EDT, T20, T30) from the Schroeder decay,
// and the energy ratios clarity (C50, C80), definition (D50) and centre time (Ts).
//
// Time origin: every figure counts from the response's start (iso_start(): where the squared
// response first rises within 20 dB of its maximum). The 50 and 80 ms boundaries and Ts are
// times after that start, in every band.
//
// Decays: each band is the taps through its filter run backwards in time (octave_bands.h),
// then analysed exactly like the broadband taps from the same start: the same decay, cut where
// that band's own energy meets that band's own noise level (the mean square of the last
// 50 ms), the same decay-range rule.
//
// Energy ratios: each band is the taps through its zero-phase filter pair, which spreads a
// direct sound evenly around its time instead of moving it (a backward filter moves a band's
// share of the direct sound ahead of the start, where a sum from the start loses it: 10 to
// 13 dB of C50 for a direct sound 10 dB over its decay). A band's sums therefore begin where
// the band's own squared response first rises within 20 dB of its maximum, if that is before
// the start, but no further ahead than the pair's spread (zero_phase_spread()); taps before
// the start count at negative times in Ts. The sums end at the band's crossing point, where the
// decay meets the band's noise, with the noise taken out and the decay past it put in (see
// energy_decay()). Where the taps end before the decay does (a response cut
// short, see Decay::still_decaying), the energy past their end is extrapolated along the
// decay: a line through the 10 ms block levels from 5 dB under the loudest block to the end,
// continued to infinity, and added; a figure that this energy, along the shallowest slope the
// block levels allow (two standard errors), changes by kCutLimitDb or more is withheld (NaN)
// and `withheld` says why.
#pragma once

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "analysis.h"
#include "octave_bands.h"

namespace lmsview::report {

// C50 and C80: early (first 50 or 80 ms) to late energy, in dB; D50: the early 50 ms share of
// all energy, in per cent; Ts: the energy's centre of gravity in time, in ms after the start.
// NaN where there is no energy at all or the figure is withheld; C50/C80 are +inf when no
// energy comes later.
constexpr double kEarly50Seconds = 0.05;
constexpr double kEarly80Seconds = 0.08;
constexpr double kCutLimitDb = 0.5;
// Where the decay meets its noise, how far the noise's own scatter (two standard deviations)
// may move a figure before it is withheld: 0.5 dB of C50 or C80, 2 percentage points of D50,
// 5 % of Ts, 10 % of the EDT (see edt_noise_scatter()).
struct ScatterLimits {
  double c_db, d50_percent, ts_share, edt_share;
};
constexpr ScatterLimits kScatterLimits{kCutLimitDb, 2.0, 0.05, 0.1};

struct EnergyRatios {
  double c50_db = 0.0, c80_db = 0.0, d50_percent = 0.0, ts_ms = 0.0;
  double cut_energy_db = 0.0;   // a cut response's extrapolated energy past its end re all energy (NaN: not cut)
  std::string withheld;         // which figures are withheld and why; empty when none is
};

// The sums over [sum_start, end) with the time origin `origin`. `response_cut` says that the
// taps end before the decay does (Decay::still_decaying): then the energy past `end` is
// extrapolated and figures withheld as described above; otherwise the decay met the noise at
// `end` (the crossing point): the sums stop there, `noise` (a mean square) is taken out of each
// tap, and the decay's energy past `end`, `noise` times `tail_tau_taps`, is added; a figure that
// this energy moves by kCutLimitDb or more is withheld, and so is a figure that the noise's own
// scatter (two standard deviations) could move past kScatterLimits. A decay range (`decay_range_db`) under
// the EDT's 20 dB gives no ratio: the end of so short a decay, cut by the taps' end or by the
// noise, is a guess (an 8-bit file's 125 Hz octave: C80 17 dB for 12).
// `noise_bound` (a mean square, 0: none) is for a band whose taps end without a floor while the
// broadband response's decay met its own: its last taps are the band's decay still falling or
// its noise, which the floor search missed (a narrow band's block levels scatter by several dB:
// in 1 to 2 % of the noise realisations of a 63 Hz octave 22 dB over its noise, C50 1.6 to 2.8
// dB off). A figure that those taps' level, taken out as noise, moves by kCutLimitDb or more is
// withheld: the taps cannot tell which it is.
EnergyRatios energy_ratios(std::span<const float> w, int64_t sum_start, int64_t origin, int64_t end,
                           double rate_hz, bool response_cut, double noise = 0.0, double tail_tau_taps = 0.0,
                           double decay_range_db = std::numeric_limits<double>::infinity(),
                           double bandwidth_hz = 0.0, double noise_bound = 0.0);

// How far the noise left in a decay curve scatters its EDT: one standard deviation, as a share
// of the EDT; +inf where a realisation of that noise leaves the curve no EDT. `x` are the taps
// the decay was integrated from (a band's: backward-filtered), `bandwidth_hz` theirs (0: up to
// the Nyquist frequency), `from` where the EDT's line begins. 0 where there is no EDT, and
// where a decay without a floor belongs to a cut response (`response_cut`: the broadband decay
// runs to the last tap), whose last taps are decay, not noise. A band without a floor in a
// response that is not cut takes its last kStillDecayingSeconds as the noise: an upper bound,
// which keeps an EDT off a curve the floor search left the noise in (in 1 to 2 % of the noise
// realisations of a 63 Hz octave 22 dB over its noise, EDTs 20 to 150 % off).
//
// Why the EDT needs its own: the curve at the EDT's bottom holds a tenth of the energy, and the
// noise left in it scatters that by the per-tap variance of the energy ratios' sums (4 s^2 N +
// 2 N^2, counted R / 2B times over), about 0.8 dB in the 63 Hz octave of a decay 22 dB over its
// noise. With the line's ends held where the noise-free curve's lie, that moves the EDT by
// about 10 %; but a narrow band's curve falls in steps (its energy arrives in beats about 1 / B
// apart, 23 ms at 63 Hz), and where the -10 dB point lies on a step's flat part those tenths of
// a dB move the line's end along it by 15 ms and more, and the EDT by 30 to 50 %. Over 32 noise realisations of an 8-bit response
// that band's EDT scattered by 28 % (one standard deviation); with the noise's mean square
// taken out exactly it scattered by 26 %, with the line begun where the noise-free decay's
// begins by 28 %, and the noise-free taps over the noisy curve's span by 2 %: neither the noise
// estimate nor the line's start moves it, the noise left in the curve does, through the steps.
// A closed form that moves the whole curve by one standard deviation at once predicts only 0.5
// to 0.9 of the observed scatter (the sums from neighbouring points share most of their noise,
// but not all of it). So the scatter is simulated on the curve itself: the noise's sum from each
// point to the end is a random walk backwards in time, one independent step per R / 2B taps with
// the variance above; the curve is moved along kEdtScatterDraws such walks (a fixed seed: the
// same file always gives the same figures), the EDT fitted to each, and their spread taken.
// Against the observed spread of 64 realisations of that response, from 0.76 (63 Hz) to 1.37
// times it in every octave band.
double edt_noise_scatter(std::span<const float> x, const Decay& d, double bandwidth_hz, int64_t from,
                         bool response_cut = false);

struct BandParameters {
  double nominal_hz = 0.0, mid_hz = 0.0;  // 0 for the broadband column
  Decay decay;
  EnergyRatios ratios;
};

struct RoomParameters {
  const BandResolution* resolution = &kOctaveBands;
  std::vector<BandParameters> bands;
  BandParameters broadband;          // the decay is the report's broadband decay, unchanged
  // ISO 3382-1's single figures: the mean over the resolution's mid-frequency bands (the 500 Hz
  // and 1 kHz octaves, the six third octaves 400 Hz to 1.25 kHz); NaN where a band lacks the
  // figure or the rate lacks the band.
  double t30_mid_s = 0.0, edt_mid_s = 0.0;
};
RoomParameters room_parameters(std::span<const float> w, const Analysis& a, const BandResolution& resolution);

}  // namespace lmsview::report
