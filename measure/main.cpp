// lmsview_measure: the loop's impulse response at the sound system's own rate, from the command
// line. Plays periodic flat-spectrum noise, hears it back, identifies the loop by cyclic
// deconvolution of the period average (identification.h), shows a status line on stderr and
// leaves the result in a WAV or result file and, with --json, a summary on stdout.
//
// Threads: the PortAudio callback (capture.h) only plays and copies; this main thread drains
// the ring, runs the identification, prints and writes. Every check of the command line and of
// the devices is made before the stream starts, so a refusal never plays a sound.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <vector>

#include "audio.h"
#include "capture.h"
#include "clock_drift.h"
#include "drain.h"
#include "input_level.h"
#include "live_window.h"
#include "server_rate.h"
#include "stall_watch.h"
#include "identification.h"
#include "options.h"
#include "outputs.h"
#include "result_file.h"
#include "status.h"
#include "sweep_run.h"
#include "wav_file.h"
#include "run_end.h"
#include "stop_signals.h"

namespace {

int refuse(const std::string& message, int status) {
  std::fprintf(stderr, "lmsview_measure: %s\n", message.c_str());
  return status;
}

// 1 to 2^32 - 1 (a JSON number any reader keeps exact).
uint64_t fresh_seed() {
  std::random_device device;
  uint64_t seed = 0;
  while (seed == 0) seed = device();
  return seed & 0xffffffffu;
}

// The microphone through the clock tracker into the identification.
struct ClockedInput : lmsview::measure::DrainTarget, lmsview::measure::ClockDrift::Sink {
  ClockedInput(lmsview::measure::ClockDrift& d, lmsview::measure::PeriodicIdentification& i)
      : drift(d), id(i) {}
  int64_t frames() const override { return drift.frames_in(); }
  void push(const float* d, int64_t count) override { drift.push(d, count, *this); }
  void skip(int64_t count) override { drift.skip(count, *this); }
  void heard(const float* z, int64_t count) override {
    id.push(z, count);
    if (noise) noise->push(z, count);
  }
  void lost(int64_t count) override {
    id.skip(count);
    if (noise) noise->skip(count);
  }
  lmsview::measure::ClockDrift& drift;
  lmsview::measure::PeriodicIdentification& id;
  lmsview::measure::PeriodNoise* noise = nullptr;  // the noise per frequency (period_noise.h)
};

// The microphone into the identification and the noise per frequency (no clock tracker).
struct PlainInput : lmsview::measure::DrainTarget {
  PlainInput(lmsview::measure::PeriodicIdentification& i, lmsview::measure::PeriodNoise& n) : id(i), noise(n) {}
  int64_t frames() const override { return id.frames(); }
  void push(const float* d, int64_t count) override {
    id.push(d, count);
    noise.push(d, count);
  }
  void skip(int64_t count) override {
    id.skip(count);
    noise.skip(count);
  }
  lmsview::measure::PeriodicIdentification& id;
  lmsview::measure::PeriodNoise& noise;
};

void sleep_ms(long ms) {
  timespec t{0, ms * 1000000L};
  nanosleep(&t, nullptr);  // a signal ends it early, which is what we want
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lmsview::measure;
  const Parsed parsed = parse_options(argc, argv);
  if (!parsed.error.empty()) {
    return refuse(parsed.error + " (see --help)", 2);
  }
  const Options& o = parsed.options;
  if (o.help) {
    std::fputs(usage_text(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("lmsview_measure (lmsview) %s\n", LMSVIEW_VERSION);
    return 0;
  }
  if (!o.output.empty()) {
    const std::string err = check_writable(o.output);
    if (!err.empty()) return refuse(err, 2);
  }
  // Beside a WAV, its frequency table with the SNR per frequency (snr_bands.h).
  const std::string table_path = o.format == OutputFormat::kWav ? frequency_table_path(o.output) : "";
  if (!table_path.empty()) {
    const std::string err = check_writable(table_path);
    if (!err.empty()) return refuse(err, 2);
  }
  lmsview::install_stop_signals();
  // The window before any audio: without a display the run is refused, not played unseen
  // (the man page says why).
  LiveWindow live;
  if (o.window && !o.list_devices) {
    const std::string err = live.open();
    if (!err.empty()) return refuse("--window: " + err, 2);
  }

  Audio audio;
  if (!audio.error().empty()) return refuse(audio.error(), 1);
  if (o.list_devices) {
    std::fputs(audio.list().c_str(), stdout);
    return 0;
  }
  bool bad_name = false;
  if (!audio.choose(o.input_device, o.output_device, o.latency > 0.0 ? o.latency : -1.0, bad_name)) {
    return refuse(audio.error(), bad_name ? 2 : 1);
  }
  // The default rate: 48000 Hz where the devices take it, else the output device's default.
  // PortAudio's ALSA back end names 44100 Hz for every device that accepts it, which says
  // nothing of the sound server behind it; desktop servers (PipeWire, PulseAudio) run at
  // 48000 Hz, and a stream at their own rate is not resampled. JACK names its true rate.
  int64_t rate = o.rate;
  if (rate == 0) {
    rate = audio.supports(48000.0) ? 48000 : static_cast<int64_t>(std::llround(audio.default_rate()));
  }
  int64_t taps = 0;
  {
    const std::string err = check_for_rate(o, rate, taps);
    if (!err.empty()) return refuse(err, 2);
  }
  if (!audio.supports(static_cast<double>(rate))) {
    return refuse("the audio devices refuse " + std::to_string(rate) + " Hz (mono, float)", 2);
  }

  // A server that resamples the stream puts its filter in the response: said before it starts.
  const std::string resampler = audio.through_jack() ? "" : resampler_line(ask_server_rate(), rate);
  if (!resampler.empty()) std::fprintf(stderr, "lmsview_measure: %s\n", resampler.c_str());

  if (o.signal == Signal::kSweep) return run_sweep(o, audio, rate, taps, resampler);

  IdentificationSettings settings;
  settings.rate = rate;
  settings.taps = taps;
  settings.level_dbfs = o.level_dbfs;
  // A fresh excitation each run: two measurements on one loop then hear each other as a
  // foreign signal, which the phase sets find, not as a perfect reflection of their own.
  settings.seed = o.seed != 0 ? o.seed : fresh_seed();
  std::unique_ptr<PeriodicIdentification> id;
  try {
    id = std::make_unique<PeriodicIdentification>(settings);
  } catch (const std::bad_alloc&) {
    return refuse("not enough memory for a " + std::to_string(taps) + "-tap model", 2);
  }
  if (id->excitation_peak() >= 1.0f) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "--level %.1f dBFS would clip: the noise's peaks lie %.1f dB above its RMS",
                  o.level_dbfs, 20.0 * std::log10(id->excitation_peak()) - o.level_dbfs);
    return refuse(text, 2);
  }

  // The ring holds at least four seconds (and a million frames, for a device that runs faster
  // than real time): the main thread drains it every ten milliseconds. A run of set seconds
  // keeps nothing past its end, so such a device cannot overwrite the run's frames with ones
  // never read (the clock tracker slows the reader: an unpaced 48 kHz run lost a second).
  const float* sets[kSets];
  for (int m = 0; m < kSets; ++m) sets[m] = id->excitation(m);
  // The clock difference between the output and the microphone, tracked and corrected before
  // the identification averages anything.
  ClockDriftSettings clock_settings;
  clock_settings.rate = rate;
  clock_settings.taps = taps;
  clock_settings.periods_per_set = settings.periods_per_set;
  std::unique_ptr<ClockDrift> drift;
  try {
    drift = std::make_unique<ClockDrift>(clock_settings, sets, kSets);
  } catch (const std::invalid_argument&) {
    // A model too short to track a clock over (under 256 taps): the microphone as heard.
  }
  std::unique_ptr<ClockedInput> clocked;
  if (drift) clocked = std::make_unique<ClockedInput>(*drift, *id);
  // The noise per frequency (the window's uncertainty, the SNR per band of the JSON and the CSV).
  std::unique_ptr<PeriodNoise> noise;
  std::unique_ptr<PlainInput> plain;
  try {
    noise = std::make_unique<PeriodNoise>(taps, settings.periods_per_set, id->excitation(0));
  } catch (const std::bad_alloc&) {
    return refuse("not enough memory for a " + std::to_string(taps) + "-tap model", 2);
  }
  if (clocked) clocked->noise = noise.get();
  else plain = std::make_unique<PlainInput>(*id, *noise);
  auto shared = std::make_unique<CaptureShared>(sets, kSets, taps, settings.periods_per_set,
                                                std::max<int64_t>(4 * rate, 1 << 20));
  const int64_t target = o.seconds > 0.0 ? static_cast<int64_t>(std::llround(o.seconds * static_cast<double>(rate))) : -1;
  shared->keep_frames = target;
  if (!audio.open(static_cast<double>(rate), shared.get())) return refuse(audio.error(), 1);
  if (!audio.start()) return refuse(audio.error(), 1);

  const bool terminal = ::isatty(2) != 0;
  std::vector<float> block(static_cast<size_t>(std::max<int64_t>(rate / 4, 1024)));
  RunEnd end;
  int64_t next_status_frame = rate;  // one line per second of audio when not on a terminal
  timespec last_draw{};
  clock_gettime(CLOCK_MONOTONIC, &last_draw);
  InputLevel level(taps);
  bool flags_explained = false;
  int64_t shown_period = -1;  // the period the live window last drew after
  StallWatch stalls(rate, static_cast<double>(taps) / static_cast<double>(rate), target >= 0);
  auto show = [&](bool final_line) {
    if (o.quiet) return;
    Summary s = summarise(*id);
    if (drift) add_clock(s, *drift);
    s.flagged_callbacks = shared->flags.counts().callbacks;
    s.recent = level.recent();
    if (s.flagged_callbacks > 0 && !flags_explained) {
      flags_explained = true;
      std::fprintf(stderr, "%slmsview_measure: %s\n", terminal ? "\r\033[K" : "", kFlagsExplained);
    }
    if (terminal) {
      std::fprintf(stderr, "\r%s\033[K%s", status_line(s).c_str(), final_line ? "\n" : "");
    } else {
      std::fprintf(stderr, "%s\n", status_line(s).c_str());
    }
    std::fflush(stderr);
  };
  if (o.seconds <= 0.0 && o.output.empty() && !o.quiet) {
    std::fprintf(stderr, "lmsview_measure: running until Ctrl-C; without --output the response "
                         "is only summarised, not kept\n");
  }

  for (;;) {
    audio.session().check();
    const bool device_ok = !audio.session().cut_short();
    // The callbacks' progress, for the watchdog: a stall is said, and ends a scripted run.
    const StallWatch::Said said = stalls.update(audio.session().watch(shared->taken.load(std::memory_order_acquire)),
                                                StallWatch::Clock::now());
    if (!said.line.empty()) {
      std::fprintf(stderr, "%slmsview_measure: %s\n", terminal ? "\r\033[K" : "", said.line.c_str());
      std::fflush(stderr);
    }
    // Drain everything the callback has written (up to the target; when not on a terminal, a
    // line at each whole second of audio).
    for (;;) {
      const int64_t taken = clocked ? clocked->frames() : id->frames();
      if (!terminal) {
        while (taken >= next_status_frame) {
          show(false);
          next_status_frame += rate;
        }
      }
      const int64_t moved = clocked ? drain_ring(shared->ring, *clocked, level, block, terminal ? -1 : next_status_frame, target)
                            : plain ? drain_ring(shared->ring, *plain, level, block, terminal ? -1 : next_status_frame, target)
                                    : drain_ring(shared->ring, *id, level, block, terminal ? -1 : next_status_frame, target);
      if (moved == 0) break;
    }
    if (target >= 0 && (clocked ? clocked->frames() : id->frames()) >= target) {
      end.by = "seconds";
      break;
    }
    bool window_closed = false;
    if (o.window) {
      // A new picture after each period (its model or the judgement of it changed).
      const int64_t period = id->frames() / taps;
      if (period != shown_period) {
        shown_period = period;
        Summary s = summarise(*id);
        if (drift) add_clock(s, *drift);
        s.level = level.total();
        live.show(make_live_frame(*id, s, noise.get()));
      }
      std::string window_said;
      window_closed = live.poll(window_said);  // as Ctrl-C: the result is kept
      if (!window_said.empty()) {
        std::fprintf(stderr, "%slmsview_measure: %s\n", terminal ? "\r\033[K" : "", window_said.c_str());
        std::fflush(stderr);
      }
    }
    if (ended_from_outside(end, window_closed, device_ok, audio.error(), said)) break;
    if (terminal) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - last_draw.tv_sec) * 1000 + (now.tv_nsec - last_draw.tv_nsec) / 1000000 >= 250) {
        show(false);
        last_draw = now;
      }
    }
    sleep_ms(10);
  }
  // What the tracker still holds (half a period, two at the start) is passed on.
  if (drift) drift->flush(*clocked);
  if (terminal) show(true);

  // The result first: a stream that will not stop must not cost the measurement.
  Summary summary = summarise(*id);
  if (drift) add_clock(summary, *drift);
  summary.level = level.total();
  summary.resampler = resampler;
  summary.flagged_callbacks = shared->flags.counts().callbacks;
  summary.stopped_by = end.by;
  summary.error = end.error;
  if (summary.has_model) summary.snr_bands = snr_by_third_octave(id->model_double(), *noise, id->periods_averaged(), rate);
  int status = end.by_audio() ? 1 : 0;
  if (end.error_unsaid()) std::fprintf(stderr, "lmsview_measure: %s\n", end.error.c_str());
  if (!summary.has_model) {
    // Why, in the run's own terms: a stream that ended early is not a deaf microphone.
    const char* why = end.why("--seconds ended it");
    char nothing_text[240];
    std::snprintf(nothing_text, sizeof nothing_text,
                  "nothing measured: %s after %.1f s of audio, and a model takes two periods of "
                  "--length (the first fills the loop)", why, id->seconds());
    const std::string nothing = nothing_text;
    std::fprintf(stderr, "lmsview_measure: %s%s\n", nothing.c_str(),
                 o.output.empty() ? "" : "; no file written");
    if (summary.error.empty()) summary.error = nothing;
    status = 1;
  } else if (!o.output.empty()) {
    const std::string err = o.format == OutputFormat::kWav
                                ? lmsview::write_wav_file(o.output, id->model().data(), taps, rate)
                                : lmsview::write_result_file(o.output, id->model().data(), taps);
    if (err.empty()) {
      summary.output = o.output;
      if (!table_path.empty()) {
        const std::string table_err = write_snr_table(table_path, *id, *noise, o.output);
        if (!table_err.empty()) {
          std::fprintf(stderr, "lmsview_measure: %s\n", table_err.c_str());
          if (summary.error.empty()) summary.error = table_err;
          status = 1;
        }
      }
    } else {
      std::fprintf(stderr, "lmsview_measure: %s\n", err.c_str());
      if (summary.error.empty()) summary.error = err;
      status = 1;
    }
  }
  for (const ClockSlip& c : summary.slips) {
    if (!o.quiet) {
      std::fprintf(stderr, "lmsview_measure: the stream slipped %+lld frames near %.1f s (two clocks: the "
                           "measurement goes on at the reference instant)\n",
                   static_cast<long long>(c.frames), c.seconds);
    }
  }
  for (const PathChange& c : summary.path_changes) {
    if (!o.quiet) std::fprintf(stderr, "lmsview_measure: the path changed at %.1f s\n", c.seconds);
  }
  // Said even with --quiet: a result that cannot be trusted must not pass for one.
  const std::string unsettled = unsettled_line(summary);
  if (!unsettled.empty()) std::fprintf(stderr, "lmsview_measure: %s\n", unsettled.c_str());
  if (o.json) {
    std::printf("%s\n", summary_json(summary).c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (!audio.session().stop()) {
    std::fprintf(stderr, "lmsview_measure: the audio device did not stop; leaving it\n");
    lmsview::exit_leaving_audio(status == 0 ? 1 : status);
  }
  return status;
}
