// The parts of lmsview_measure around the identification, each against closed forms:
// - the ring drained into the identification with frames lost (the count passed on as skipped
//   frames keeps the alignment: the latency stays exact, no false path change);
// - the status line and the JSON at 48 kHz (milliseconds at the stream's rate, the sub-sample
//   figure from the interpolated peak), from a real identification of a fractional delay;
// - the cyclic reading of a peak next to tap 0 or the last tap;
// - the input level: peak and RMS in dBFS, samples at and over full scale, flat tops;
// - the command-line checks that need no device (.txt only at its one length and rate,
//   a forgotten value, --seed, the default buffer latency).
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "capture.h"
#include "drain.h"
#include "identification.h"
#include "input_level.h"
#include "model.h"
#include "model_reading.h"
#include "options.h"
#include "outputs.h"
#include "room_simulation.h"
#include "server_rate.h"
#include "stall_watch.h"
#include "status.h"

namespace lmsview::measure {
namespace {

using testing::LoopSimulation;
using testing::Room;

// The reader falls 3000 frames behind a ring of 1024 once: 1976 are lost. Drained with the
// loss passed on, the identification counts every frame the device delivered and stays aligned.
TEST(Drain, RingLossesKeepTheAlignment) {
  IdentificationSettings s;
  s.rate = 8000;
  s.taps = 256;
  PeriodicIdentification id(s);
  InputLevel level(s.taps);
  LoopSimulation sim(id, Room{{37, 0.5}}, 1e-4, 2);
  CaptureRing ring(1024);
  std::vector<float> d(3000), block(512);
  int64_t written = 0;
  auto deliver = [&](int64_t count) {
    sim.next(d.data(), count);
    ring.write(count, [&d](int64_t i) { return d[static_cast<size_t>(i)]; });
    written += count;
  };
  for (int i = 0; i < 20; ++i) {
    deliver(200);
    drain_ring(ring, id, level, block, -1, -1);
  }
  deliver(3000);  // the main thread was away
  // A pause 100 frames on, inside the lost stretch: the loss is skipped in full, and the 100
  // frames asked for are read after it.
  const int64_t pause = id.frames() + 100;
  EXPECT_EQ(drain_ring(ring, id, level, block, pause, -1), (3000 - 1024) + 100);
  // An end inside what is left: nothing past it counts.
  const int64_t end = id.frames() + 10;
  EXPECT_EQ(drain_ring(ring, id, level, block, -1, end), 10);
  EXPECT_EQ(id.frames(), end);
  drain_ring(ring, id, level, block, -1, -1);
  EXPECT_EQ(id.frames(), written);
  EXPECT_EQ(id.lost_frames(), 3000 - 1024);
  for (int i = 0; i < 100; ++i) {
    deliver(200);
    drain_ring(ring, id, level, block, -1, -1);
  }
  EXPECT_EQ(id.frames(), written);
  EXPECT_TRUE(id.path_changes().empty());
  EXPECT_EQ(read_model(id.model()).latency, 37);
  EXPECT_EQ(id.trust(), Trust::kSettled);
}

// A device faster than real time: its callbacks run 40 x 128 frames ahead of a reader that has
// read nothing, past a run of 3000 frames with a ring of 1024 x 4. The run's frames are all
// there, as delivered, and nothing past them; the callbacks' progress counts every frame.
TEST(Capture, ARunOfSetLengthKeepsItsFramesFromAFastDevice) {
  const std::vector<float> x(64, 0.25f);
  const float* sets[1] = {x.data()};
  for (const int64_t keep : {int64_t{3000}, int64_t{-1}}) {
    SCOPED_TRACE(keep);
    CaptureShared shared(sets, 1, 64, 8, 4096);
    shared.keep_frames = keep;
    std::vector<float> in(128), out(128);
    int64_t n = 0;  // d(n) = n / 8192: each frame says where it belongs
    for (int c = 0; c < 40; ++c) {
      for (float& v : in) v = static_cast<float>(n++) / 8192.0f;
      ASSERT_EQ(capture_callback(in.data(), out.data(), 128, nullptr, 0, &shared), paContinue);
    }
    EXPECT_EQ(shared.taken.load(), 40 * 128);
    struct Record : DrainTarget {
      int64_t frames() const override { return heard + lost; }
      void push(const float* d, int64_t count) override {
        for (int64_t i = 0; i < count; ++i) wrong += d[i] != static_cast<float>(frames() + i) / 8192.0f;
        heard += count;
      }
      void skip(int64_t count) override { lost += count; }
      int64_t heard = 0, lost = 0, wrong = 0;
    } r;
    InputLevel level(64);
    std::vector<float> block(500);
    drain_ring(shared.ring, r, level, block, -1, -1);
    if (keep >= 0) {
      EXPECT_EQ(r.heard, keep);
      EXPECT_EQ(r.lost, 0);
    } else {  // a run without an end keeps the newest: the oldest are lost, said as lost
      EXPECT_EQ(r.heard, 4096);
      EXPECT_EQ(r.lost, 40 * 128 - 4096);
    }
    EXPECT_EQ(r.wrong, 0);
  }
}

// A delay of 100.3 samples at 48 kHz (a Hann-windowed sinc), 40 dB SNR, a 0.1 s model run for
// 0.8 s with 100 frames lost in period 3: periods 1..7 but 3 averaged (6).
TEST(Outputs, StatusAndJsonAtTheStreamsRate) {
  IdentificationSettings s;
  s.rate = 48000;
  s.taps = 4800;
  PeriodicIdentification id(s);
  Room room;
  double energy = 0.0;
  for (int64_t k = 68; k <= 132; ++k) {
    const double t = static_cast<double>(k) - 100.3;
    const double g = 0.5 * std::sin(M_PI * t) / (M_PI * t) * (0.5 + 0.5 * std::cos(M_PI * t / 33.0));
    room.push_back({k, g});
    energy += g * g;
  }
  const double noise = 0.1 * std::sqrt(energy) * 0.01;  // 40 dB under the signal
  LoopSimulation sim(id, room, noise, 3);
  std::vector<float> d(4800);
  for (int p = 0; p < 8; ++p) {
    sim.next(d.data(), 4800);
    if (p == 3) {
      id.push(d.data(), 1000);
      id.skip(100);
      id.push(d.data() + 1100, 3700);
    } else {
      id.push(d.data(), 4800);
    }
  }
  const Summary sum = summarise(id);
  const std::string line = status_line(sum);
  const size_t at = line.find("latency 100 samples 2.083 ms (");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_NEAR(std::stod(line.substr(at + 30)), 100.3, 0.03) << line;
  const auto j = nlohmann::json::parse(summary_json(sum));
  EXPECT_EQ(j["rate"], 48000);
  EXPECT_EQ(j["latency_samples"], 100);
  EXPECT_DOUBLE_EQ(j["latency_ms"].get<double>(), 2.083);  // 100 / 48, to 3 decimals
  EXPECT_NEAR(j["latency_subsample"].get<double>(), 100.3, 0.03);
  EXPECT_NEAR(j["latency_subsample_ms"].get<double>(), 100.3 / 48.0, 0.03 / 48.0);
  // Tap 100 of the room: 0.5 sinc(0.3) times the window at 0.3.
  const double tap = 0.5 * std::sin(0.3 * M_PI) / (0.3 * M_PI) * (0.5 + 0.5 * std::cos(0.3 * M_PI / 33.0));
  EXPECT_NEAR(j["peak"].get<double>(), tap, 3e-4);
  EXPECT_EQ(j["periods_averaged"], 6);
  EXPECT_EQ(j["lost_frames"], 100);
  // The last period against the mean of the five before it: the noise times (1 + 1/5).
  EXPECT_NEAR(j["prediction_error_db"].get<double>(), -40.0 + 10.0 * std::log10(1.2), 0.5);
  EXPECT_EQ(j["settled"], true);
  EXPECT_EQ(j["seed"], 1);
}

// A band-limited pulse at `centre` in a cyclic model of 64 taps; its neighbours wrap round.
TEST(ModelReading, APeakNextToEitherEndReadsAcrossTheWrap) {
  for (double centre : {1.4, 0.2, 62.7, 63.6}) {
    SCOPED_TRACE(centre);
    std::vector<float> w(64, 0.0f);
    for (int64_t k = -24; k <= 24; ++k) {
      const double tk = std::floor(centre) + static_cast<double>(k);
      const double t = tk - centre;
      const double v = (t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t)) * (0.5 + 0.5 * std::cos(M_PI * t / 25.0));
      w[static_cast<size_t>(((static_cast<int64_t>(tk) % 64) + 64) % 64)] += static_cast<float>(v);
    }
    const ModelReading r = read_model(w);
    const double nearest = std::fmod(std::round(centre), 64.0);
    EXPECT_EQ(r.latency, static_cast<int64_t>(nearest));
    // The fine figure lies within a sample of the peak tap, on the cyclic axis.
    double fine = centre;
    if (nearest == 0.0 && centre > 32.0) fine = centre - 64.0;
    EXPECT_NEAR(r.latency_fine, fine, 0.03);
  }
}

TEST(InputLevel, PeakRmsAndClipping) {
  std::vector<float> ramp(100);  // 0.5 i / 100, i = 1..100: mean square 0.25 (101)(201) / 6 / 100^2
  for (size_t i = 0; i < 100; ++i) ramp[i] = 0.5f * static_cast<float>(i + 1) / 100.0f;
  const struct {
    const char* name;
    std::vector<float> d;
    double peak_dbfs, rms_dbfs;
    int64_t at_full, over;
  } cases[] = {
      {"a ramp to 0.5", ramp, 20.0 * std::log10(0.5), 10.0 * std::log10(0.25 * 101 * 201 / 6.0 / 1e4), 0, 0},
      {"at and over full scale", {0.5f, 1.0f, -1.0f, 1.2f, -0.9991f, 0.998f}, 20.0 * std::log10(1.2),
       10.0 * std::log10((0.25 + 1 + 1 + 1.44 + 0.9991 * 0.9991 + 0.998 * 0.998) / 6.0), 4, 1},
      {"int16's top codes", {32767.0f / 32768.0f, -1.0f}, 0.0,
       10.0 * std::log10((std::pow(32767.0 / 32768.0, 2) + 1.0) / 2.0), 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputLevel level(1000);
    level.add(c.d.data(), static_cast<int64_t>(c.d.size()));
    const LevelFigures f = level.total();
    EXPECT_NEAR(f.peak_dbfs, c.peak_dbfs, 1e-4);
    EXPECT_NEAR(f.rms_dbfs, c.rms_dbfs, 1e-4);
    EXPECT_EQ(f.at_full_scale, c.at_full);
    EXPECT_EQ(f.over_full_scale, c.over);
    EXPECT_EQ(f.clipped(), c.at_full + c.over > 0);
    // The recent stretch starts again after each reading.
    EXPECT_EQ(level.recent().at_full_scale, c.at_full);
    EXPECT_FALSE(std::isfinite(level.recent().peak_dbfs));
  }
}

// Flat tops: the excitation through a linear loop repeats its largest sample once a period; a
// stage that flattens it at -6 dB below the peak leaves many; a tanh knee leaves them round.
TEST(InputLevel, FlatTopsBelowFullScale) {
  IdentificationSettings s;
  s.rate = 8000;
  s.taps = 8000;
  PeriodicIdentification id(s);
  const double top = static_cast<double>(id.excitation_peak());
  const struct {
    const char* name;
    double (*stage)(double v, double top);
    bool flat;
  } cases[] = {
      {"linear", [](double v, double) { return v; }, false},
      {"flattened 6 dB under the peak", [](double v, double t) { return std::clamp(v, -t / 2, t / 2); }, true},
      {"a tanh knee", [](double v, double t) { return t / 2 * std::tanh(v / (t / 2)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputLevel level(s.taps);
    std::vector<float> d(8000);
    for (int p = 0; p < 6; ++p) {
      for (int64_t n = 0; n < 8000; ++n) d[static_cast<size_t>(n)] = static_cast<float>(c.stage(id.played(p * 8000 + n), top));
      level.add(d.data(), 8000);
    }
    EXPECT_EQ(level.total().flat_tops, c.flat);
    EXPECT_EQ(level.total().at_full_scale, 0);
  }
}

TEST(Options, CommandLineTable) {
  const struct {
    std::vector<const char*> argv;
    const char* error;  // a part of the message; "" for none
  } cases[] = {
      {{"--input", "--seconds", "3"}, "--input needs a value, not the option '--seconds'"},
      {{"--output-device", "--json"}, "--output-device needs a value, not the option '--json'"},
      {{"--input=--odd-name"}, ""},
      {{"--level", "-26"}, ""},
      {{"--seed", "0"}, "--seed must be a whole number from 1 to 4294967295"},
      {{"--seed", "4294967296"}, "--seed must be"},
      {{"--seed", "42"}, ""},
      {{"--latency", "0"}, ""},
      {{"--signal", "chirp"}, "--signal must be noise or sweep, not 'chirp'"},
      {{"--signal", "sweep", "--seconds", "10"}, "--seconds is for the noise: a sweep run lasts its sweeps"},
      {{"--signal", "sweep", "--sweeps", "0"}, "--sweeps must be a whole number from 1 to 1000"},
      {{"--signal", "sweep", "--sweep-start", "-5"}, "--sweep-start must be a positive number"},
      {{"--signal", "sweep", "--sweeps", "3", "--sweep-end", "20000"}, ""},
      {{"--signal", "sweep", "--window"}, "--window shows the noise's measurement, not a sweep's"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"lmsview_measure"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    SCOPED_TRACE(c.argv.front());
    const Parsed p = parse_options(static_cast<int>(argv.size()), argv.data());
    if (*c.error == '\0') {
      EXPECT_EQ(p.error, "");
    } else {
      EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
    }
  }
  const char* seed[] = {"lmsview_measure", "--seed", "42", "--input=--odd-name"};
  const Parsed p = parse_options(4, seed);
  EXPECT_EQ(p.options.seed, 42u);
  EXPECT_EQ(p.options.input_device, "--odd-name");
  EXPECT_EQ(p.options.latency, 0.1);  // the default buffer latency
  // A sweep's response is 0.5 s unless --length says otherwise; the noise's model stays 1 s.
  const char* sweep[] = {"lmsview_measure", "--signal", "sweep"};
  EXPECT_EQ(parse_options(3, sweep).options.length, 0.5);
  EXPECT_EQ(parse_options(3, sweep).options.signal, Signal::kSweep);
  const char* sweep_length[] = {"lmsview_measure", "--length", "0.25", "--signal=sweep"};
  EXPECT_EQ(parse_options(4, sweep_length).options.length, 0.25);
  EXPECT_EQ(parse_options(1, sweep).options.length, 1.0);
  EXPECT_EQ(parse_options(1, sweep).options.signal, Signal::kNoise);
}

// The result file holds 4000 taps at 8000 Hz and nothing else: any other length or rate is
// refused before the stream starts.
TEST(Options, TextOutputOnlyAtItsLengthAndRate) {
  const struct {
    int64_t rate;
    double length;
    OutputFormat format;
    int64_t taps;        // expected, when accepted
    const char* error;   // a part of the message; "" for none
  } cases[] = {
      {8000, 0.5, OutputFormat::kText, lmsview::N, ""},
      {8000, 0.3, OutputFormat::kText, 0, "a .txt result is the 8000 Hz, 4000-tap result file"},
      {8000, 1.0, OutputFormat::kText, 0, "a .txt result is"},
      {48000, 0.5, OutputFormat::kText, 0, "this measurement is 48000 Hz, 24000 taps"},
      {48000, 0.5, OutputFormat::kWav, 24000, ""},
      {44100, 1e-5, OutputFormat::kWav, 0, "is not a whole number of samples"},
      {8000, 0.001, OutputFormat::kWav, 0, "the model takes 16 to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.length << " s");
    Options o;
    o.length = c.length;
    o.format = c.format;
    int64_t taps = 0;
    const std::string err = check_for_rate(o, c.rate, taps);
    if (*c.error == '\0') {
      EXPECT_EQ(err, "");
      EXPECT_EQ(taps, c.taps);
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

// A stall as the watchdog reports it (a second after the callbacks stopped): said once with the
// audio time, and a scripted run gives up after 5 s without audio, or 5 periods when longer;
// a run until Ctrl-C waits; a resumption is said.
TEST(StallWatch, SaysGivesUpAfterTheLongerOfFiveSecondsAndFivePeriodsAndResumes) {
  using Clock = StallWatch::Clock;
  const struct {
    double period_s;
    bool scripted;
    double gives_up_at;  // s after the stop; < 0: never
  } cases[] = {{1.0, true, 5.0}, {0.5, true, 5.0}, {2.0, true, 10.0}, {1.0, false, -1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.period_s << " s periods, scripted " << c.scripted);
    StallWatch watch(48000, c.period_s, c.scripted);
    const Clock::time_point t0 = Clock::now();
    AudioWatchdog dog;
    int64_t frames = 0;
    // Callbacks of 480 frames every 10 ms for 3.1 s, then none until 20 s, then again.
    double given_up = -1.0;
    int lines_stopped = 0, lines_resumed = 0;
    for (int tick = 0; tick <= 2500; ++tick) {
      const double t = tick * 0.01;
      if (t < 3.1 - 1e-9 || t >= 20.0) frames += 480;
      dog.update(frames, t0 + std::chrono::microseconds(tick * 10000));
      const StallWatch::Said said = watch.update(dog.flow(), t0 + std::chrono::microseconds(tick * 10000));
      if (said.line.find("no audio since 3.1 s") != std::string::npos) ++lines_stopped;
      if (said.line.find("audio resumed after") != std::string::npos) ++lines_resumed;
      if (said.give_up && given_up < 0.0) given_up = t - 3.1;
    }
    EXPECT_EQ(lines_stopped, 1);
    if (c.gives_up_at < 0.0) {
      EXPECT_LT(given_up, 0.0);
      EXPECT_EQ(lines_resumed, 1);
    } else {
      EXPECT_NEAR(given_up, c.gives_up_at, 0.05);
    }
  }
}

// The servers' answers, as their tools print them, and whether a stream is resampled.
TEST(ServerRate, AnswersParsedAndTheResamplerFound) {
  const std::string pw_shipped =
      "Found \"settings\" metadata 31\n"
      "update: id:0 key:'log.level' value:'2' type:''\n"
      "update: id:0 key:'clock.rate' value:'48000' type:''\n"
      "update: id:0 key:'clock.allowed-rates' value:'[ 48000 ]' type:''\n"
      "update: id:0 key:'clock.force-rate' value:'0' type:''\n";
  const std::string pw_8000 =
      "update: id:0 key:'clock.rate' value:'48000' type:''\n"
      "update: id:0 key:'clock.allowed-rates' value:'[ 48000, 8000 ]' type:''\n";
  const std::string pw_forced =
      "update: id:0 key:'clock.rate' value:'48000' type:''\n"
      "update: id:0 key:'clock.allowed-rates' value:'[ 48000 44100 ]' type:''\n"
      "update: id:0 key:'clock.force-rate' value:'96000' type:''\n";
  const std::string pactl =
      "Server Name: pulseaudio\nDefault Sample Format: s16le 2ch 44100Hz\nDefault Channel Map: front-left,front-right\n";
  const struct {
    ServerRate server;
    int64_t stream;
    const char* said;  // "" for nothing
  } cases[] = {
      {parse_pipewire_settings(pw_shipped), 44100, "PipeWire runs at 48000 Hz and this stream at 44100 Hz"},
      {parse_pipewire_settings(pw_shipped), 48000, ""},
      {parse_pipewire_settings(pw_8000), 8000, ""},
      {parse_pipewire_settings(pw_8000), 44100, "PipeWire runs at 48000 Hz"},
      {parse_pipewire_settings(pw_forced), 44100, "PipeWire runs at 96000 Hz"},
      {parse_pactl_info(pactl), 48000, "PulseAudio runs at 44100 Hz and this stream at 48000 Hz"},
      {parse_pactl_info(pactl), 44100, ""},
      {parse_pipewire_settings("can't connect: Host is down\n"), 44100, ""},
      {parse_pactl_info("Connection failure: Connection refused\n"), 44100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.server.server << " " << c.server.rate << ", stream " << c.stream);
    const std::string line = resampler_line(c.server, c.stream);
    if (*c.said == '\0') {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_EQ(line.rfind(c.said, 0), 0u) << line;
    }
  }
}

}  // namespace
}  // namespace lmsview::measure
