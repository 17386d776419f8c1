// Parsing lmsview_measure's command line: `--name value` or `--name=value`, numbers in full
// (strtod/strtoll must consume the whole text), finite and within each option's range.
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "identification.h"
#include "model.h"
#include "text_format.h"

namespace lmsview::measure {
namespace {

// Turns lmsview_measure's argument vector into one Options value or one error message, then checks
// what depends on the device rate and on the output path. parse_options walks argv once: it splits
// `--name=value` at the first '=', or else takes the next argument as the value. The first error
// stops the scan, and sweep mode's defaults and exclusions are applied after a clean scan.
// check_for_rate turns --length into a tap count once the rate is known, and check_writable probes
// the output path by creating and removing a file beside it.
bool to_double(const std::string& text, double& v) {
  // An empty text would parse as 0 with end already at the terminator, which would pass the
  // whole-text test below.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno only on a range error, so a value left over from an earlier call would
  // refuse a good number.
  errno = 0;
  v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed and the result finite: '1.5s' fails at 's', and 'inf' or
  // 'nan', which strtod reads, fail isfinite.
  return errno == 0 && *end == '\0' && std::isfinite(v);
}

bool to_int(const std::string& text, int64_t& v) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // Base 10 only, so '0x10' stops at 'x' and is refused, and '48000.0' stops at '.'; text beyond
  // long long's range sets errno to ERANGE.
  const long long r = std::strtoll(text.c_str(), &end, 10);
  v = r;
  return errno == 0 && *end == '\0';
}

}  // namespace

const char* usage_text() {
  return "usage: lmsview_measure [--rate HZ] [--length SECONDS] [--seconds SECONDS]\n"
         "                       [--level DBFS] [--output FILE] [--json] [--quiet]\n"
         "                       [--latency SECONDS] [--seed N] [--input NAME]\n"
         "                       [--output-device NAME] [--window]\n"
         "       lmsview_measure --signal sweep [--sweep-start HZ] [--sweep-end HZ]\n"
         "                       [--sweep-seconds SECONDS] [--sweeps N] [--length SECONDS]\n"
         "                       [--level DBFS] [--output FILE] [--json] ...\n"
         "       lmsview_measure --list-devices | --help | --version\n"
         "Measures the impulse response of the loop from the output device to the input device\n"
         "with periodic noise at the devices' own rate, until Ctrl-C, SIGTERM or --seconds.\n"
         "  --rate HZ           sample rate (default: 48000 where the devices take it, else\n"
         "                      the output device's default rate)\n"
         "  --length SECONDS    model length, also the excitation's period (default 1)\n"
         "  --seconds SECONDS   stop after this much audio (default: run until stopped)\n"
         "  --level DBFS        excitation RMS level (default -20); the noise's peaks lie about\n"
         "                      13 dB above it, and a level whose peaks would clip is refused\n"
         "  --output FILE       write the response: FILE.wav (32-bit float at the rate, sample 0\n"
         "                      = tap 0) or FILE.txt (the result file: 8000 Hz, 0.5 s only)\n"
         "  --latency SECONDS   buffer latency asked of each direction (default 0.1, which\n"
         "                      keeps PipeWire, PulseAudio and JACK loops still on a busy\n"
         "                      machine); 0 asks for the devices' lowest\n"
         "  --seed N            the excitation's seed, 1 to 4294967295 (default: a fresh one\n"
         "                      each run, printed in the JSON), for a run to repeat exactly\n"
         "  --json              print a summary as JSON on stdout at the end\n"
         "  --quiet             no status on stderr\n"
         "  --window            show the response, its spectrum, its noise and the input level\n"
         "                      in a window as they converge (q or Esc stops as Ctrl-C does);\n"
         "                      refused before any sound is played when there is no display\n"
         "  --input NAME        input device by name (exact, else a unique part of it)\n"
         "  --output-device NAME  output device by name\n"
         "  --list-devices      list the audio devices and exit\n"
         "  --signal noise|sweep  the excitation (default noise). sweep: an exponential sine\n"
         "                      sweep, deconvolved into the response and the responses of\n"
         "                      harmonics 2 to 5; --length is then the response's length\n"
         "                      (default 0.5), --level the sweep's RMS (peak 3 dB over it);\n"
         "                      with --output x.wav the distortion table goes to\n"
         "                      x.distortion.csv\n"
         "  --sweep-start HZ    the sweep's start (default 20)\n"
         "  --sweep-end HZ      its end (default 0.45 x the rate)\n"
         "  --sweep-seconds S   its length (default and least: --length x ln(end/start) /\n"
         "                      ln(5/4), so that harmonics 4 and 5 do not overlap), rounded\n"
         "                      up to a whole multiple of ln(end/start) / start\n"
         "  --sweeps N          sweeps played and averaged, each with its silence (default 1)\n"
         "Exit status: 0 measured, 1 the audio failed or nothing was measured, 2 bad usage.\n";
}

// Returns at the first error with p.error set, and options read before it stay in p.options. The
// only single-dash forms are -h, -q and -o, and '=' is split off only arguments that start with
// '--', so '-o=x.wav' is an unknown argument.
Parsed parse_options(int argc, const char* const* argv) {
  Parsed p;
  Options& o = p.options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // The first '=' is the split, so '--input=a=b' gives the value 'a=b'.
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // A value-less option given as '--json=1' is refused; its value is not silently ignored.
    auto flag = [&](bool& b) {
      if (has_value) {
        p.error = arg + " takes no value";
        return;
      }
      b = true;
    };
    // An inline '=' value wins; otherwise the next argv entry is taken by advancing i, so the loop
    // does not see it again as an option.
    auto need = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) {
        p.error = arg + " needs a value";
        return false;
      }
      // `--input --seconds 3` is a forgotten value, not a device named "--seconds" (a value
      // that starts so can still be given as --input=--name).
      if (std::strncmp(argv[i + 1], "--", 2) == 0) {
        p.error = arg + " needs a value, not the option '" + argv[i + 1] + "'";
        return false;
      }
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      flag(o.help);
    } else if (arg == "--version") {
      flag(o.version);
    } else if (arg == "--list-devices") {
      flag(o.list_devices);
    } else if (arg == "--json") {
      flag(o.json);
    } else if (arg == "--quiet" || arg == "-q") {
      flag(o.quiet);
    } else if (arg == "--window") {
      flag(o.window);
    } else if (arg == "--rate") {
      // need() has already set p.error, so the break leaves the loop with that message.
      if (!need()) break;
      if (!to_int(value, o.rate) || o.rate < 1000 || o.rate > 768000) {
        p.error = "--rate must be a whole number of Hz from 1000 to 768000, not '" + value + "'";
      }
    } else if (arg == "--length") {
      if (!need()) break;
      // Set even if the value is then refused; the sweep rules after the loop use it to keep a
      // given length instead of the 0.5 s default.
      o.length_given = true;
      if (!to_double(value, o.length) || o.length <= 0.0) {
        p.error = "--length must be a positive number of seconds, not '" + value + "'";
      }
    } else if (arg == "--seconds") {
      if (!need()) break;
      // The bound is strictly positive, so 0, the default that means "run until stopped", cannot
      // be asked for explicitly.
      if (!to_double(value, o.seconds) || o.seconds <= 0.0 || o.seconds > 1e7) {
        p.error = "--seconds must be a positive number of seconds, not '" + value + "'";
      }
    } else if (arg == "--level") {
      if (!need()) break;
      // Both ends are inclusive, so '0' and '-120' pass.
      if (!to_double(value, o.level_dbfs) || o.level_dbfs > 0.0 || o.level_dbfs < -120.0) {
        p.error = "--level must be a level in dBFS from -120 to 0, not '" + value + "'";
      }
    } else if (arg == "--latency") {
      if (!need()) break;
      if (!to_double(value, o.latency) || o.latency < 0.0 || o.latency > 2.0) {
        p.error = "--latency must be a number of seconds from 0 to 2, not '" + value + "'";
      }
    } else if (arg == "--seed") {
      if (!need()) break;
      int64_t seed = 0;
      // Parsed into int64_t so that every unsigned 32-bit value fits and a negative one is caught;
      // 0, which Options reads as "a fresh seed", is refused.
      if (!to_int(value, seed) || seed < 1 || seed > 4294967295LL) {
        p.error = "--seed must be a whole number from 1 to 4294967295, not '" + value + "'";
      }
      o.seed = static_cast<uint64_t>(seed);
    } else if (arg == "--output" || arg == "-o") {
      if (!need()) break;
      o.output = value;
      // The extension alone chooses the format: .wav gives WAV, .txt the text result file, and any
      // other name is an error.
      if (has_extension(value, ".wav")) {
        o.format = OutputFormat::kWav;
      } else if (has_extension(value, ".txt")) {
        o.format = OutputFormat::kText;
      } else {
        p.error = "--output must name a .wav or a .txt file, not '" + value + "'";
      }
    } else if (arg == "--signal") {
      if (!need()) break;
      if (value == "noise") {
        o.signal = Signal::kNoise;
      } else if (value == "sweep") {
        o.signal = Signal::kSweep;
      } else {
        p.error = "--signal must be noise or sweep, not '" + value + "'";
      }
    } else if (arg == "--sweep-start" || arg == "--sweep-end" || arg == "--sweep-seconds") {
      if (!need()) break;
      // A reference to the matching field lets the three sweep options share one parse and one
      // check.
      double& v = arg == "--sweep-start" ? o.sweep_start_hz : arg == "--sweep-end" ? o.sweep_end_hz : o.sweep_seconds;
      // Only positivity is checked, so 0, which for the end and the length means "derive it",
      // cannot be given explicitly.
      if (!to_double(value, v) || v <= 0.0) p.error = arg + " must be a positive number, not '" + value + "'";
    } else if (arg == "--sweeps") {
      if (!need()) break;
      if (!to_int(value, o.sweeps) || o.sweeps < 1 || o.sweeps > 1000) {
        p.error = "--sweeps must be a whole number from 1 to 1000, not '" + value + "'";
      }
    } else if (arg == "--input") {
      if (!need()) break;
      o.input_device = value;
      // '--input=' yields an empty name, which is refused because an empty input_device selects
      // the default device.
      if (value.empty()) p.error = "--input needs a device name";
    } else if (arg == "--output-device") {
      if (!need()) break;
      o.output_device = value;
      if (value.empty()) p.error = "--output-device needs a device name";
    } else {
      // argv[i] is quoted rather than arg, so an unknown '--foo=1' is reported whole.
      p.error = "unknown argument '" + std::string(argv[i]) + "'";
    }
    if (!p.error.empty()) break;
  }
  // Applied after every option has been read, so --signal may come before or after --length,
  // --seconds or --window.
  if (p.error.empty() && o.signal == Signal::kSweep) {
    if (!o.length_given) o.length = 0.5;
    // When both of these conflict, the later assignment leaves the --window message.
    if (o.seconds > 0.0) p.error = "--seconds is for the noise: a sweep run lasts its sweeps (--sweeps)";
    if (o.window) p.error = "--window shows the noise's measurement, not a sweep's";
  }
  return p;
}

// taps is written before any check, so it holds the rounded count even when an error is returned;
// an empty return means the rate passes.
std::string check_for_rate(const Options& o, int64_t rate, int64_t& taps) {
  const double exact = o.length * static_cast<double>(rate);
  taps = static_cast<int64_t>(std::llround(exact));
  // The tolerance is one part per million. 1 s at 48000 Hz gives exactly 48000 taps, but 0.10001 s
  // at 44100 Hz gives 4410.441, which is off by 0.441 against a tolerance of about 0.0044, so it
  // is refused.
  if (std::fabs(exact - static_cast<double>(taps)) > 1e-6 * exact) {
    return "--length " + std::to_string(o.length) + " s is not a whole number of samples at " +
           std::to_string(rate) + " Hz";
  }
  if (taps < kMinTaps || taps > kMaxTaps) {
    return "--length gives " + std::to_string(taps) + " taps at " + std::to_string(rate) +
           " Hz; the model takes " + std::to_string(kMinTaps) + " to " + std::to_string(kMaxTaps) +
           " taps (memory and one period's FFT)";
  }
  // The text result file holds only lmsview::kSampleRate and lmsview::N taps; any other rate or
  // tap count must go to WAV.
  if (o.format == OutputFormat::kText && (rate != lmsview::kSampleRate || taps != lmsview::N)) {
    return "a .txt result is the " + std::to_string(lmsview::kSampleRate) + " Hz, " +
           std::to_string(lmsview::N) + "-tap result file; this measurement is " +
           std::to_string(rate) + " Hz, " + std::to_string(taps) + " taps: use --output FILE.wav";
  }
  return {};
}

// Writability is tested by really creating a file in the target's directory, so a missing
// directory or a read-only filesystem yields the system's own error text.
std::string check_writable(const std::string& path) {
  struct stat st;
  // A directory is refused first: a probe file beside it could still be created, and mkstemp alone
  // would not catch the problem.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return "cannot write " + path + ": it is a directory";
  }
  // mkstemp needs a name ending in six X characters, which it replaces in place;
  // std::string::data() is writable since C++17.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  // errno is read right after the failed mkstemp, before any other call can change it.
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  ::close(fd);
  ::unlink(tmp.c_str());
  // The probe file was closed and unlinked above; the path itself is never created.
  return {};
}

}  // namespace lmsview::measure
