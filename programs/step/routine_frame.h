// One audio frame for the programs whose step lives in a per-sample routine library: the
// library draws the excitation and adapts the model, the program converts the samples,
// publishes the frame as every step does.
#pragma once

#include <portaudio.h>

#include <cstdint>

#include "frame_publishing.h"
#include "identification_step.h"

namespace lmsview {

// step(x, &o) runs one identification step on microphone sample x and returns the excitation
// in o; coefficients() gives the model's N coefficients after it. `status` is PortAudio's flags
// for the frame, counted in the frame log with the two samples. Called from the audio callback.
template <class Step, class Coefficients>
inline void routine_frame(const int16_t* input, int16_t* output, unsigned long status, Step step,
                          Coefficients coefficients) {
  const float x = input_to_float(*input);
  float o = 0.0f;
  step(x, &o);
  *output = float_to_output(o);
  publish_frame(coefficients(), *input, *output, status);
}

// The PortAudio callback of a program whose step lives in a routine library: one frame through
// routine_frame with the library's step and coefficients. Called from the audio callback
// thread, once per frame.
template <void (*Step)(float, float*), const float* (*Coefficients)()>
int routine_callback(const void* input, void* output, unsigned long, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags status, void*) {
  routine_frame(static_cast<const int16_t*>(input), static_cast<int16_t*>(output), status, Step,
                Coefficients);
  return paContinue;
}

}  // namespace lmsview
