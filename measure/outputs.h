// What lmsview_measure says at the end: the JSON summary and the closing line. The response
// itself goes to a WAV file (wav_file.h) or the four programs' result file (result_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock_drift.h"
#include "identification.h"
#include "input_level.h"
#include "model_reading.h"
#include "snr_bands.h"

namespace lmsview::measure {

struct Summary {
  int64_t rate = 0;
  int64_t taps = 0;
  double seconds = 0.0;
  double level_dbfs = 0.0;
  bool has_model = false;
  bool found = false;
  ModelReading reading;
  double prediction_error_db = 0.0;
  double estimated_misalignment_db = 0.0;
  int64_t periods_averaged = 0;
  Trust trust = Trust::kOnePeriod;
  double settled_db = 0.0;    // the misalignment under which a model is settled
  double snr_db = 0.0;        // the loop's signal over the microphone's noise
  std::vector<BandSnr> snr_bands;  // ... per third-octave band of the response (snr_bands.h)
  double length_s = 0.0;      // the model's length in seconds
  uint64_t seed = 0;          // the excitation's
  bool sets_compared = false; // both phase sets heard
  bool sets_disagree = false;
  double set_spread_db = 0.0; // the set-dependent error of one set's model
  int64_t loop_turns = 0;     // times the loop's latency wrapped round the model (0: it fits);
                              // reading.latency and latency_fine are then the unwrapped ones
  std::string resampler;      // what the server said of resampling the stream; empty: nothing
  LevelFigures level;         // the microphone over the whole run
  LevelFigures recent;        // ... since the last status line
  std::vector<PathChange> path_changes;
  int64_t disturbances = 0;
  int64_t flagged_callbacks = 0;
  int64_t lost_frames = 0;
  // The two clocks (clock_drift.h): the microphone's rate against the output's, positive when
  // it runs fast (the loop delay grows); the response is given on the output's time base as
  // the loop was at clock_reference_s (the first period measured).
  bool clock_known = false;
  double clock_ppm = 0.0;        // now
  double clock_mean_ppm = 0.0;   // over the run
  double loop_moved = 0.0;       // frames the loop delay moved since the reference instant, slips included
  double clock_reference_s = 0.0;
  std::vector<ClockSlip> slips;
  std::string output;         // the file written, empty if none
  std::string stopped_by;     // "seconds", "signal", "device" or "stall" (no audio, scripted)
  std::string error;          // what went wrong, empty if nothing
};

Summary summarise(const PeriodicIdentification& id);
// The clock tracker's figures into `s`.
void add_clock(Summary& s, const ClockDrift& drift);

// Settled, the one definition: a model of at least two averaged periods (the first period
// after the start or a change fills the loop), the last period in line with the average, the
// phase sets in agreement and the estimated misalignment under settled_db (identification.h),
// an input that never clipped, and a loop that fits the model.
bool settled(const Summary& s);

// The closing line when a model was measured but cannot be trusted, saying why; empty when the
// model has settled (or there is none: that is said as "nothing measured").
std::string unsettled_line(const Summary& s);

// One JSON object on one line; numbers that are not finite are null.
std::string summary_json(const Summary& s);

}  // namespace lmsview::measure
