// The sweep run: see sweep_run.h. The callback plays the sweep's period (the sweep and its
// silence) --sweeps times and silence after; the main thread drains the microphone into the
// recorder, watches the stream as the noise run does, then deconvolves and reports.
#include "sweep_run.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "atomic_replace.h"
#include "capture.h"
#include "clock_ppm.h"
#include "drain.h"
#include "input_level.h"
#include "result_file.h"
#include "stall_watch.h"
#include "run_end.h"
#include "sweep.h"
#include "sweep_clock.h"
#include "sweep_recorder.h"
#include "text_format.h"
#include "wav_file.h"

namespace lmsview::measure {
namespace {

nlohmann::ordered_json number(double v, int decimals) {
  if (!std::isfinite(v)) return nullptr;
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

void say(const std::string& line) {
  std::fprintf(stderr, "lmsview_measure: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

int run_sweep(const Options& o, Audio& audio, int64_t rate, int64_t taps, const std::string& resampler) {
  SweepSettings settings;
  settings.rate = rate;
  settings.start_hz = o.sweep_start_hz;
  settings.end_hz = o.sweep_end_hz;
  settings.seconds = o.sweep_seconds;
  settings.response_s = static_cast<double>(taps) / static_cast<double>(rate);
  settings.level_dbfs = o.level_dbfs;
  settings.repeats = o.sweeps;
  {
    const std::string err = resolve_sweep(settings);
    if (!err.empty()) {
      say(err + " (see --help)");
      return 2;
    }
  }
  std::unique_ptr<ExponentialSweep> sweep;
  std::unique_ptr<SweepRecorder> recorder_owned;
  try {
    sweep = std::make_unique<ExponentialSweep>(settings);
    recorder_owned = std::make_unique<SweepRecorder>(*sweep);
  } catch (const std::bad_alloc&) {
    say("not enough memory for the sweep");
    return 2;
  }
  if (sweep->peak() >= 1.0) {
    say(format("--level %.1f dBFS would clip: a sweep's peak lies 3.0 dB above its RMS", o.level_dbfs));
    return 2;
  }
  const int64_t p = sweep->period_frames();
  const int64_t total = p * settings.repeats;
  const double rate_d = static_cast<double>(rate);
  if (!o.quiet) {
    say(format("sweep: %g Hz to %g Hz in %.2f s at %.1f dBFS RMS (peak %.1f dBFS), %lld played, each followed by "
               "%.2f s of silence; %.1f s in all",
               settings.start_hz, settings.end_hz, settings.seconds, settings.level_dbfs,
               20.0 * std::log10(sweep->peak()), static_cast<long long>(settings.repeats),
               static_cast<double>(p - sweep->sweep_frames()) / rate_d, static_cast<double>(total) / rate_d));
  }

  const float* sets[1] = {sweep->period().data()};
  auto shared = std::make_unique<CaptureShared>(sets, 1, p, int64_t{1} << 40, std::max<int64_t>(4 * rate, 1 << 20));
  shared->keep_frames = total;
  shared->play_frames = total;
  SweepRecorder& recorder = *recorder_owned;
  InputLevel level(p);
  if (!audio.open(rate_d, shared.get())) {
    say(audio.error());
    return 1;
  }
  if (!audio.start()) {
    say(audio.error());
    return 1;
  }
  std::vector<float> block(static_cast<size_t>(std::max<int64_t>(rate / 4, 1024)));
  StallWatch stalls(rate, static_cast<double>(p) / rate_d, true);
  RunEnd end;
  int64_t next_said = p;
  bool flags_said = false;
  int64_t xruns_seen = 0;
  int64_t flagged_seen = 0;
  int64_t flags_read_to = 0;  // the callbacks' flags are known for microphone frames before this
  for (;;) {
    audio.session().check();
    const bool device_ok = !audio.session().cut_short();
    // The flags first, then the frames up to where they are known: a period is judged when its
    // last frame is drained, and a flag read after that would come too late for it. A callback
    // notes its flags before it publishes its frames (taken, release).
    const int64_t taken = shared->taken.load(std::memory_order_acquire);
    const StallWatch::Said said = stalls.update(audio.session().watch(taken), StallWatch::Clock::now());
    if (!said.line.empty()) say(said.line);
    // An overflow or underflow (not the priming flag) has the sweep it fell in checked.
    const FlagCounts counts = shared->flags.counts();
    const int64_t xruns = counts.per_kind[kInputUnderflow] + counts.per_kind[kInputOverflow] +
                          counts.per_kind[kOutputUnderflow] + counts.per_kind[kOutputOverflow];
    if (xruns > xruns_seen) {
      // Only the last flagged frame is known: with more than one flag since the last look, the
      // earliest frame they can have fallen on is flagged too (a sweep checked needlessly at
      // worst, none left unchecked).
      if (counts.callbacks > flagged_seen + 1) recorder.flag(flags_read_to);
      recorder.flag(counts.last_frame);
      xruns_seen = xruns;
    }
    flagged_seen = counts.callbacks;
    flags_read_to = taken;
    while (drain_ring(shared->ring, recorder, level, block, taken, total) > 0) {
    }
    while (!o.quiet && recorder.frames() >= next_said && next_said <= total) {
      const LevelFigures now = level.recent();
      say(format("sweep %lld of %lld heard: input peak %.1f dBFS%s", static_cast<long long>(next_said / p),
                 static_cast<long long>(settings.repeats), now.peak_dbfs, now.at_full_scale + now.over_full_scale > 0 ? ", CLIPPING" : ""));
      next_said += p;
    }
    if (!flags_said && xruns > 0) {
      flags_said = true;
      say("flags: PortAudio marked a callback as an overflow or underflow (samples dropped or made up in the "
          "loop, or only late: JACK marks every period its server ran late): the sweep it fell in is checked "
          "against another sweep (alone: by its bands' latencies and what its response explains) and left out "
          "only if it shows a step or a gap");
    }
    if (recorder.frames() >= total) {
      end.by = "sweeps";
      break;
    }
    if (ended_from_outside(end, false, device_ok, audio.error(), said)) break;
    timespec t{0, 10 * 1000000L};
    nanosleep(&t, nullptr);
  }
  recorder.finish();
  int status = end.by_audio() ? 1 : 0;
  if (end.error_unsaid()) say(end.error);
  std::string error = end.error;

  // The kinds of flag the run saw, for the words below ("an input overflow and output underflow").
  std::string flag_words;
  {
    const FlagCounts counts = shared->flags.counts();
    std::vector<std::string> kinds;
    for (int k : {kInputUnderflow, kInputOverflow, kOutputUnderflow, kOutputOverflow}) {
      if (counts.per_kind[k] > 0) kinds.push_back(flag_name(k));
    }
    flag_words = "an";
    for (size_t k = 0; k < kinds.size(); ++k) {
      flag_words += k == 0 ? " " : k + 1 == kinds.size() ? " and " : ", ";
      flag_words += kinds[k];
    }
  }
  // What happened during the sweeps, said even with --quiet (a kept flagged sweep only without
  // it): a sweep cannot average it away.
  for (const SweepEvent& e : recorder.events()) {
    if (e.what == "drop-out") {
      say(format("a drop-out during sweep %lld (at %.1f s): %lld frames lost; that sweep is left out",
                 static_cast<long long>(e.sweep), e.seconds, static_cast<long long>(e.frames)));
    } else if (e.what == "xrun") {
      say(format("PortAudio flagged %s during sweep %lld (at %.1f s): %s; that sweep is left out", flag_words.c_str(),
                 static_cast<long long>(e.sweep), static_cast<double>(e.frames) / rate_d,
                 e.against > 0 ? format("it differs from sweep %lld (a step or a gap)", static_cast<long long>(e.against)).c_str()
                 : "no other sweep heard whole to check it against, and alone it shows a step or a gap (its bands' "
                   "latencies off one line, or more than its response explains: or a room, which a lone check "
                   "cannot tell from those; with another sweep heard whole it is checked against that)"));
    } else if (e.what == "xrun kept") {
      if (!o.quiet) {
        say(format("PortAudio flagged %s during sweep %lld (at %.1f s): %s; kept", flag_words.c_str(),
                   static_cast<long long>(e.sweep), static_cast<double>(e.frames) / rate_d,
                   e.against > 0 ? format("checked against sweep %lld, no step or gap", static_cast<long long>(e.against)).c_str()
                   : e.against == SweepEvent::kAfterTheSweep
                       ? "only after the sweep and its response were heard (a loop moved after it is the next sweep's path change)"
                       : "checked alone: its bands' latencies on one line (no step) and nothing its response does not "
                         "explain (no gap)"));
      }
    } else {
      say(format("the path changed during or before sweep %lld (at %.1f s): the response is of the sweeps from it on",
                 static_cast<long long>(e.sweep), e.seconds));
    }
  }
  // Clipping by full scale only: the flat-top rule (input_level.h) counts samples near the peak,
  // and a sweep's constant envelope brings one to it every cycle. A clip below full scale is
  // what the harmonics measure.
  const LevelFigures input = level.total();
  const bool clipped = input.at_full_scale > 0 || input.over_full_scale > 0;
  if (clipped) {
    say(format("the input clipped (peak %.2f dBFS, %lld samples at full scale, %lld over it): the harmonics "
               "are the clipping's; lower --level or the input gain",
               input.peak_dbfs, static_cast<long long>(input.at_full_scale),
               static_cast<long long>(input.over_full_scale)));
  }
  const int64_t flagged = shared->flags.counts().callbacks;


  nlohmann::ordered_json j;
  j["signal"] = "sweep";
  j["rate"] = rate;
  j["taps"] = taps;
  j["seconds"] = number(static_cast<double>(recorder.frames()) / rate_d, 3);
  j["level_dbfs"] = number(settings.level_dbfs, 1);
  std::vector<double> average = recorder.average();
  bool found = false;
  bool longer = false;
  SweepResponse response;
  Distortion table;
  SweepClock clock;
  // Found: the peak stands clear of the noise windows' per-tap level (as the noise's rule).
  auto analyse = [&]() {
    response = deconvolve(*sweep, average);
    table = distortion(*sweep, response);
    double noise = 0.0;
    int64_t counted = 0;
    for (const auto& w : response.noise) {
      for (double v : w) noise += v * v;
      counted += static_cast<int64_t>(w.size());
    }
    noise = counted > 0 ? noise / static_cast<double>(counted) : 0.0;
    found = response.reading.peak * response.reading.peak > 100.0 * noise && response.reading.peak != 0.0;
    longer = response.loop_peak >= taps;
    if (longer) found = false;
  };
  if (!average.empty()) {
    analyse();
    // Two clocks: the clock difference read from the kept sweeps; over the sweep's resolution,
    // the recording is resampled onto the output's clock and deconvolved again (sweep_clock.h).
    if (found && recorder.stream_kept()) {
      clock = estimate_sweep_clock(*sweep, recorder.stream(), recorder.kept_periods());
      if (clock.corrected) {
        average = corrected_average(*sweep, recorder.stream(), recorder.kept_periods(), clock.slope);
        analyse();
      }
    }
    if (longer) {
      // Said even with --quiet: the response and the harmonics' windows would be noise.
      say(format("the loop is longer than --length: the sound peaked %.1f ms after it was played; measure with "
                 "a --length over that and the room's decay", 1000.0 * static_cast<double>(response.loop_peak) / rate_d));
    }
  }
  if (!o.quiet && clock.estimated) {
    if (clock.corrected) {
      say(format("%s (the microphone runs %s; the sweep tells %.1f ppm): the recording was resampled onto the "
                 "output's clock; the latency is the loop's at the first sweep's start, moving %+.2f samples/s",
                 clock_figure(clock.ppm).c_str(), clock.ppm > 0 ? "fast" : "slow", clock.resolution_ppm,
                 clock.slope * rate_d));
    } else {
      say(format("%s: under what the sweep tells (%.1f ppm), not corrected", clock_figure(clock.ppm).c_str(),
                 clock.resolution_ppm));
    }
  } else if (!o.quiet && found && !recorder.stream_kept()) {
    say("the clock difference is not checked: the run outgrew the recording kept for it");
  }
  const ModelReading& m = response.reading;
  j["response_found"] = found;
  j["latency_samples"] = found ? nlohmann::ordered_json(m.latency) : nullptr;
  j["latency_ms"] = found ? number(1000.0 * static_cast<double>(m.latency) / rate_d, 3) : nullptr;
  j["latency_subsample"] = found ? number(m.latency_fine, 3) : nullptr;
  j["latency_subsample_ms"] = found ? number(1000.0 * m.latency_fine / rate_d, 4) : nullptr;
  j["loop_longer_than_model"] = longer;
  j["polarity"] = found ? nlohmann::ordered_json(m.polarity) : nullptr;
  j["peak"] = average.empty() ? nullptr : number(m.peak, 6);
  bool changed = false;
  for (const SweepEvent& e : recorder.events()) changed = changed || e.what == "path change";
  bool spoilt = false;  // a sweep left out
  for (const SweepEvent& e : recorder.events()) spoilt = spoilt || e.what == "drop-out" || e.what == "xrun";
  j["settled"] = found && !clipped && !changed && !spoilt;
  j["sweep"] = {{"start_hz", number(settings.start_hz, 3)},
                {"end_hz", number(settings.end_hz, 3)},
                {"seconds", number(settings.seconds, 6)},
                {"silence_s", number(static_cast<double>(p - sweep->sweep_frames()) / rate_d, 6)},
                {"peak_dbfs", number(20.0 * std::log10(sweep->peak()), 2)},
                {"played", settings.repeats},
                {"averaged", recorder.periods_averaged()}};
  nlohmann::ordered_json advances = nlohmann::ordered_json::object();
  for (int k = 2; k <= kHighestHarmonic; ++k) advances["h" + std::to_string(k)] = number(sweep->advance_frames(k) / rate_d, 6);
  j["sweep"]["harmonic_advance_s"] = advances;
  // The two clocks: the response on the output's time base, as the loop was at the first
  // sweep's start (output frame 0).
  j["time_base"] = "output";
  j["response_at_s"] = clock.estimated ? nlohmann::ordered_json(0.0) : nullptr;
  j["clock_ppm"] = clock.estimated ? number(std::fabs(clock.ppm) < 0.005 ? 0.0 : clock.ppm, 2) : nullptr;
  j["clock_resolution_ppm"] = clock.estimated ? number(clock.resolution_ppm, 2) : nullptr;
  j["clock_corrected"] = clock.corrected;
  j["resampled"] = !resampler.empty();
  j["input_peak_dbfs"] = number(input.peak_dbfs, 2);
  j["input_rms_dbfs"] = number(input.rms_dbfs, 2);
  j["clipped"] = clipped;
  j["samples_at_full_scale"] = input.at_full_scale;
  j["samples_over_full_scale"] = input.over_full_scale;
  j["flat_tops"] = nullptr;  // not judged for a sweep (above)
  j["path_changes"] = nlohmann::ordered_json::array();
  j["drop_outs"] = nlohmann::ordered_json::array();
  j["flagged_sweeps_kept"] = nlohmann::ordered_json::array();
  for (const SweepEvent& e : recorder.events()) {
    if (e.what == "path change") {
      j["path_changes"].push_back({{"seconds", number(e.seconds, 3)}, {"sweep", e.sweep}});
    } else if (e.what == "drop-out") {
      j["drop_outs"].push_back({{"seconds", number(e.seconds, 3)}, {"sweep", e.sweep}, {"frames", e.frames}});
    } else if (e.what == "xrun") {
      j["drop_outs"].push_back({{"seconds", number(static_cast<double>(e.frames) / rate_d, 3)}, {"sweep", e.sweep},
                                {"xrun", true},
                                {"checked_against", e.against > 0 ? nlohmann::ordered_json(e.against) : nullptr}});
    } else {
      // Checked against another sweep ("sweep", checked_against its number), alone by its own
      // bands' latencies ("bands"), or flagged only after its sweep and response ("after").
      j["flagged_sweeps_kept"].push_back(
          {{"seconds", number(static_cast<double>(e.frames) / rate_d, 3)}, {"sweep", e.sweep},
           {"checked_by", e.against > 0 ? "sweep" : e.against == SweepEvent::kAfterTheSweep ? "after" : "bands"},
           {"checked_against", e.against > 0 ? nlohmann::ordered_json(e.against) : nullptr}});
    }
  }
  j["flagged_callbacks"] = flagged;
  j["lost_frames"] = recorder.lost_frames();
  std::string output;
  std::string csv;
  if (average.empty()) {
    const std::string nothing =
        format("nothing measured: %s after %.1f s of audio, and a sweep takes %.1f s with its silence",
               end.why("every sweep had a drop-out or an xrun"),
               static_cast<double>(recorder.frames()) / rate_d, static_cast<double>(p) / rate_d);
    say(nothing + (o.output.empty() ? "" : "; no file written"));
    if (error.empty()) error = nothing;
    status = 1;
  } else if (!o.output.empty()) {
    std::string err = o.format == OutputFormat::kWav
                          ? lmsview::write_wav_file(o.output, response.linear.data(), taps, rate)
                          : lmsview::write_result_file(o.output, response.linear.data(), taps);
    if (err.empty()) {
      output = o.output;
      const std::string path = distortion_csv_path(o.output);
      const std::string text = distortion_csv(table, *sweep, o.output);
      err = lmsview::replace_file(path, [&](int fd) { return lmsview::write_all(fd, text); });
      if (err.empty()) csv = path;
    }
    if (!err.empty()) {
      say(err);
      if (error.empty()) error = err;
      status = 1;
    }
  }
  j["output"] = output.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(output);
  j["distortion_csv"] = csv.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(csv);
  j["distortion"] = nlohmann::ordered_json::parse(distortion_json(table));
  j["stopped_by"] = end.by;
  j["error"] = error.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(error);
  if (o.json) std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  if (!audio.session().stop()) {
    say("the audio device did not stop; leaving it");
    lmsview::exit_leaving_audio(status == 0 ? 1 : status);
  }
  return status;
}

}  // namespace lmsview::measure
