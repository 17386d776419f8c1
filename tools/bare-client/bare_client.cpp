// The cheapest possible client of the measurement programs' audio stream, as a yardstick for
// tools/measure: the same full-duplex PortAudio stream on the default devices (mono int16,
// 8000 Hz, one frame per callback), with a callback that only copies the microphone sample to
// the loudspeaker. What it costs is what PortAudio and the device cost any program; what a
// measurement program costs beyond it is the program's own.
//
//   lmsview_bare_client        runs until SIGINT or SIGTERM; prints "running" once started
// Exit status 0 after a clean stop, 1 when the stream could not be opened or started.
#include <portaudio.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>

namespace {

int copy_through(const void* input, void* output, unsigned long frames,
                 const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void*) {
  const auto* in = static_cast<const int16_t*>(input);
  auto* out = static_cast<int16_t*>(output);
  for (unsigned long i = 0; i < frames; ++i) out[i] = in[i];
  return paContinue;
}

int fail(const char* what, PaError err) {
  std::fprintf(stderr, "lmsview_bare_client: %s: %s\n", what, Pa_GetErrorText(err));
  Pa_Terminate();
  return 1;
}

}  // namespace

int main() {
  // Blocked before PortAudio starts its threads, so that they inherit the mask and the stop
  // signals reach only the sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  PaError err = Pa_Initialize();
  if (err != paNoError) {
    std::fprintf(stderr, "lmsview_bare_client: cannot initialise audio: %s\n",
                 Pa_GetErrorText(err));
    return 1;
  }
  PaStream* stream = nullptr;
  err = Pa_OpenDefaultStream(&stream, 1, 1, paInt16, 8000.0, 1, copy_through, nullptr);
  if (err != paNoError) return fail("cannot open the audio stream", err);
  err = Pa_StartStream(stream);
  if (err != paNoError) return fail("cannot start the audio stream", err);
  std::printf("running\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);

  Pa_StopStream(stream);
  Pa_CloseStream(stream);
  Pa_Terminate();
  return 0;
}
