#include "summary.h"

#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "result_reader.h"

namespace lmsview::report {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

long long ll(int64_t v) { return static_cast<long long>(v); }
double ms(int64_t taps) { return taps_to_ms(static_cast<double>(taps)); }

std::string row(const char* label, const std::string& text) {
  return format("%-17s%s\n", label, text.c_str());
}

const char* polarity(const Analysis& a) {
  if (a.peak.value > 0.0f) return "positive";
  if (a.peak.value < 0.0f) return "inverted";
  return "none";
}

// Level of a tap against the peak tap, in dB (0 or below).
double db_re_peak(const Analysis& a, double value) {
  return amplitude_db(std::fabs(value) / std::fabs(static_cast<double>(a.peak.value)));
}

std::string reverberation_text(const Decay& d) {
  const auto fit_text = [](const char* name, const DecayFit& f, double bottom) {
    return format("%s = %.3f s (line fitted from -5 to %.0f dB, extrapolated to -60 dB)", name, f.rt_s, bottom);
  };
  if (d.t30) {
    std::string s = fit_text("T30", *d.t30, -35.0);
    if (d.t20) s += format("; T20 = %.3f s", d.t20->rt_s);
    return s;
  }
  if (d.t20) {
    return fit_text("T20", *d.t20, -25.0) +
           format("; no T30: it needs a decay range of %.0f dB", 35.0 + kFitClearanceDb);
  }
  return format("not enough decay range (%.1f dB; T20 needs %.0f dB, T30 %.0f dB)", d.decay_range_db,
                25.0 + kFitClearanceDb, 35.0 + kFitClearanceDb);
}

// JSON has no infinities: a figure that is not finite is null. Figures are rounded to well
// below what they can claim, through decimal text so that they print as short decimals.
nlohmann::ordered_json number(double v, int decimals) {
  if (!std::isfinite(v)) return nullptr;
  return std::strtod(format("%.*f", decimals, v).c_str(), nullptr);
}

// One cell of the band table: "--" where the figure does not exist.
constexpr int kCellWidth = 10;
std::string cell(const std::string& text) { return format("%*s", kCellWidth, text.c_str()); }
std::string cell(const std::optional<DecayFit>& fit) { return cell(fit ? format("%.3f", fit->rt_s) : "--"); }
std::string cell(double v) {
  if (std::isnan(v)) return cell("--");
  if (std::isinf(v)) return cell(v > 0 ? "inf" : "-inf");
  return cell(format("%.1f", v));
}

std::string band_table(const RoomParameters& room) {
  std::array<const BandParameters*, kOctaveBandCount + 1> columns{};
  for (int b = 0; b < kOctaveBandCount; ++b) columns[static_cast<size_t>(b)] = &room.bands[static_cast<size_t>(b)];
  columns[kOctaveBandCount] = &room.broadband;
  std::string head;
  for (const int hz : kOctaveBandNominalHz) {
    head += cell(hz >= 1000 ? format("%d kHz", hz / 1000) : format("%d Hz", hz));
  }
  std::string out = row("octave bands:", head + cell("broadband"));
  const auto line = [&](const char* label, auto&& cell_of) {
    std::string cells;
    for (const BandParameters* c : columns) cells += cell_of(*c);
    out += row(label, cells);
  };
  line("  EDT (s)", [](const BandParameters& c) { return cell(c.decay.edt); });
  line("  T20 (s)", [](const BandParameters& c) { return cell(c.decay.t20); });
  line("  T30 (s)", [](const BandParameters& c) { return cell(c.decay.t30); });
  line("  C50 (dB)", [](const BandParameters& c) { return cell(c.ratios.c50_db); });
  line("  C80 (dB)", [](const BandParameters& c) { return cell(c.ratios.c80_db); });
  line("  D50 (%)", [](const BandParameters& c) { return cell(c.ratios.d50_percent); });
  line("  Ts (ms)", [](const BandParameters& c) { return cell(c.ratios.ts_ms); });
  line("  range (dB)", [](const BandParameters& c) { return cell(c.decay.decay_range_db); });
  out += row("", format("--: not enough decay range (EDT needs %.0f dB, T20 %.0f dB, T30 %.0f dB)",
                        kEdtDecayRangeDb, kT20DecayRangeDb, kT30DecayRangeDb));
  out += row("", "octave filters: Butterworth, class 1, run backwards in time; all from the first arrival");
  return out;
}

nlohmann::ordered_json fit_json(const std::optional<DecayFit>& fit) { return fit ? number(fit->rt_s, 4) : nullptr; }

}  // namespace

std::string summary_text(const std::string& file, const Analysis& a, const RoomParameters& room) {
  std::string out;
  out += row("file:", format("%s (%lld taps at %.0f Hz)", file.c_str(), ll(kTapCount), kSampleRateHz));
  if (a.peak.value == 0.0f) return out + row("peak:", "none: every tap is zero");

  out += row("peak:", format("tap %lld = %.3f ms (\"peak pos\" in the window), value %.7g",
                             ll(a.peak.index), ms(a.peak.index), static_cast<double>(a.peak.value)));
  out += row("sub-sample peak:", format("%.3f samples = %.4f ms (band-limited interpolation)",
                                        a.sub.position, taps_to_ms(a.sub.position)));
  out += row("polarity:", a.peak.value > 0.0f ? "positive" : "inverted (the peak is negative)");

  const std::string rule = format("first tap within %.0f dB of the peak", -kFirstArrivalThresholdDb);
  if (a.first_arrival == a.peak.index) {
    out += row("first arrival:", "at the peak (" + rule + ")");
  } else {
    out += row("first arrival:", format("tap %lld = %.3f ms, %.1f dB below the peak and %.3f ms before it (%s)",
                                        ll(a.first_arrival), ms(a.first_arrival),
                                        -db_re_peak(a, a.w_first_arrival), ms(a.peak.index - a.first_arrival),
                                        rule.c_str()));
  }

  const NoiseFloor& n = a.noise;
  const std::string where = format("RMS of taps %lld-%lld, %s", ll(n.begin), ll(n.begin + n.count - 1),
                                   n.before_arrival ? "before the first arrival" : "the tail");
  std::string confidence;
  if (n.count == 0) {
    confidence = "no taps left to measure the noise floor";
  } else if (n.rms == 0.0) {
    confidence = "no noise at all (" + where + ": all zero)";
  } else {
    confidence = format("peak %.1f dB over the noise floor (%s)", -db_re_peak(a, n.rms),
                        where.c_str());
  }
  out += row("confidence:", confidence);
  if (a.next.index < 0) {
    out += row("", "no other arrival: every other tap is zero");
  } else {
    out += row("", format("next separate peak at tap %lld = %.3f ms, %.1f dB below the peak", ll(a.next.index),
                          ms(a.next.index), -db_re_peak(a, a.next.value)));
  }

  const Decay& d = a.decay;
  out += row("energy decay:", format("backward-integrated from tap %lld to %lld (%.1f-%.1f ms); decay range %.1f dB",
                                     ll(d.start), ll(d.end - 1), ms(d.start), ms(d.end - 1), d.decay_range_db));
  out += row("reverberation:", reverberation_text(d));
  out += band_table(room);
  return out;
}

std::string summary_json(const std::string& file, const Analysis& a, const RoomParameters& room,
                         const SmoothedResponse& smoothed, const Spectrum* raw) {
  nlohmann::ordered_json j;
  j["file"] = file;
  j["taps"] = kTapCount;
  j["sample_rate_hz"] = kSampleRateHz;
  const bool any = a.peak.value != 0.0f;
  j["peak_index"] = a.peak.index;
  j["peak_time_ms"] = ms(a.peak.index);
  j["peak_value"] = static_cast<double>(a.peak.value);
  j["subsample_peak_samples"] = number(a.sub.position, 4);
  j["subsample_peak_ms"] = number(taps_to_ms(a.sub.position), 5);
  j["polarity"] = polarity(a);
  j["first_arrival_threshold_db"] = kFirstArrivalThresholdDb;
  j["first_arrival_index"] = a.first_arrival;
  j["first_arrival_time_ms"] = ms(a.first_arrival);
  j["first_arrival_re_peak_db"] = any ? number(db_re_peak(a, a.w_first_arrival), 2) : nullptr;
  j["noise_floor_region"] = a.noise.count == 0 ? "none" : a.noise.before_arrival ? "before_first_arrival" : "tail";
  j["noise_floor_first_index"] = a.noise.begin;
  j["noise_floor_tap_count"] = a.noise.count;
  j["noise_floor_rms"] = a.noise.rms;
  j["peak_over_noise_db"] = any && a.noise.count > 0 ? number(-db_re_peak(a, a.noise.rms), 2)
                                                     : nullptr;
  j["next_peak_index"] = a.next.index < 0 ? nullptr : nlohmann::ordered_json(a.next.index);
  j["next_peak_time_ms"] = a.next.index < 0 ? nullptr : nlohmann::ordered_json(ms(a.next.index));
  j["next_peak_below_peak_db"] = any && a.next.index >= 0 ? number(-db_re_peak(a, a.next.value), 2) : nullptr;
  const Decay& d = a.decay;
  j["decay_start_index"] = d.start;
  j["decay_end_index"] = d.end - 1;
  j["decay_range_db"] = number(d.decay_range_db, 2);
  j["noise_level_re_peak_db"] = number(d.noise_level_db, 2);
  j["t20_s"] = d.t20 ? number(d.t20->rt_s, 4) : nullptr;
  j["t30_s"] = d.t30 ? number(d.t30->rt_s, 4) : nullptr;
  const std::optional<DecayFit>& best = d.t30 ? d.t30 : d.t20;
  j["reverberation_time_s"] = best ? number(best->rt_s, 4) : nullptr;
  j["reverberation_method"] = d.t30 ? nlohmann::ordered_json("T30")
                             : d.t20 ? nlohmann::ordered_json("T20")
                                     : nlohmann::ordered_json(nullptr);
  j["edt_s"] = fit_json(d.edt);
  const EnergyRatios& r = room.broadband.ratios;
  j["c50_db"] = number(r.c50_db, 2);
  j["c80_db"] = number(r.c80_db, 2);
  j["d50_percent"] = number(r.d50_percent, 2);
  j["ts_ms"] = number(r.ts_ms, 2);

  const auto per_band = [&](auto&& figure) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const BandParameters& b : room.bands) values.push_back(figure(b));
    return values;
  };
  j["band_nominal_hz"] = kOctaveBandNominalHz;
  j["band_edt_s"] = per_band([](const BandParameters& b) { return fit_json(b.decay.edt); });
  j["band_t20_s"] = per_band([](const BandParameters& b) { return fit_json(b.decay.t20); });
  j["band_t30_s"] = per_band([](const BandParameters& b) { return fit_json(b.decay.t30); });
  j["band_c50_db"] = per_band([](const BandParameters& b) { return number(b.ratios.c50_db, 2); });
  j["band_c80_db"] = per_band([](const BandParameters& b) { return number(b.ratios.c80_db, 2); });
  j["band_d50_percent"] = per_band([](const BandParameters& b) { return number(b.ratios.d50_percent, 2); });
  j["band_ts_ms"] = per_band([](const BandParameters& b) { return number(b.ratios.ts_ms, 2); });
  j["band_decay_range_db"] = per_band([](const BandParameters& b) { return number(b.decay.decay_range_db, 2); });
  j["band_noise_level_re_peak_db"] = per_band([](const BandParameters& b) { return number(b.decay.noise_level_db, 2); });

  j["smoothing_octave_fraction"] = "1/" + std::to_string(smoothed.fraction);
  nlohmann::ordered_json hz = nlohmann::ordered_json::array(), level = nlohmann::ordered_json::array();
  for (size_t i = 0; i < smoothed.frequency_hz.size(); ++i) {
    hz.push_back(number(smoothed.frequency_hz[i], 2));
    level.push_back(number(smoothed.magnitude_db[i], 2));
  }
  j["smoothed_response_hz"] = hz;
  j["smoothed_response_db"] = level;
  if (raw != nullptr) {
    j["raw_response_bin_hz"] = raw->bin_hz;
    nlohmann::ordered_json bins = nlohmann::ordered_json::array();
    for (const double v : raw->magnitude_db) bins.push_back(number(v, 3));
    j["raw_response_db"] = bins;
  }
  // A file name need not be UTF-8: such bytes become U+FFFD rather than ending the program.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace lmsview::report
