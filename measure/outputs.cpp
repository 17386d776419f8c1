// The JSON summary and the closing line.
#include "outputs.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace lmsview::measure {

Summary summarise(const PeriodicIdentification& id) {
  Summary s;
  s.rate = id.settings().rate;
  s.taps = id.settings().taps;
  s.seconds = id.seconds();
  s.level_dbfs = id.settings().level_dbfs;
  s.has_model = id.has_model();
  s.found = id.response_found();
  if (s.has_model) s.reading = read_model(id.model());
  s.prediction_error_db = id.prediction_error_db();
  s.estimated_misalignment_db = id.estimated_misalignment_db();
  s.periods_averaged = id.periods_averaged();
  s.trust = id.trust();
  s.settled_db = id.settings().settled_db;
  s.path_changes = id.path_changes();
  s.disturbances = id.disturbances();
  s.lost_frames = id.lost_frames();
  return s;
}

namespace {

// Rounded to the decimals the figure deserves; not finite (nothing known) becomes null.
nlohmann::ordered_json number(double v, int decimals) {
  if (!std::isfinite(v)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

}  // namespace

std::string unsettled_line(const Summary& s) {
  if (!s.has_model) return "";
  const std::string head = "the response has not settled: ";
  switch (s.trust) {
    case Trust::kSettled:
      return "";
    case Trust::kOnePeriod:
      if (s.path_changes.empty())
        return head + "one period is averaged since the start and nothing confirms it (it takes "
                      "three periods of --length: the first fills the loop, the next two confirm "
                      "each other)";
      return head + "one period is averaged since the last path change and nothing confirms it "
                    "yet (the next period does)";
    case Trust::kLastPeriodOutOfLine:
      return head + "the last period disagreed with the average (the path may be changing)";
    case Trust::kTooNoisy: {
      char figure[64], bound[32];
      if (std::isfinite(s.estimated_misalignment_db))
        std::snprintf(figure, sizeof figure, "%.1f dB", s.estimated_misalignment_db);
      else
        std::snprintf(figure, sizeof figure, "above 0 dB");
      std::snprintf(bound, sizeof bound, "%.0f dB", s.settled_db);
      return head + "its estimated misalignment is " + figure + " (a settled one is under " +
             bound + "): the microphone hears too little of the output, or the loop keeps "
             "moving (on a busy machine, more --latency steadies it)";
    }
  }
  return "";
}

std::string summary_json(const Summary& s) {
  const bool known = s.has_model && s.found;
  const double fs = static_cast<double>(s.rate);
  nlohmann::ordered_json j;
  j["rate"] = s.rate;
  j["taps"] = s.taps;
  j["seconds"] = number(s.seconds, 3);
  j["level_dbfs"] = number(s.level_dbfs, 1);
  j["response_found"] = known;
  j["latency_samples"] = known ? nlohmann::ordered_json(s.reading.latency) : nullptr;
  j["latency_ms"] = known ? number(1000.0 * static_cast<double>(s.reading.latency) / fs, 3) : nullptr;
  j["latency_subsample"] = known ? number(s.reading.latency_fine, 3) : nullptr;
  j["latency_subsample_ms"] = known ? number(1000.0 * s.reading.latency_fine / fs, 4) : nullptr;
  j["polarity"] = known ? nlohmann::ordered_json(s.reading.polarity) : nullptr;
  j["peak"] = s.has_model ? number(s.reading.peak, 6) : nullptr;
  j["prediction_error_db"] = number(s.prediction_error_db, 2);
  j["estimated_misalignment_db"] = number(s.estimated_misalignment_db, 2);
  j["periods_averaged"] = s.periods_averaged;
  j["settled"] = s.has_model && s.trust == Trust::kSettled;
  j["path_changes"] = nlohmann::ordered_json::array();
  for (const PathChange& c : s.path_changes) j["path_changes"].push_back({{"seconds", number(c.seconds, 3)}});
  j["disturbances"] = s.disturbances;
  j["flagged_callbacks"] = s.flagged_callbacks;
  j["lost_frames"] = s.lost_frames;
  j["output"] = s.output.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.output);
  j["stopped_by"] = s.stopped_by;
  j["error"] = s.error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(s.error);
  // Invalid UTF-8 in a file name is replaced, not thrown over.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lmsview::measure
