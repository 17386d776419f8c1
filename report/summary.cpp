#include "summary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <limits>
#include <vector>

#include "text_format.h"

namespace lmsview::report {

namespace {

long long ll(int64_t v) { return static_cast<long long>(v); }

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

// How far under the peak, for "... dB below the peak": never "-0.0".
double below_peak(const Analysis& a, double value) { return -db_re_peak(a, value) + 0.0; }

// Why a band's decay times, or its EDT alone, are withheld; empty when none is.
const std::string& decay_reason(const Decay& d) { return d.withheld.empty() ? d.edt_withheld : d.withheld; }

// A reason in the JSON: null where there is none.
nlohmann::ordered_json reason_json(const std::string& reason) {
  return reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(reason);
}

std::string reverberation_text(const Decay& d) {
  if (!d.withheld.empty()) return d.withheld;
  const auto fit_text = [](const FitWindow& w, const DecayFit& f) {
    return format("%s = %.3f s (line fitted from %.0f to %.0f dB, extrapolated to -60 dB)", w.name, f.rt_s,
                  w.top_db, w.bottom_db);
  };
  if (d.t30) {
    std::string s = fit_text(kT30Window, *d.t30);
    if (d.t20) s += format("; T20 = %.3f s", d.t20->rt_s);
    return s;
  }
  if (d.t20) {
    return fit_text(kT20Window, *d.t20) + format("; no T30: it needs a decay range of %.0f dB", kT30DecayRangeDb);
  }
  return format("not enough decay range (%.1f dB; T20 needs %.0f dB, T30 %.0f dB)", d.decay_range_db,
                kT20DecayRangeDb, kT30DecayRangeDb);
}

// A figure that is not finite is null: it does not exist (no decay range, no noise) or is
// withheld (the reasons in "..._withheld"). Figures are rounded to well below what they can
// claim, through decimal text so that they print as short decimals.
nlohmann::ordered_json number(double v, int decimals) {
  if (!std::isfinite(v)) return nullptr;
  return std::strtod(format("%.*f", decimals, v).c_str(), nullptr);
}

// An energy ratio may be infinite (no energy after the boundary): JSON has no infinity, so it
// is the string "inf", told apart from null (withheld or no energy).
nlohmann::ordered_json ratio_number(double v, int decimals) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return number(v, decimals);
}

double fit_value(const std::optional<DecayFit>& fit) {
  return fit ? fit->rt_s : std::numeric_limits<double>::quiet_NaN();
}

// The band table, one row per figure: the one list the text and the JSON are both made from.
struct TableRow {
  const char* label;   // the text's row
  const char* key;     // the JSON's: "band_" + key per band, key for the broadband column
  int text_decimals, json_decimals;
  bool energy_ratio;   // withheld where the response is cut (see room_parameters.h)
  double (*value)(const BandParameters&);
  bool decay_time = false;  // withheld where the response starts before its data (Decay::withheld)
  bool edt = false;         // withheld also where the noise scatters it (Decay::edt_withheld)
};
const TableRow kTable[] = {
    {"  EDT (s)", "edt_s", 3, 4, false, [](const BandParameters& b) { return fit_value(b.decay.edt); }, true, true},
    {"  T20 (s)", "t20_s", 3, 4, false, [](const BandParameters& b) { return fit_value(b.decay.t20); }, true},
    {"  T30 (s)", "t30_s", 3, 4, false, [](const BandParameters& b) { return fit_value(b.decay.t30); }, true},
    {"  C50 (dB)", "c50_db", 1, 2, true, [](const BandParameters& b) { return b.ratios.c50_db; }},
    {"  C80 (dB)", "c80_db", 1, 2, true, [](const BandParameters& b) { return b.ratios.c80_db; }},
    {"  D50 (%)", "d50_percent", 1, 2, true, [](const BandParameters& b) { return b.ratios.d50_percent; }},
    {"  Ts (ms)", "ts_ms", 1, 2, true, [](const BandParameters& b) { return b.ratios.ts_ms; }},
    {"  range (dB)", "decay_range_db", 1, 2, false, [](const BandParameters& b) { return b.decay.decay_range_db; }},
    {"  noise (dB)", "noise_level_re_peak_db", 1, 2, false,
     [](const BandParameters& b) { return b.decay.noise_level_db; }},
};

// One cell of the band table: "--" where the figure does not exist, "cut" where it is
// withheld, "inf" where no energy comes after the boundary.
constexpr int kCellWidth = 10;
constexpr size_t kColumnsPerLine = 8;
std::string cell(const std::string& text) { return format("%*s", kCellWidth, text.c_str()); }
std::string cell(const TableRow& r, const BandParameters& b) {
  const double v = r.value(b);
  const bool withheld = r.energy_ratio ? !b.ratios.withheld.empty()
                                       : r.decay_time && (!b.decay.withheld.empty() || (r.edt && !b.decay.edt_withheld.empty()));
  if (std::isnan(v)) return cell(withheld ? "cut" : "--");
  if (std::isinf(v)) return cell(r.energy_ratio ? (v > 0 ? "inf" : "-inf") : "--");
  return cell(format("%.*f", r.text_decimals, v));
}

std::string band_table(const Analysis& a, const RoomParameters& room) {
  std::vector<const BandParameters*> columns;
  for (const BandParameters& b : room.bands) columns.push_back(&b);
  columns.push_back(&room.broadband);
  const auto name = [&](const BandParameters* c) { return c == &room.broadband ? std::string("broadband") : band_name(c->nominal_hz); };
  std::string out;
  // At most kColumnsPerLine columns side by side; third octaves take several blocks.
  for (size_t first = 0; first < columns.size(); first += kColumnsPerLine) {
    const size_t last = std::min(columns.size(), first + kColumnsPerLine);
    std::string head;
    for (size_t c = first; c < last; ++c) head += cell(name(columns[c]));
    out += row(first == 0 ? room.resolution->title : "", head);
    for (const TableRow& r : kTable) {
      std::string cells;
      for (size_t c = first; c < last; ++c) cells += cell(r, *columns[c]);
      out += row(r.label, cells);
    }
  }
  std::string mid = "T30,mid ";
  mid += std::isfinite(room.t30_mid_s) ? format("%.3f s", room.t30_mid_s) : "--";
  mid += ", EDT,mid ";
  mid += std::isfinite(room.edt_mid_s) ? format("%.3f s", room.edt_mid_s) : "--";
  mid += std::string(" (mean of ") + room.resolution->mid_text + ")";
  out += row("", mid);
  out += row("", format("--: not enough decay range (EDT needs %.0f dB, T20 %.0f dB, T30 %.0f dB) or no energy",
                        kEdtDecayRangeDb, kT20DecayRangeDb, kT30DecayRangeDb));
  out += row("", "inf: no energy after the 50 or 80 ms boundary");
  if (a.start_before_data) {
    // One reason for every column.
    out += row("", "cut: every band: " + start_before_data_reason(a));
  } else {
    for (const BandParameters* c : columns) {
      if (!c->decay.edt_withheld.empty()) out += row("", "cut: " + name(c) + ": " + c->decay.edt_withheld);
      if (!c->ratios.withheld.empty()) out += row("", "cut: " + name(c) + ": " + c->ratios.withheld);
    }
  }
  out += row("", format("all sums from the start, tap %lld (ISO 3382-1: %.0f dB), to where each decay meets its noise;",
                        ll(a.start), kIsoStartThresholdDb));
  out += row("", "  filters: Butterworth, class 1; decays run backwards in time, energy ratios zero-phase,");
  out += row("", "  each band's sums from its own -20 dB start");
  return out;
}

}  // namespace

std::string summary_text(const Source& source, const Analysis& a, const RoomParameters& room) {
  const double rate = a.rate_hz;
  const auto ms = [&](int64_t taps) { return taps_to_ms(static_cast<double>(taps), rate); };
  std::string out;
  out += row("file:", format("%s (%s, %zu taps at %.0f Hz = %.3f s)", source.file.c_str(), source.what.c_str(),
                             source.taps, rate, static_cast<double>(source.taps) / rate));
  if (a.peak.value == 0.0f) return out + row("peak:", "none: every tap is zero");

  if (a.data_end < static_cast<int64_t>(source.taps)) {
    const bool all_zero = std::all_of(source.rest_begin, source.rest_end, [](float v) { return v == 0.0f; });
    out += row("data:", format("taps 0-%lld (%.3f s); %s", ll(a.data_end - 1), ms(a.data_end) / 1000.0,
                               all_zero ? "the rest is exact zeros, the end of the file and not a silent decay"
                                        : "what follows its digital silence is not this response"));
  }
  out += row("peak:", format("tap %lld = %.3f ms (\"peak pos\" in the window), value %.7g",
                             ll(a.peak.index), ms(a.peak.index), static_cast<double>(a.peak.value)));
  out += row("sub-sample peak:", format("%.3f samples = %.4f ms (band-limited interpolation)",
                                        a.sub.position, taps_to_ms(a.sub.position, rate)));
  out += row("polarity:", a.peak.value > 0.0f ? "positive" : "inverted (the peak is negative)");

  const std::string rule = format("first tap within %.0f dB of the peak", -kFirstArrivalThresholdDb);
  if (a.first_arrival == a.peak.index) {
    out += row("first arrival:", "at the peak (" + rule + ")");
  } else {
    out += row("first arrival:", format("tap %lld = %.3f ms, %.1f dB below the peak and %.3f ms before it (%s)",
                                        ll(a.first_arrival), ms(a.first_arrival),
                                        below_peak(a, a.w_first_arrival), ms(a.peak.index - a.first_arrival),
                                        rule.c_str()));
  }
  const std::string iso = format("first tap whose square is within %.0f dB of the peak's, ISO 3382-1; every sum "
                                 "below starts here", -kIsoStartThresholdDb);
  if (a.start == a.peak.index) {
    out += row("start:", format("tap %lld = %.3f ms, at the peak (%s)", ll(a.start), ms(a.start), iso.c_str()));
  } else {
    out += row("start:", format("tap %lld = %.3f ms, %.1f dB below the peak (%s)", ll(a.start), ms(a.start),
                                below_peak(a, a.w_start), iso.c_str()));
  }

  const NoiseFloor& n = a.noise;
  const std::string where = format("RMS of taps %lld-%lld, %s", ll(n.begin), ll(n.begin + n.count - 1),
                                   n.before_arrival ? "before the first arrival" : "the tail");
  std::string confidence;
  if (n.count == 0) {
    confidence = "no taps left to measure the noise floor";
  } else if (n.rms == 0.0) {
    confidence = "no noise at all (" + where + ": all zero)";
  } else if (2 * n.exact_zeros > n.count) {
    // Digital silence with a few stray values is no noise floor: a dB figure against it says
    // nothing (353.7 dB for a WAV whose tail is exact zeros).
    confidence = format("no noise floor to measure (%s: %lld of %lld taps exactly zero)", where.c_str(),
                        ll(n.exact_zeros), ll(n.count));
  } else {
    confidence = format("peak %.1f dB over the noise floor (%s)", -db_re_peak(a, n.rms),
                        where.c_str());
  }
  const Decay& d = a.decay;
  if (d.still_decaying && d.tail_fall_db < 0.0) {
    // A tail that rises is no decay cut short either (a sweep's band-limit ringing wrapped to
    // the end, another take): the response's last taps are something else.
    confidence += format("; the last %.0f ms rise %.1f dB over those before them: no noise floor, and the "
                         "taps end in something other than the decay", 1000.0 * kStillDecayingSeconds,
                         -d.tail_fall_db);
  } else if (d.still_decaying) {
    confidence += format("; the last %.0f ms still fall %.1f dB: the response ends before its decay, and the "
                         "\"noise\" there is reverberation", 1000.0 * kStillDecayingSeconds, d.tail_fall_db);
  }
  out += row("confidence:", confidence);
  if (a.next.index < 0) {
    out += row("", "no other arrival: every other tap is zero");
  } else {
    out += row("", format("next separate peak at tap %lld = %.3f ms, %.1f dB below the peak", ll(a.next.index),
                          ms(a.next.index), below_peak(a, a.next.value)));
  }

  out += row("energy decay:", format("backward-integrated from tap %lld to %lld (%.1f-%.1f ms); decay range %.1f dB",
                                     ll(d.start), ll(d.end - 1), ms(d.start), ms(d.end - 1), d.decay_range_db));
  out += row("reverberation:", reverberation_text(d));
  out += band_table(a, room);
  return out;
}

std::string summary_json(const Source& source, const Analysis& a, const RoomParameters& room,
                         const spectrum::SmoothedResponse& smoothed, const spectrum::Spectrum* raw, const spectrum::FrequencyTable& table) {
  const double rate = a.rate_hz;
  const auto ms = [&](int64_t taps) { return taps_to_ms(static_cast<double>(taps), rate); };
  nlohmann::ordered_json j;
  j["file"] = source.file;
  j["read_as"] = source.what;
  j["taps"] = source.taps;
  j["sample_rate_hz"] = rate;
  j["data_end_index"] = a.data_end;  // one past the last tap analysed
  const bool any = a.peak.value != 0.0f;
  j["peak_index"] = a.peak.index;
  j["peak_time_ms"] = ms(a.peak.index);
  j["peak_value"] = static_cast<double>(a.peak.value);
  j["subsample_peak_samples"] = number(a.sub.position, 4);
  j["subsample_peak_ms"] = number(taps_to_ms(a.sub.position, rate), 5);
  j["polarity"] = polarity(a);
  j["first_arrival_threshold_db"] = kFirstArrivalThresholdDb;
  j["first_arrival_index"] = a.first_arrival;
  j["first_arrival_time_ms"] = ms(a.first_arrival);
  j["first_arrival_re_peak_db"] = any ? number(db_re_peak(a, a.w_first_arrival), 2) : nullptr;
  j["start_threshold_db"] = kIsoStartThresholdDb;
  j["start_index"] = a.start;
  j["start_time_ms"] = ms(a.start);
  j["start_re_peak_db"] = any ? number(db_re_peak(a, a.w_start), 2) : nullptr;
  j["start_before_data"] = a.start_before_data;  // every energy figure withheld, the reasons below
  j["noise_floor_region"] = a.noise.count == 0 ? "none" : a.noise.before_arrival ? "before_first_arrival" : "tail";
  j["noise_floor_first_index"] = a.noise.begin;
  j["noise_floor_tap_count"] = a.noise.count;
  j["noise_floor_rms"] = a.noise.rms;
  j["peak_over_noise_db"] = any && a.noise.count > 0 && 2 * a.noise.exact_zeros <= a.noise.count
                                ? number(-db_re_peak(a, a.noise.rms), 2)
                                : nullptr;
  j["next_peak_index"] = a.next.index < 0 ? nullptr : nlohmann::ordered_json(a.next.index);
  j["next_peak_time_ms"] = a.next.index < 0 ? nullptr : nlohmann::ordered_json(ms(a.next.index));
  j["next_peak_below_peak_db"] = any && a.next.index >= 0 ? number(-db_re_peak(a, a.next.value), 2) : nullptr;
  const Decay& d = a.decay;
  j["decay_start_index"] = d.start;
  j["decay_end_index"] = d.end - 1;
  j["tail_fall_db"] = number(d.tail_fall_db, 2);
  j["tail_still_decays"] = d.still_decaying;
  const std::optional<DecayFit>& best = d.t30 ? d.t30 : d.t20;
  j["reverberation_time_s"] = best ? number(best->rt_s, 4) : nullptr;
  j["reverberation_method"] = d.t30 ? nlohmann::ordered_json("T30")
                             : d.t20 ? nlohmann::ordered_json("T20")
                                     : nlohmann::ordered_json(nullptr);
  // The broadband column, then the bands, from the one table.
  const auto json_value = [](const TableRow& r, const BandParameters& b) {
    return r.energy_ratio ? ratio_number(r.value(b), r.json_decimals) : number(r.value(b), r.json_decimals);
  };
  for (const TableRow& r : kTable) j[r.key] = json_value(r, room.broadband);
  j["energy_ratios_withheld"] = reason_json(room.broadband.ratios.withheld);
  j["decay_times_withheld"] = reason_json(decay_reason(room.broadband.decay));
  j["t30_mid_s"] = number(room.t30_mid_s, 4);
  j["edt_mid_s"] = number(room.edt_mid_s, 4);
  j["band_fraction"] = room.resolution->json_name;
  const auto per_band = [&](auto&& figure) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const BandParameters& b : room.bands) values.push_back(figure(b));
    return values;
  };
  j["band_nominal_hz"] = per_band([](const BandParameters& b) { return nlohmann::ordered_json(std::llround(b.nominal_hz)); });
  j["band_mid_hz"] = per_band([](const BandParameters& b) { return number(b.mid_hz, 2); });
  for (const TableRow& r : kTable) {
    j[std::string("band_") + r.key] = per_band([&](const BandParameters& b) { return json_value(r, b); });
  }
  j["band_energy_ratios_withheld"] = per_band([](const BandParameters& b) {
    return reason_json(b.ratios.withheld);
  });
  j["band_decay_times_withheld"] = per_band([](const BandParameters& b) {
    return reason_json(decay_reason(b.decay));
  });
  j["smoothing_octave_fraction"] = "1/" + std::to_string(smoothed.octave_divisor);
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
  // The frequency table, the same rows and rounding as the CSV's.
  nlohmann::ordered_json response;
  response["latency_removed_samples"] = number(table.latency_samples, 4);
  response["latency_removed_ms"] = number(taps_to_ms(table.latency_samples, rate), 5);
  response["smoothing_octave_fraction"] = "1/" + std::to_string(table.octave_divisor);
  response["points_per_octave"] = spectrum::kSmoothingPointsPerOctave;
  for (const spectrum::FrequencyColumn& c : spectrum::frequency_columns(table)) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const double v : *c.values) values.push_back(number(v, c.decimals));
    response[c.name] = values;
  }
  j["frequency_response"] = response;
  // A file name need not be UTF-8: such bytes become U+FFFD rather than ending the program.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace lmsview::report
