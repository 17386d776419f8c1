// Opens the default audio stream as the measurement programs do (PortAudio, 1 in, 1 out,
// int16 at their rate, one frame per callback; or another rate and float samples), plays a
// deterministic pseudo-noise, records what comes back and checks it against what the room
// should have made of it, computed here in plain direct form in double precision.
//
//   room_probe [options]
//     --rate HZ           the stream's rate (default: the programs' rate)
//     --format F          s16 (default) or float; float samples are the int16 values / 32768
//     --frames N          callbacks to run and record (default 16000)
//     --until-file F      run until file F exists instead (N is then the recording capacity)
//     --timeout S         give up waiting after S seconds (default 30)
//     --amplitude A       excitation uniform in [-A, A-1] (default 4096)
//     --ir FILE           impulse response the room applies (default: one tap 1.0)
//     --gain G, --dc V    the room's gain and offset (default 1 and 0)
//     --ir2 FILE --change-at K   the room's response from device frame K on
//     --slip J --slip-at K       the loop delay is J frames longer from device frame K on
//     --soft-clip DB      the room's analog stage: C tanh(v / C) after the gain, C at DB dBFS
//     --float-clip        a float microphone clips at full scale (else it does not)
//     --loop-delay L      check every recorded input sample against the room's output for
//                         loop delay L: the same sample for sample, or with
//     --noise-db DB       the difference must be noise of DB dBFS RMS (within 0.25 dB)
//     --periodic P DB     ... or a signal of period P frames, DB dBFS RMS over whole periods
//                         (within 0.01 dB): the room's second player (needs an integral room
//                         output with int16 samples, e.g. the wire: the rounding is then exact)
//     --tolerance EPS     the room's sums may differ from the plain ones by EPS (int16 units):
//                         an int16 sample must be the rounding of a value within EPS of the
//                         plain sum, a float one the float of such a value (default 0: equal)
//     --relative-tolerance R   the same with EPS = R x 32768 x |gain| x sum |h| (the larger
//                         of the two responses): the partitioned convolution's stated bound
//     --expect-flagged    check: PortAudio flagged a callback (an xrun it recovered from) and
//                         the stream ran on to --frames
//     --expect-callbacks K  check: exactly K callbacks ran (a device that halts after K frames)
//     --expect-rate R     check: callbacks per second (after the first 0.25 s) within 1 % of R
//     --rate-slack F      ... or up to the fraction F below R (default 0.01): a paced device
//                         never runs ahead of R, but a starved client falls behind it
//     --max-stop-ms MS    check: Pa_StopStream returns within MS milliseconds
//     --expect-finished   check: the stream ends by itself (a device that fails): the
//                         stream-finished callback runs and Pa_IsStreamActive turns 0 before
//                         the probe stops the stream
//     --expect-stuck      check: the stream stays active without callbacks (PortAudio's audio
//                         thread retrying a device that cannot recover). Neither Pa_StopStream
//                         nor Pa_AbortStream returns then: the probe leaves without stopping
//     --save PREFIX       write PREFIX.out.raw / PREFIX.in.raw (int16, what was played/heard)
//     --expect-open-failure   check: opening the stream fails
// Prints what it measured; exit status 0 when every requested check holds.
#include <portaudio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model.h"

namespace {

struct Options {
  long frames = 16000;
  std::string until_file;
  double timeout_s = 30.0;
  int amplitude = 4096;
  std::string ir;
  double gain = 1.0;
  double dc = 0.0;
  std::string ir2;
  long change_at = 0;
  long slip = 0;
  long slip_at = 0;
  std::optional<double> soft_clip_db;
  bool float_clip = false;
  std::optional<long> loop_delay;
  long periodic = 0;
  double periodic_db = 0.0;
  std::optional<double> noise_db;
  std::optional<long> expect_callbacks;
  std::optional<double> expect_rate;
  double rate_slack = 0.01;
  std::optional<double> max_stop_ms;
  std::string save;
  double rate = static_cast<double>(lmsview::kSampleRate);
  bool float_samples = false;
  double tolerance = 0.0;
  double relative_tolerance = 0.0;
  bool expect_flagged = false;
  bool expect_open_failure = false;
  bool expect_finished = false;
  bool expect_stuck = false;
};

// Audio-thread data: fixed-size arrays filled before the stream starts.
std::vector<std::int16_t> g_out;  // what callback j plays
std::vector<std::int16_t> g_in;   // what callback j hears
std::vector<float> g_out_float;   // the same as float samples (float streams)
std::vector<float> g_in_float;
std::atomic<long> g_count{0};
std::atomic<bool> g_finished{false};
std::atomic<long> g_flagged{0};        // callbacks PortAudio flagged
std::atomic<long> g_first_flagged{-1};  // the first of them

void on_finished(void*) { g_finished.store(true, std::memory_order_release); }

void note_flags(PaStreamCallbackFlags flags) {
  if (flags == 0) return;
  if (g_flagged.fetch_add(1, std::memory_order_relaxed) == 0)
    g_first_flagged.store(g_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

int callback_float(const void* input, void* output, unsigned long frames,
                   const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void*) {
  note_flags(flags);
  const auto* in = static_cast<const float*>(input);
  auto* out = static_cast<float*>(output);
  for (unsigned long i = 0; i < frames; ++i) {
    const long j = g_count.load(std::memory_order_relaxed);
    const bool kept = j < static_cast<long>(g_out_float.size());
    out[i] = kept ? g_out_float[static_cast<std::size_t>(j)] : 0.0f;
    if (kept) g_in_float[static_cast<std::size_t>(j)] = in[i];
    g_count.store(j + 1, std::memory_order_release);
  }
  return paContinue;
}

int callback(const void* input, void* output, unsigned long frames,
             const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void*) {
  note_flags(flags);
  const auto* in = static_cast<const std::int16_t*>(input);
  auto* out = static_cast<std::int16_t*>(output);
  for (unsigned long i = 0; i < frames; ++i) {
    const long j = g_count.load(std::memory_order_relaxed);
    const bool kept = j < static_cast<long>(g_out.size());
    out[i] = kept ? g_out[static_cast<std::size_t>(j)] : 0;
    if (kept) g_in[static_cast<std::size_t>(j)] = in[i];
    g_count.store(j + 1, std::memory_order_release);
  }
  return paContinue;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "room_probe: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--frames") o.frames = std::stol(value());
    else if (a == "--until-file") o.until_file = value();
    else if (a == "--timeout") o.timeout_s = std::stod(value());
    else if (a == "--amplitude") o.amplitude = std::stoi(value());
    else if (a == "--ir") o.ir = value();
    else if (a == "--gain") o.gain = std::stod(value());
    else if (a == "--dc") o.dc = std::stod(value());
    else if (a == "--ir2") o.ir2 = value();
    else if (a == "--change-at") o.change_at = std::stol(value());
    else if (a == "--slip") o.slip = std::stol(value());
    else if (a == "--slip-at") o.slip_at = std::stol(value());
    else if (a == "--loop-delay") o.loop_delay = std::stol(value());
    else if (a == "--soft-clip") o.soft_clip_db = std::stod(value());
    else if (a == "--float-clip") o.float_clip = true;
    else if (a == "--periodic") {
      o.periodic = std::stol(value());
      o.periodic_db = std::stod(value());
      if (o.periodic < 1) usage("--periodic needs a period of at least one frame");
    }
    else if (a == "--noise-db") o.noise_db = std::stod(value());
    else if (a == "--expect-callbacks") o.expect_callbacks = std::stol(value());
    else if (a == "--expect-rate") o.expect_rate = std::stod(value());
    else if (a == "--rate-slack") o.rate_slack = std::stod(value());
    else if (a == "--max-stop-ms") o.max_stop_ms = std::stod(value());
    else if (a == "--save") o.save = value();
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--tolerance") o.tolerance = std::stod(value());
    else if (a == "--relative-tolerance") o.relative_tolerance = std::stod(value());
    else if (a == "--expect-flagged") o.expect_flagged = true;
    else if (a == "--format") {
      const std::string f = value();
      if (f != "s16" && f != "float") usage("--format is s16 or float");
      o.float_samples = f == "float";
    }
    else if (a == "--expect-open-failure") o.expect_open_failure = true;
    else if (a == "--expect-finished") o.expect_finished = true;
    else if (a == "--expect-stuck") o.expect_stuck = true;
    else usage(("unknown option " + a).c_str());
  }
  if (o.frames <= 0 || o.amplitude < 1 || o.amplitude > 32768) usage("bad --frames/--amplitude");
  return o;
}

// The impulse response file format the room reads: one coefficient per line, '#' comments.
std::vector<double> read_ir(const std::string& path) {
  if (path.empty()) return {1.0};
  std::ifstream in(path);
  if (!in) usage(("cannot read " + path).c_str());
  std::vector<double> h;
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos && line[first] == '#') continue;
    h.push_back(std::stod(line));
  }
  return h;
}

// The room's rounding: to nearest, halves away from zero, then clipped to int16.
double round_clip(double v) {
  const double r = std::copysign(std::floor(std::fabs(v) + 0.5), v);
  return std::fmin(32767.0, std::fmax(-32768.0, r));
}

// The float converter: v / 32768, clipped to full scale if the room is set so.
bool g_float_clip = false;
float float_of(double v) {
  const double s = v / 32768.0;
  return static_cast<float>(g_float_clip ? std::fmin(1.0, std::fmax(-1.0, s)) : s);
}

// Whether what was heard is the converter's output for a value within `tol` of v (both
// converters are monotonic: the ends of the interval bound it).
bool heard_fits(const Options& o, long j, double v) {
  const auto k = static_cast<std::size_t>(j);
  if (o.float_samples) {
    const float heard = g_in_float[k];
    return heard >= float_of(v - o.tolerance) && heard <= float_of(v + o.tolerance);
  }
  const double heard = g_in[k];
  return heard >= round_clip(v - o.tolerance) && heard <= round_clip(v + o.tolerance);
}

// What was heard in int16 units.
double heard_value(const Options& o, long j) {
  const auto k = static_cast<std::size_t>(j);
  return o.float_samples ? 32768.0 * g_in_float[k] : g_in[k];
}

struct RoomModel {
  std::vector<double> h, h2;  // h2 from device frame change_at on (0: never)
  long change_at = 0;
  long slip = 0, slip_at = 0;  // the loop delay is `slip` longer from slip_at on (0: never)
  double gain = 1.0, dc = 0.0;
  double ceiling = 0.0;  // of the analog stage (int16 units); 0: none
};

// What the microphone gets for callback j before rounding: the loudspeaker signal is callback
// j's output L frames later (before the first callback the loudspeaker is silent). Callback j
// hears device frame j.
double room_output(const RoomModel& room, long loop_delay, long j) {
  const std::vector<double>& h = room.change_at > 0 && j >= room.change_at ? room.h2 : room.h;
  if (room.slip_at > 0 && j >= room.slip_at) loop_delay += room.slip;
  double acc = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    const long src = j - loop_delay - static_cast<long>(k);
    if (src < 0) break;
    acc += h[k] * g_out[static_cast<std::size_t>(src)];
  }
  acc *= room.gain;
  if (room.ceiling > 0.0) acc = room.ceiling * std::tanh(acc / room.ceiling);
  return acc + room.dc;
}

template <class T>
bool save_raw(const std::string& path, const std::vector<T>& v, long n) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(v.data(), sizeof v[0], static_cast<std::size_t>(n), f) ==
                  static_cast<std::size_t>(n);
  return std::fclose(f) == 0 && ok;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  RoomModel h;
  h.h = read_ir(o.ir);
  if (!o.ir2.empty()) h.h2 = read_ir(o.ir2);
  h.change_at = o.change_at;
  h.slip = o.slip;
  h.slip_at = o.slip_at;
  h.gain = o.gain;
  h.dc = o.dc;
  if (o.soft_clip_db) h.ceiling = std::pow(10.0, *o.soft_clip_db / 20.0) * 32768.0;
  g_float_clip = o.float_clip;
  if (o.relative_tolerance > 0.0) {
    double sum = 0.0;
    for (const std::vector<double>* r : {&h.h, &h.h2}) {
      double s = 0.0;
      for (double v : *r) s += std::fabs(v);
      sum = std::fmax(sum, s);
    }
    o.tolerance = std::fmax(o.tolerance, o.relative_tolerance * 32768.0 * std::fabs(h.gain) * sum);
  }

  g_out.resize(static_cast<std::size_t>(o.frames));
  g_in.assign(static_cast<std::size_t>(o.frames), 0);
  std::uint32_t x = 2463534242u;  // xorshift32
  for (auto& s : g_out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s = static_cast<std::int16_t>(static_cast<long>(x % (2u * o.amplitude)) - o.amplitude);
  }
  if (o.float_samples) {
    for (const std::int16_t s : g_out) g_out_float.push_back(static_cast<float>(s) / 32768.0f);
    g_in_float.assign(g_out.size(), 0.0f);
  }

  PaError err = Pa_Initialize();
  if (err != paNoError) {
    std::printf("Pa_Initialize failed: %s\n", Pa_GetErrorText(err));
    return o.expect_open_failure ? 0 : 1;
  }
  PaStream* stream = nullptr;
  err = Pa_OpenDefaultStream(&stream, 1, 1, o.float_samples ? paFloat32 : paInt16, o.rate, 1,
                             o.float_samples ? callback_float : callback, nullptr);
  if (o.expect_open_failure) {
    Pa_Terminate();
    if (err == paNoError) {
      std::printf("FAIL: the stream opened\n");
      return 1;
    }
    std::printf("open failed as expected: %s\n", Pa_GetErrorText(err));
    return 0;
  }
  if (err != paNoError) {
    std::printf("FAIL: Pa_OpenDefaultStream: %s\n", Pa_GetErrorText(err));
    Pa_Terminate();
    return 1;
  }

  using Clock = std::chrono::steady_clock;
  bool ok = true;
  Pa_SetStreamFinishedCallback(stream, on_finished);
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    std::printf("FAIL: Pa_StartStream: %s\n", Pa_GetErrorText(err));
    ok = false;
  }
  const auto t0 = Clock::now();
  const auto deadline = t0 + std::chrono::duration<double>(o.timeout_s);
  std::optional<std::pair<Clock::time_point, long>> rate_start;
  bool timed_out = false;
  while (ok) {
    const auto now = Clock::now();
    const long count = g_count.load(std::memory_order_acquire);
    if (!rate_start && now - t0 >= std::chrono::milliseconds(250)) rate_start = {{now, count}};
    if (o.until_file.empty() ? count >= o.frames : exists(o.until_file)) break;
    if (now > deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A stream that ends by itself does so shortly after its last callback.
  PaError active = Pa_IsStreamActive(stream);
  while (o.expect_finished && ok && active == 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    active = Pa_IsStreamActive(stream);
  }
  // A stream stuck in its audio thread stays active and makes no callbacks.
  long stuck_callbacks = 0;
  if (o.expect_stuck && ok) {
    const long before = g_count.load(std::memory_order_acquire);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    active = Pa_IsStreamActive(stream);
    stuck_callbacks = g_count.load(std::memory_order_acquire) - before;
  }
  const bool finished_before_stop = g_finished.load(std::memory_order_acquire);
  if (o.expect_stuck) {
    const bool stuck = ok && active == 1 && stuck_callbacks == 0 && !finished_before_stop;
    std::printf("stream active %d, %ld callbacks in the last second, finished callback %s\n%s\n",
                active, stuck_callbacks, finished_before_stop ? "ran" : "did not run",
                stuck ? "PASS" : "FAIL: the stream is not stuck");
    std::fflush(stdout);
    std::_Exit(stuck ? 0 : 1);  // stopping would wait for the audio thread for ever
  }
  const auto t_end = Clock::now();
  const long count_end = g_count.load(std::memory_order_acquire);
  Pa_StopStream(stream);
  const auto t_stopped = Clock::now();
  Pa_CloseStream(stream);
  Pa_Terminate();

  const long callbacks = g_count.load(std::memory_order_acquire);
  const long n = std::min(callbacks, o.frames);
  const double stop_ms = std::chrono::duration<double, std::milli>(t_stopped - t_end).count();
  std::printf("callbacks %ld\nstop %.1f ms\n", callbacks, stop_ms);
  if (timed_out) {
    std::printf("FAIL: timed out after %.1f s with %ld callbacks\n", o.timeout_s, count_end);
    ok = false;
  }
  if (rate_start && count_end > rate_start->second) {
    const double secs = std::chrono::duration<double>(t_end - rate_start->first).count();
    const double rate = static_cast<double>(count_end - rate_start->second) / secs;
    std::printf("rate %.1f callbacks/s\n", rate);
    if (o.expect_rate && (rate > 1.01 * *o.expect_rate ||
                          rate < (1.0 - o.rate_slack) * *o.expect_rate)) {
      std::printf("FAIL: rate %.1f is not within +1 %%/-%g %% of %.1f\n", rate,
                  100.0 * o.rate_slack, *o.expect_rate);
      ok = false;
    }
  } else if (o.expect_rate) {
    std::printf("FAIL: ran too briefly to measure the rate\n");
    ok = false;
  }
  if (o.max_stop_ms && stop_ms > *o.max_stop_ms) {
    std::printf("FAIL: Pa_StopStream took %.1f ms\n", stop_ms);
    ok = false;
  }


  if (o.loop_delay && o.periodic > 0) {
    // The residual repeats with the period, sample for sample, and has the stated RMS.
    const long periods = n / o.periodic;
    const double tol = o.float_samples ? 1e-2 : 0.0;
    long repeats_not = 0, first_bad = -1;
    double sum2 = 0.0;
    for (long j = 0; j < periods * o.periodic; ++j) {
      const double r = heard_value(o, j) - room_output(h, *o.loop_delay, j);
      sum2 += r * r;
      if (j >= o.periodic &&
          std::fabs(r - (heard_value(o, j - o.periodic) -
                         room_output(h, *o.loop_delay, j - o.periodic))) > tol) {
        if (first_bad < 0) first_bad = j;
        ++repeats_not;
      }
    }
    const double db =
        10.0 * std::log10(sum2 / static_cast<double>(periods * o.periodic) / (32768.0 * 32768.0));
    std::printf("periodic residual: %.4f dBFS RMS over %ld periods of %ld, %ld samples not "
                "repeated (first %ld)\n", db, periods, o.periodic, repeats_not, first_bad);
    if (periods < 2 || repeats_not > 0 || std::fabs(db - o.periodic_db) > 0.01) {
      std::printf("FAIL: the residual is not periodic with %ld frames at %.2f dBFS RMS\n",
                  o.periodic, o.periodic_db);
      ok = false;
    }
  }

  if (o.loop_delay && !o.noise_db && o.periodic == 0) {
    long mismatches = 0, first_bad = -1;
    for (long j = 0; j < n; ++j) {
      if (!heard_fits(o, j, room_output(h, *o.loop_delay, j))) {
        if (first_bad < 0) first_bad = j;
        ++mismatches;
      }
    }
    if (mismatches == 0) {
      std::printf("exact: %ld input samples equal the room's output at loop delay %ld "
                  "(tolerance %g)\n", n, *o.loop_delay, o.tolerance);
    } else {
      std::printf("FAIL: %ld of %ld input samples differ at loop delay %ld; first at %ld: "
                  "heard %.6f, expected %.6f (int16 units, before the converter)\n",
                  mismatches, n, *o.loop_delay, first_bad, heard_value(o, first_bad),
                  room_output(h, *o.loop_delay, first_bad));
      ok = false;
    }
  }

  if (o.loop_delay && o.noise_db && o.periodic == 0) {
    double sum = 0.0, sum2 = 0.0;
    for (long j = 0; j < n; ++j) {
      const double r = heard_value(o, j) - room_output(h, *o.loop_delay, j);
      sum += r;
      sum2 += r * r;
    }
    const double mean = sum / static_cast<double>(n);
    const double rms = std::sqrt(sum2 / static_cast<double>(n));
    const double db = 20.0 * std::log10(rms / 32768.0);
    std::printf("noise: rms %.2f dBFS, mean %.3f over %ld samples\n", db, mean, n);
    const double expected_rms = std::pow(10.0, *o.noise_db / 20.0) * 32768.0;
    if (std::fabs(db - *o.noise_db) > 0.25 || std::fabs(mean) > 0.05 * expected_rms) {
      std::printf("FAIL: noise is not %.2f dBFS with zero mean\n", *o.noise_db);
      ok = false;
    }
  }

  if (o.expect_finished) {
    std::printf("stream active %d, finished callback %s before stop\n", active,
                finished_before_stop ? "ran" : "did not run");
    if (active != 0 || !finished_before_stop) {
      std::printf("FAIL: the stream did not end by itself\n");
      ok = false;
    }
  }

  if (o.expect_flagged) {
    const long flagged = g_flagged.load();
    std::printf("%ld flagged callbacks, the first %ld\n", flagged, g_first_flagged.load());
    if (flagged == 0 || callbacks < o.frames) {
      std::printf("FAIL: no flagged callback, or the stream did not run on\n");
      ok = false;
    }
  }

  if (o.expect_callbacks && callbacks != *o.expect_callbacks) {
    std::printf("FAIL: %ld callbacks, expected exactly %ld\n", callbacks, *o.expect_callbacks);
    ok = false;
  }

  const bool saved = o.save.empty() ? true
                     : o.float_samples ? save_raw(o.save + ".out.raw", g_out_float, n) &&
                                          save_raw(o.save + ".in.raw", g_in_float, n)
                                    : save_raw(o.save + ".out.raw", g_out, n) &&
                                          save_raw(o.save + ".in.raw", g_in, n);
  if (!o.save.empty() && !saved) {
    std::printf("FAIL: cannot save under %s\n", o.save.c_str());
    ok = false;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
