// Fractional-octave band filters for the room-acoustic parameters, at any sample rate.
//
// The bands: octaves (or one-third octaves) from 63 Hz up to the highest band whose upper edge
// lies under kHighestEdgeFraction of the sample rate (2 kHz at 8 kHz, 8 kHz at 44.1 and
// 48 kHz). Mid-band frequencies are the exact base-ten ones of the fractional-octave filter
// standard (IEC 61260-1), fm = 1000 G^(k/b) Hz with G = 10^(3/10) and b = 1 or 3; the band
// edges are fm G^(-1/(2b)) and fm G^(1/(2b)). The bands are named by their nominal frequencies
// (63, 125, ... or 63, 80, 100, ...).
//
// Each band is a Butterworth band-pass of order 4 (an 8th-order band-pass, four second-order
// sections), designed here by the bilinear transform with pre-warped band edges and run in
// double precision. Order 3, the usual analogue choice, misses the class 1 stop-band limit one
// octave under a band near the Nyquist frequency, where the bilinear transform bends the
// response; order 4 meets class 1 at every breakpoint, at every rate from 8 kHz to 192 kHz
// (tests/report/room_acoustics_test.cpp). The design is written out rather than taken from
// liquid-dsp, whose designer hands back single-precision coefficients: a 63 Hz third-octave at
// 192 kHz has its poles 2.4e-4 from the unit circle, where a float's 6e-8 of rounding in a
// section's coefficients moves a pole pair by a sizeable part of the band.
//
// Two responses are designed per band, for two ways of running it:
// - a single pass (`single`), half power at the band edges: run backwards in time for the
//   decays (see filter_time_reversed);
// - a pass whose power is 1/sqrt(2) at the band edges (`zero_phase`), so that run forward and
//   then backward (power |H|^4, zero phase) the pair has half power at the edges and meets
//   class 1 as a whole: for the energy ratios (see filter_zero_phase).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lmsview::report {

constexpr double kHighestEdgeFraction = 0.45;  // of the sample rate

// A band resolution: how many bands an octave holds, and everything that follows from it, in
// one place. A finer one needs its names (kNominalThirds holds the third octaves'), a
// mid-frequency set, and narrow low bands that ring no longer than the decays they measure.
struct BandResolution {
  const char* option;         // its name on the command line
  const char* title;          // the band table's title
  const char* json_name;      // "band_fraction" in the JSON
  const char* chart_title;    // the PNG's reverberation panel
  int bands_per_octave;       // b: each band is 1/b octave wide
  // The single mid-frequency figures (ISO 3382-1): the mean over the bands from
  // `mid_lowest_hz` to `mid_highest_hz` (nominal), `mid_band_count` of them.
  double mid_lowest_hz, mid_highest_hz;
  int mid_band_count;
  const char* mid_text;       // what the table says the mean is of
  int label_every;            // the PNG labels every this many bands: one per octave
};
inline constexpr BandResolution kOctaveBands{"octave", "octave bands:", "1/1", "Reverberation time per octave band",
                                             1, 500.0, 1000.0, 2, "the 500 Hz and 1 kHz bands", 1};
inline constexpr BandResolution kThirdOctaveBands{"third", "third octaves:", "1/3",
                                                  "Reverberation time per third-octave band", 3, 400.0, 1250.0, 6,
                                                  "the thirds 400 Hz to 1.25 kHz", 3};
inline constexpr const BandResolution* kBandResolutions[] = {&kOctaveBands, &kThirdOctaveBands};
// The resolution of that command-line name, or none.
const BandResolution* band_resolution(std::string_view option);

struct SecondOrderSection {
  double b[3];  // numerator, b0 + b1 z^-1 + b2 z^-2
  double a[3];  // denominator, a[0] = 1
};
using Sections = std::vector<SecondOrderSection>;

struct BandFilter {
  int bands_per_octave = 1;      // 1: octave, 3: one-third octave
  double nominal_hz = 0.0;       // the band's name: 63, 125, ..., 1000, ...
  double mid_hz = 0.0;           // exact mid-band frequency, 1000 G^(k/b)
  double lower_hz = 0.0, upper_hz = 0.0;  // band edges
  double rate_hz = 0.0;
  Sections single;               // half power at the edges
  Sections zero_phase;           // 1/sqrt(2) power at the edges per pass
};

// The base-ten octave ratio G = 10^0.3.
double octave_ratio();

// The mid-band frequencies and names of the bands at a rate, lowest first; no filters designed.
// Throws std::invalid_argument for a rate too low for any band.
struct BandCentre {
  double nominal_hz = 0.0;
  double mid_hz = 0.0;
};
std::vector<BandCentre> band_centres(double rate_hz, const BandResolution& resolution);

// The filters of those bands, designed at the rate.
std::vector<BandFilter> band_filters(double rate_hz, const BandResolution& resolution);

// The band's name as the table heads it: "63 Hz", "1 kHz", "1.25 kHz", "31.5 Hz"...
std::string band_name(double nominal_hz);

// |H| in dB at `hz` (0 dB = unity gain), from the sections as they are run.
double filter_response_db(const Sections& s, double rate_hz, double hz);

// The taps through the single-pass filter run backwards in time: the output at tap n depends on
// the taps from n on. A decay filtered this way keeps the room's envelope instead of the
// filter's own ringing, which a forward filter adds to every decay: the 125 Hz octave filter's
// own impulse response falls 60 dB in about 0.09 s, and run forward it lengthens the EDT of a
// 0.15 s decay by a third, run backwards by 1 %. The filter's spread goes ahead of each event
// instead. The filter starts beyond the last tap in its steady state (see octave_bands.cpp).
std::vector<float> filter_time_reversed(const BandFilter& f, std::span<const float> w);

// The taps through the zero-phase pair: forward from rest, then backwards as above. Every event
// is spread evenly before and after its time, so that the band's energy keeps its centre time
// (its centre of gravity is the band's power-weighted mean group delay of the taps) and none of
// it moves across the 50 or 80 ms boundary on average. The energy ratios use it.
std::vector<float> filter_zero_phase(const BandFilter& f, std::span<const float> w);

// The single-pass filter forward in time from rest (the tests use it to make band-limited noise).
std::vector<float> filter_forward(const Sections& s, std::span<const float> w);

// How far (in samples) the zero-phase pair spreads an impulse ahead of it: all but 1e-4 of its
// energy lies within this many samples before the impulse (and as many after).
int64_t zero_phase_spread(const BandFilter& f);

}  // namespace lmsview::report
