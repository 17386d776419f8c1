// The cheapest possible client of the measurement programs' audio stream, as a yardstick for
// tools/measure and tools/measure-servers: the same full-duplex PortAudio stream on the default
// devices (mono int16, 8000 Hz, one frame per callback), with a callback that only copies the
// microphone sample to the loudspeaker. What it costs is what PortAudio and the device cost any
// program; what a measurement program costs beyond it is the program's own.
//
//   lmsview_bare_client [--clicks] [--latency SECONDS] [--realtime] [--rate HZ]
//
// --rate HZ opens instead the stream lmsview_measure opens: mono float samples at that rate,
// buffers of whatever size the host API prefers (the yardstick of its cost, with the same
// --latency); not with --clicks.
//
// Runs until SIGINT or SIGTERM; prints "running" once started, and at the end one line
//   callbacks N in T s = R/s, first after F ms, flagged K, latency in I ms out O ms
// (F from just before Pa_Initialize to the first callback; K callbacks that PortAudio gave
// status flags, under- or overflows; I and O the stream's latencies as PortAudio reports them).
// --latency asks for that suggested latency on both directions instead of the default low
// latency that Pa_OpenDefaultStream uses (as the measurement programs do). --realtime asks
// PortAudio's ALSA back end to run its audio thread with real-time scheduling (SCHED_FIFO; it
// falls back silently where that is not permitted); on JACK the client thread is JACK's. With --clicks the callback plays a
// click (half of full scale) every 8000 frames instead of copying, and finds each click again
// in what it records (the first sample above a quarter of full scale): a closed loop's delay
// in frames, click by click, printed at the end as
//   loop delays: D1 D2 ...
// (a loop must not be fed its own copy: that would ring for ever). A delay that changes from
// one click to the next is a path that changed during the run.
// Exit status 0 after a clean stop, 1 when the stream could not be opened or started.
#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kClickEvery = 8000;
constexpr int16_t kClick = 16384;
constexpr int16_t kHeard = 8192;
constexpr size_t kMaxDelays = 256;

// Written by the audio thread only; read by the main thread after the stream has stopped.
struct Counts {
  std::atomic<int64_t> callbacks{0};
  std::atomic<int64_t> flagged{0};
  Clock::time_point first{};
  // Click mode.
  int64_t frame = 0;
  int64_t last_click = -1;
  bool heard = true;
  std::array<int64_t, kMaxDelays> delays{};
  std::atomic<size_t> delay_count{0};
};

Counts counts;

void note_callback(PaStreamCallbackFlags flags) {
  if (flags != 0) counts.flagged.fetch_add(1, std::memory_order_relaxed);
  if (counts.callbacks.load(std::memory_order_relaxed) == 0) counts.first = Clock::now();
  counts.callbacks.fetch_add(1, std::memory_order_relaxed);
}

// Audio thread. Sample: int16_t for the programs' stream, float for lmsview_measure's.
template <class Sample>
int copy_through(const void* input, void* output, unsigned long frames,
                 const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void*) {
  note_callback(flags);
  const auto* in = static_cast<const Sample*>(input);
  auto* out = static_cast<Sample*>(output);
  for (unsigned long i = 0; i < frames; ++i) out[i] = in[i];
  return paContinue;
}

// Audio thread.
int clicks(const void* input, void* output, unsigned long frames,
           const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags, void*) {
  note_callback(flags);
  const auto* in = static_cast<const int16_t*>(input);
  auto* out = static_cast<int16_t*>(output);
  for (unsigned long i = 0; i < frames; ++i, ++counts.frame) {
    if (!counts.heard && (in[i] > kHeard || in[i] < -kHeard)) {
      counts.heard = true;
      const size_t n = counts.delay_count.load(std::memory_order_relaxed);
      if (n < kMaxDelays) {
        counts.delays[n] = counts.frame - counts.last_click;
        counts.delay_count.store(n + 1, std::memory_order_release);
      }
    }
    const bool click = counts.frame % kClickEvery == 0;
    if (click) {
      counts.last_click = counts.frame;
      counts.heard = false;
    }
    out[i] = click ? kClick : 0;
  }
  return paContinue;
}

int fail(const char* what, PaError err) {
  std::fprintf(stderr, "lmsview_bare_client: %s: %s\n", what, Pa_GetErrorText(err));
  Pa_Terminate();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool click_mode = false;
  double latency = -1.0;
  bool realtime = false;
  double rate = 0.0;  // 0: the measurement programs' stream
  bool usage = false;
  for (int i = 1; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--clicks") == 0) {
      click_mode = true;
    } else if (std::strcmp(argv[i], "--latency") == 0 && i + 1 < argc) {
      latency = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--realtime") == 0) {
      realtime = true;
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      rate = std::atof(argv[++i]);
      usage = rate <= 0.0;
    } else {
      usage = true;
    }
  }
  if (usage || (click_mode && rate > 0.0)) {
    std::fprintf(stderr, "usage: lmsview_bare_client [--clicks] [--latency SECONDS] [--realtime] [--rate HZ]\n");
    return 2;
  }
  // Blocked before PortAudio starts its threads, so that they inherit the mask and the stop
  // signals reach only the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const Clock::time_point launched = Clock::now();
  PaError err = Pa_Initialize();
  if (err != paNoError) {
    std::fprintf(stderr, "lmsview_bare_client: cannot initialise audio: %s\n",
                 Pa_GetErrorText(err));
    return 1;
  }
  PaStream* stream = nullptr;
  PaStreamCallback* callback = click_mode ? clicks : copy_through<int16_t>;
  if (rate > 0.0) {
    const PaDeviceIndex in_device = Pa_GetDefaultInputDevice();
    const PaDeviceIndex out_device = Pa_GetDefaultOutputDevice();
    if (in_device == paNoDevice || out_device == paNoDevice) {
      err = paDeviceUnavailable;
    } else {
      const PaStreamParameters in{in_device, 1, paFloat32,
                                  latency >= 0 ? latency : Pa_GetDeviceInfo(in_device)->defaultLowInputLatency,
                                  nullptr};
      const PaStreamParameters out{out_device, 1, paFloat32,
                                   latency >= 0 ? latency : Pa_GetDeviceInfo(out_device)->defaultLowOutputLatency,
                                   nullptr};
      err = Pa_OpenStream(&stream, &in, &out, rate, paFramesPerBufferUnspecified, paNoFlag,
                          copy_through<float>, nullptr);
    }
  } else if (latency < 0) {
    err = Pa_OpenDefaultStream(&stream, 1, 1, paInt16, 8000.0, 1, callback, nullptr);
  } else {
    const PaStreamParameters in{Pa_GetDefaultInputDevice(), 1, paInt16, latency, nullptr};
    const PaStreamParameters out{Pa_GetDefaultOutputDevice(), 1, paInt16, latency, nullptr};
    err = in.device == paNoDevice || out.device == paNoDevice
              ? paDeviceUnavailable
              : Pa_OpenStream(&stream, &in, &out, 8000.0, 1, paNoFlag, callback, nullptr);
  }
  if (err != paNoError) return fail("cannot open the audio stream", err);
  if (realtime && Pa_GetStreamHostApiType(stream) == paALSA) {
    PaAlsa_EnableRealtimeScheduling(stream, 1);
  }
  err = Pa_StartStream(stream);
  if (err != paNoError) return fail("cannot start the audio stream", err);
  const Clock::time_point started = Clock::now();
  std::printf("running\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  const Clock::time_point stopping = Clock::now();

  const PaStreamInfo* info = Pa_GetStreamInfo(stream);
  const double in_ms = info != nullptr ? 1000.0 * info->inputLatency : -1.0;
  const double out_ms = info != nullptr ? 1000.0 * info->outputLatency : -1.0;
  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  Pa_Terminate();

  const int64_t n = counts.callbacks.load(std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(stopping - started).count();
  const double first_ms =
      n > 0 ? std::chrono::duration<double, std::milli>(counts.first - launched).count() : -1.0;
  std::printf("callbacks %lld in %.2f s = %.0f/s, first after %.0f ms, flagged %lld, "
              "latency in %.1f ms out %.1f ms\n",
              static_cast<long long>(n), seconds, seconds > 0 ? n / seconds : 0.0, first_ms,
              static_cast<long long>(counts.flagged.load(std::memory_order_relaxed)), in_ms,
              out_ms);
  if (click_mode) {
    std::printf("loop delays:");
    const size_t delays = counts.delay_count.load(std::memory_order_acquire);
    for (size_t i = 0; i < delays; ++i) {
      std::printf(" %lld", static_cast<long long>(counts.delays[i]));
    }
    std::printf("\n");
  }
  return 0;
}
