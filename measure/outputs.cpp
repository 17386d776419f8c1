// The JSON summary and the closing line.
#include "outputs.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace lmsview::measure {

// Gathers a finished PeriodicIdentification and the clock tracker's figures into a Summary, then
// renders it as the closing line and as the JSON summary. summarise copies the identification's
// figures and unwraps a latency that wrapped round the cyclic model. It leaves level, snr_bands,
// resampler, flagged_callbacks, output, stopped_by and error at their defaults. add_clock
// overwrites seconds, so it has to follow summarise. settled is the single test behind both
// unsettled_line and summary_json, and the JSON's not_settled_because is unsettled_line's text
// without its head.
Summary summarise(const PeriodicIdentification& id) {
  Summary s;
  s.rate = id.settings().rate;
  s.taps = id.settings().taps;
  s.seconds = id.seconds();
  s.level_dbfs = id.settings().level_dbfs;
  s.has_model = id.has_model();
  s.found = id.response_found();
  // With no model, reading stays default-constructed.
  if (s.has_model) s.reading = read_model(id.model());
  s.prediction_error_db = id.prediction_error_db();
  s.estimated_misalignment_db = id.estimated_misalignment_db();
  s.periods_averaged = id.periods_averaged();
  s.trust = id.trust();
  s.settled_db = id.settings().settled_db;
  s.path_changes = id.path_changes();
  s.disturbances = id.disturbances();
  s.lost_frames = id.lost_frames();
  s.snr_db = id.snr_db();
  // For example, 48000 taps at 48000 Hz give 1.0 s.
  s.length_s = static_cast<double>(s.taps) / static_cast<double>(s.rate);
  s.seed = id.settings().seed;
  s.sets_compared = id.sets_compared();
  s.sets_disagree = id.sets_disagree();
  s.set_spread_db = id.set_spread_db();
  // The model is cyclic: a loop longer than L peaks at its latency modulo L. When the sound
  // first arrived a whole number of periods after the peak (within 20 ms: a direct sound
  // weaker than a reflection arrives before the peak), that is the latency. A sound that
  // arrives at another time came late for another reason (JACK ports connected after the start).
  const int64_t onset = id.loop_onset();
  if (s.found && onset >= 0) {
    // Counts the whole periods between the model's peak and the heard onset. With 48000 taps, the
    // peak at 4800 and the onset at 52700: (52700 - 4800) / 48000 = 0.998, which rounds to 1 turn,
    // giving an arrival at 52800, 100 samples after the onset.
    const double turns = std::round(static_cast<double>(onset - s.reading.latency) / static_cast<double>(s.taps));
    const double arrival = static_cast<double>(s.reading.latency) + turns * static_cast<double>(s.taps);
    // The tolerance is 20 ms of samples but never more than an eighth of the model: at 48000 Hz
    // with 48000 taps, min(960, 6000) = 960, so the 100-sample gap above is accepted and the
    // latency becomes 52800.
    const double tolerance = std::min(0.02 * static_cast<double>(s.rate), static_cast<double>(s.taps) / 8.0);
    // A turn count below 1 leaves the latency as the model gives it.
    if (turns >= 1.0 && std::fabs(static_cast<double>(onset) - arrival) <= tolerance) {
      s.loop_turns = static_cast<int64_t>(turns);
      s.reading.latency += s.loop_turns * s.taps;
      // The subsample latency moves by the same whole number of samples, keeping the two latencies
      // consistent.
      s.reading.latency_fine += static_cast<double>(s.loop_turns * s.taps);
    }
  }
  return s;
}

// Replaces the seconds that summarise set with the frames heard divided by the rate.
void add_clock(Summary& s, const ClockDrift& drift) {
  // The audio heard: the identification lags it by what the tracker holds (half a period).
  s.seconds = static_cast<double>(drift.frames_in()) / static_cast<double>(s.rate);
  s.clock_known = drift.known();
  s.clock_ppm = drift.ppm();
  s.clock_mean_ppm = drift.mean_ppm();
  s.loop_moved = drift.moved_frames();
  s.clock_reference_s = drift.reference_seconds();
  s.slips = drift.slips();
}

// The loop_turns test makes a wrapped latency count as unsettled even when the identification's
// trust is kSettled.
bool settled(const Summary& s) {
  return s.has_model && s.trust == Trust::kSettled && !s.level.clipped() && s.loop_turns == 0;
}

namespace {

// Rounded to the decimals the figure deserves; not finite (nothing known) becomes null.
nlohmann::ordered_json number(double v, int decimals) {
  // A nullptr here becomes JSON null.
  if (!std::isfinite(v)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  // Rounds half away from zero at the chosen scale: number(1.23456, 2) gives 1.23, and number(2.5,
  // 0) gives 3.
  return std::round(v * scale) / scale;
}

}  // namespace

// What clipped, in words: "12 samples at full scale", "flat tops at -3.0 dBFS", ...
std::string clipping_words(const LevelFigures& f) {
  std::string words;
  char buf[96];
  // Joins the parts with ", ", with nothing before the first.
  auto add = [&](const char* text) { words += (words.empty() ? "" : ", ") + std::string(text); };
  // Only the samples exactly at full scale are counted, with the over-scale ones subtracted: 12 at
  // and 3 over gives "9 samples at full scale, 3 over full scale, peak ...".
  if (f.at_full_scale > f.over_full_scale) {
    std::snprintf(buf, sizeof buf, "%lld samples at full scale",
                  static_cast<long long>(f.at_full_scale - f.over_full_scale));
    add(buf);
  }
  if (f.over_full_scale > 0) {
    std::snprintf(buf, sizeof buf, "%lld over full scale, peak %.1f dBFS",
                  static_cast<long long>(f.over_full_scale), f.peak_dbfs);
    add(buf);
  }
  // Flat tops are named only when no sample reached full scale, so they describe clipping below
  // it.
  if (f.flat_tops && f.at_full_scale == 0) {
    std::snprintf(buf, sizeof buf, "peaks flattened at %.1f dBFS", f.peak_dbfs);
    add(buf);
  }
  return words;
}

std::string unsettled_line(const Summary& s) {
  // Empty both when there is no model and when it has settled.
  if (!s.has_model || settled(s)) return "";
  const std::string head = "the response has not settled: ";
  // Each line gives one reason, in this order: clipping, then a wrapped loop, then the trust
  // state.
  if (s.level.clipped()) {
    return head + "the input clipped (" + clipping_words(s.level) +
           "): the response is distorted; lower the microphone's gain or --level";
  }
  if (s.loop_turns > 0) {
    char text[300];
    const double fs = static_cast<double>(s.rate);
    // Example at 48000 Hz with 48000 taps: an unwrapped latency of 57600 with one turn gives
    // 1200.0 ms, the peak at 200.0 ms, and a suggested --length of ceil(10 x 1.5) / 10 = 1.5 s,
    // which is the latency plus 0.3 s rounded up to a tenth.
    std::snprintf(text, sizeof text,
                  "the loop is longer than --length: the sound took %.1f ms to arrive, and the "
                  "model holds it wrapped round (its peak at %.1f ms); measure with --length over "
                  "%.1f s (the latency plus the room's decay)",
                  1000.0 * static_cast<double>(s.reading.latency) / fs,
                  1000.0 * static_cast<double>(s.reading.latency - s.loop_turns * s.taps) / fs,
                  std::ceil(10.0 * (static_cast<double>(s.reading.latency) / fs + 0.3)) / 10.0);
    return head + text;
  }
  switch (s.trust) {
    case Trust::kSettled:
      return "";
    case Trust::kOnePeriod:
      // With no path change the count runs from the start, so the line spells out the four periods
      // a first settle takes.
      if (s.path_changes.empty())
        return head + "fewer than two periods are averaged since the start (settled takes two "
                      "averaged periods; the first period fills the loop and the second is held "
                      "until the third confirms it: four periods of --length)";
      return head + "fewer than two periods are averaged since the last path change";
    case Trust::kLastPeriodOutOfLine:
      return head + "the last period disagreed with the average (the path may be changing)";
    case Trust::kSetsDisagree: {
      char figure[64];
      std::snprintf(figure, sizeof figure, "%.1f dB", s.set_spread_db);
      return head + "the excitation's phase sets give responses that differ by " + figure +
             " of the response beyond the noise: the input distorts (a stage that clips, "
             "perhaps below full scale) or another signal of the same period is in the loop "
             "(a second measurement playing into the same room?)";
    }
    case Trust::kTooNoisy: {
      char figure[64], bound[32];
      // A misalignment that is not finite is shown as "above 0 dB".
      if (std::isfinite(s.estimated_misalignment_db))
        std::snprintf(figure, sizeof figure, "%.1f dB", s.estimated_misalignment_db);
      else
        std::snprintf(figure, sizeof figure, "above 0 dB");
      std::snprintf(bound, sizeof bound, "%.0f dB", s.settled_db);
      std::string line = head + "its estimated misalignment is " + figure + " (a settled one is under " +
                         bound + ")";
      // The averaging estimate is given only for a finite SNR above -30 dB.
      if (std::isfinite(s.snr_db) && s.snr_db > -30.0) {
        // The cost of a quiet input: 1 / (K SNR) must fall under the bound.
        const double periods = std::ceil(std::pow(10.0, (-s.settled_db - s.snr_db) / 10.0));
        char cost[200];
        std::snprintf(cost, sizeof cost,
                      ": the microphone hears the loop %.1f dB over its noise (input %.1f dBFS RMS), "
                      "which takes about %.0f s of averaging",
                      s.snr_db, s.level.rms_dbfs, (periods + 2.0) * s.length_s);
        return line + cost + " (or the loop keeps moving: on a busy machine, more --latency steadies it)";
      }
      return line + ": the microphone hears too little of the output, or the loop keeps moving "
                    "(on a busy machine, more --latency steadies it)";
    }
  }
  // Reached only for a trust value that no case above handles.
  return "";
}

std::string summary_json(const Summary& s) {
  // Latency and polarity need both a model and a found response; peak needs only a model.
  const bool known = s.has_model && s.found;
  const double fs = static_cast<double>(s.rate);
  nlohmann::ordered_json j;
  j["rate"] = s.rate;
  j["taps"] = s.taps;
  j["seconds"] = number(s.seconds, 3);
  j["level_dbfs"] = number(s.level_dbfs, 1);
  j["response_found"] = known;
  // The ordered_json is built explicitly so that both arms of the conditional have one type;
  // nullptr alone would not match an integer.
  j["latency_samples"] = known ? nlohmann::ordered_json(s.reading.latency) : nullptr;
  j["latency_ms"] = known ? number(1000.0 * static_cast<double>(s.reading.latency) / fs, 3) : nullptr;
  j["latency_subsample"] = known ? number(s.reading.latency_fine, 3) : nullptr;
  j["latency_subsample_ms"] = known ? number(1000.0 * s.reading.latency_fine / fs, 4) : nullptr;
  j["loop_longer_than_model"] = s.loop_turns > 0;
  j["polarity"] = known ? nlohmann::ordered_json(s.reading.polarity) : nullptr;
  j["peak"] = s.has_model ? number(s.reading.peak, 6) : nullptr;
  j["prediction_error_db"] = number(s.prediction_error_db, 2);
  j["estimated_misalignment_db"] = number(s.estimated_misalignment_db, 2);
  j["periods_averaged"] = s.periods_averaged;
  j["snr_db"] = number(s.snr_db, 1);
  // Starts as an empty array, so the key is present even when there are no bands.
  j["snr_by_band"] = nlohmann::ordered_json::array();
  for (const BandSnr& b : s.snr_bands)
    j["snr_by_band"].push_back({{"centre_hz", number(b.centre_hz, 1)}, {"snr_db", number(b.snr_db, 1)}});
  j["settled"] = settled(s);
  const std::string why = unsettled_line(s);
  j["not_settled_because"] = why.empty() ? nlohmann::ordered_json(nullptr)
                                         : nlohmann::ordered_json(why.substr(why.find(": ") + 2));
  j["seed"] = s.seed;
  j["phase_sets_compared"] = s.sets_compared;
  // Null until both phase sets have been heard.
  j["set_spread_db"] = s.sets_compared ? number(s.set_spread_db, 1) : nullptr;
  j["resampled"] = !s.resampler.empty();
  j["input_peak_dbfs"] = number(s.level.peak_dbfs, 2);
  j["input_rms_dbfs"] = number(s.level.rms_dbfs, 2);
  j["clipped"] = s.level.clipped();
  j["samples_at_full_scale"] = s.level.at_full_scale;
  j["samples_over_full_scale"] = s.level.over_full_scale;
  j["flat_tops"] = s.level.flat_tops;
  j["path_changes"] = nlohmann::ordered_json::array();
  for (const PathChange& c : s.path_changes) j["path_changes"].push_back({{"seconds", number(c.seconds, 3)}});
  j["disturbances"] = s.disturbances;
  // The two clocks: the response is on the output's time base, as the loop was at the
  // reference instant; the loop delay has moved by loop_moved_frames since.
  j["time_base"] = "output";
  j["response_at_s"] = s.clock_known ? number(s.clock_reference_s, 3) : nullptr;
  // Magnitudes under half the last printed digit are written as 0, so the rounding cannot print
  // -0.0; loop_moved_frames applies the same rule at three decimals.
  j["clock_ppm"] = s.clock_known ? number(std::fabs(s.clock_ppm) < 0.005 ? 0.0 : s.clock_ppm, 2) : nullptr;
  j["clock_mean_ppm"] = s.clock_known ? number(std::fabs(s.clock_mean_ppm) < 0.005 ? 0.0 : s.clock_mean_ppm, 2) : nullptr;
  j["loop_moved_frames"] = s.clock_known ? number(std::fabs(s.loop_moved) < 0.0005 ? 0.0 : s.loop_moved, 3) : nullptr;
  j["slips"] = nlohmann::ordered_json::array();
  for (const ClockSlip& c : s.slips) j["slips"].push_back({{"seconds", number(c.seconds, 3)}, {"frames", c.frames}});
  j["flagged_callbacks"] = s.flagged_callbacks;
  j["lost_frames"] = s.lost_frames;
  j["output"] = s.output.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.output);
  j["stopped_by"] = s.stopped_by;
  j["error"] = s.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.error);
  // Invalid UTF-8 in a file name is replaced, not thrown over.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lmsview::measure
