// The measurement program's main thread, shared by every program variant. A variant supplies
// only where its identification step runs: its audio callback, and for the variants whose
// model lives in a routine library, the reset made before the stream starts.
#pragma once

#include <portaudio.h>

namespace lmsview {

struct Program {
  const char* name;            // used in messages
  PaStreamCallback* callback;  // one frame per call, on PortAudio's audio thread
  void (*reset_model)();       // called between opening and starting the stream; may be null
};

// Window, stream, display loop until ESC, Ctrl-C, SIGINT or SIGTERM, then "out.txt".
// Returns the process exit status.
int run(const Program& program);

// The program variant linked into this executable; each variant's file defines it.
extern const Program program_variant;

}  // namespace lmsview
