// The room-acoustic parameters of a measured impulse response, per octave band and broadband:
// early decay time and reverberation time (EDT, T20, T30) from the Schroeder decay, and the
// energy ratios clarity (C50, C80), definition (D50) and centre time (Ts).
//
// Every band is the taps through its octave filter (octave_bands.h), run backwards in time,
// and then analysed exactly like the broadband taps: the same decay, cut where that band's own
// energy meets that band's own noise level (the mean square of the last 50 ms), and the same
// decay-range rule. All integrals start at the broadband first arrival, one start for all
// bands; the energy ratios run to the decay's cut, so that they do not integrate noise.
#pragma once

#include <array>
#include <span>

#include "analysis.h"
#include "octave_bands.h"

namespace lmsview::report {

// C50 and C80: early (first 50 or 80 ms) to late energy, in dB; D50: the early 50 ms share of
// all energy, in per cent; Ts: the energy's centre of gravity in time, in ms after the start.
// NaN where there is no energy at all; C50/C80 are +inf when no energy comes later.
struct EnergyRatios {
  double c50_db = 0.0, c80_db = 0.0, d50_percent = 0.0, ts_ms = 0.0;
};
EnergyRatios energy_ratios(std::span<const float> w, int64_t start, int64_t end);

struct BandParameters {
  Decay decay;
  EnergyRatios ratios;
};

struct RoomParameters {
  std::array<BandParameters, kOctaveBandCount> bands;
  BandParameters broadband;  // the decay is the report's broadband decay, unchanged
};
RoomParameters room_parameters(std::span<const float> w, const Analysis& a);

}  // namespace lmsview::report
