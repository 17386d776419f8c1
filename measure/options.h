// lmsview_measure's command line: parsing and the checks that need no audio device, then the
// checks that need the rate (model length, output format). Every refusal is one message for
// the user and exit status 2, made before any audio starts.
#pragma once

#include <cstdint>
#include <string>

namespace lmsview::measure {

enum class OutputFormat { kNone, kWav, kText };
enum class Signal { kNoise, kSweep };

struct Options {
  int64_t rate = 0;            // Hz; 0: the output device's default rate
  double length = 1.0;         // seconds of model (and excitation period)
  double seconds = 0.0;        // seconds of audio to measure; 0: until SIGINT or SIGTERM
  double level_dbfs = -20.0;   // excitation RMS, dB relative to full scale
  double latency = 0.1;        // suggested buffer latency each way, s (as the four programs ask)
  uint64_t seed = 0;           // the excitation's seed; 0: a fresh one each run
  std::string output;          // result file; empty: none
  OutputFormat format = OutputFormat::kNone;
  std::string input_device;    // by name; empty: the default
  std::string output_device;
  bool json = false;
  bool quiet = false;
  bool window = false;         // the live window (live_window.h)
  bool help = false;
  bool version = false;
  bool list_devices = false;
  // The exponential sweep (sweep.h); --length is then the response's length, 0.5 s unless given.
  Signal signal = Signal::kNoise;
  bool length_given = false;
  double sweep_start_hz = 20.0;
  double sweep_end_hz = 0.0;   // 0: 0.45 rate
  double sweep_seconds = 0.0;  // 0: the window rule's
  int64_t sweeps = 1;
};

struct Parsed {
  Options options;
  std::string error;  // empty when the command line is good
};

Parsed parse_options(int argc, const char* const* argv);

// The model's length in samples at `rate`, or an error for a length that is not a whole number
// of samples within the limits, or an output the rate and length cannot give (the text format
// is the four 8000 Hz programs' result file: 8000 Hz and their tap count only).
std::string check_for_rate(const Options& o, int64_t rate, int64_t& taps);

// Whether `path` can be written: a temporary file is created beside it and removed again.
std::string check_writable(const std::string& path);

const char* usage_text();

}  // namespace lmsview::measure
