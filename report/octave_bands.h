// Octave-band filters for the room-acoustic parameters: the bands 125 Hz to 2 kHz, the ones
// whose upper edge lies under the 4000 Hz Nyquist frequency of the 8000 Hz taps (the 4 kHz
// band reaches 5.6 kHz).
//
// 63 Hz is left out. Room acoustic measurement standards ask for 125 Hz to 4 kHz and make the
// 63 Hz band optional; at 63 Hz a small room is in its modal region, where a band holds a few
// modes whose decays need not be exponential; and 0.5 s of taps hold only 31 periods of it,
// so that the statistical scatter of a reverberation time, which grows as 1/sqrt(bandwidth x
// reverberation time), would be 1.4 times that of the 125 Hz band with half the bandwidth.
//
// Each band is a Butterworth band-pass of order 4 (an 8th-order band-pass, four second-order
// sections) whose half-power points are the band edges fm G^(-1/2) and fm G^(1/2), with the
// base-ten octave ratio G = 10^(3/10) and the exact mid-band frequencies fm = 1000 G^x Hz of
// the fractional-octave filter standard (IEC 61260-1). Order 3, the usual analogue choice, misses
// the class 1 stop-band limit one octave under the 2 kHz band (16.4 dB instead of 16.6 dB)
// because the bilinear transform bends the response near the Nyquist frequency; order 4 meets
// class 1 at every breakpoint with margin. The design (Butterworth prototype, bilinear
// transform with pre-warped edges, low-pass to band-pass transform) is liquid-dsp's
// liquid_iirdes(); the sections are run here in double precision, because liquid's own filter
// object runs in single precision, whose rounding noise in the sections of the 125 Hz band
// (poles 0.009 from the unit circle) would rise into the bottom of a 60 dB decay.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

namespace lmsview::report {

constexpr int kOctaveBandCount = 5;
// Nominal mid-band frequencies: the names of the bands.
constexpr std::array<int, kOctaveBandCount> kOctaveBandNominalHz = {125, 250, 500, 1000, 2000};

struct SecondOrderSection {
  double b[3];  // numerator, b0 + b1 z^-1 + b2 z^-2
  double a[3];  // denominator, a[0] = 1
};

struct OctaveBandFilter {
  int nominal_hz = 0;
  double mid_hz = 0.0;           // exact mid-band frequency, 1000 G^x
  double lower_hz = 0.0, upper_hz = 0.0;  // band edges, mid G^(-1/2) and mid G^(1/2)
  std::vector<SecondOrderSection> sections;
};

// The octave ratio G (base ten).
double octave_ratio();

// The filter of band `index` (0 = 125 Hz .. 4 = 2 kHz), designed once per call.
OctaveBandFilter octave_band_filter(int index);

// |H| in dB at `hz` (0 dB = unity gain), from the sections as they are run.
double filter_response_db(const OctaveBandFilter& f, double hz);

// The taps through the filter, run backwards in time: the output at tap n depends on the taps
// from n on. A decay filtered this way keeps the room's envelope instead of the filter's own
// ringing, which a forward filter adds to every decay: the 125 Hz filter's own impulse
// response falls 60 dB in about 0.09 s (its EDT 0.10 s), and run forward it lengthens the EDT
// of a 0.15 s decay by a third (0.198 s), run backwards by 1 %. The filter's spread goes ahead
// of the first arrival instead, where the band's parameters do not look. The filter starts
// beyond the last tap in its steady state (see octave_bands.cpp).
std::vector<float> filter_time_reversed(const OctaveBandFilter& f, std::span<const float> w);

// The same, forward in time and from rest (the tests use it to make band-limited noise).
std::vector<float> filter_forward(const OctaveBandFilter& f, std::span<const float> w);

}  // namespace lmsview::report
