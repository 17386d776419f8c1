// lmsview_report: what a measurement says, from the result file the programs leave.
//
//   lmsview_report [FILE] [--channel N] [--bands octave|third] [--json] [--wav OUT.wav]
//                  [--png OUT.png [--whole-impulse] [--distortion CSV | --no-distortion]]
//                  [--csv OUT.csv] [--smoothing 1/3|1/6] [--raw-response]
//
// Exit status: 0 done; 2 the command line, the input file or the distortion table is wrong, or
// the input holds nothing but zeros (nothing is written);
// 1 an output file could not be written, or the analysis failed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>

#include <sys/stat.h>

#include "analysis.h"
#include "distortion_table.h"
#include "frequency_table.h"
#include "png_plot.h"
#include "result_reader.h"
#include "magnitude_response.h"
#include "octave_bands.h"
#include "room_parameters.h"
#include "smoothed_response.h"
#include "summary.h"
#include "text_format.h"
#include "wav_writer.h"

namespace {

using namespace lmsview::report;
namespace spectrum = lmsview::spectrum;

// The exit statuses that main and report return, as the help text lists them.
constexpr int kUsageOrInputError = 2;
constexpr int kOutputError = 1;

// The %d fields are filled from the plot size constants, so the help always shows the sizes the
// PNG writer uses.
void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: lmsview_report [FILE] [--json] [--wav OUT.wav] [--png OUT.png]\n"
               "                      [--csv OUT.csv] [--channel N] [--bands octave|third]\n"
               "                      [--smoothing 1/3|1/6] [--raw-response]\n"
               "                      [--distortion CSV | --no-distortion]\n"
               "Reads an impulse response - a result file of the lmsview programs (default: out.txt),\n"
               "a sound file such as a WAV at 8 to 192 kHz, or a text response (a value a line, an\n"
               "optional \"# rate HZ\" line) - and reports the latency (peak, sub-sample peak),\n"
               "polarity, first arrival, start, confidence, energy decay and\n"
               "reverberation time, and per band (63 Hz up to 0.45 of the rate) and broadband\n"
               "EDT, T20, T30, C50, C80, D50 and centre time Ts.\n"
               "  --channel N         the channel of a sound file to read (default 1)\n"
               "  --bands B           octave (default) or third (one-third octaves)\n"
               "  --json              print the figures as JSON instead of text\n"
               "  --wav OUT.wav       write the taps as a mono 32-bit float WAV at their rate, sample 0 = tap 0\n"
               "  --png OUT.png       draw the impulse response, energy-time curve, reverberation time per\n"
               "                      band and smoothed magnitude response (%dx%d pixels)\n"
               "  --whole-impulse     draw every tap in the picture's impulse panel (default: from just\n"
               "                      before the start to where the decay meets the noise)\n"
               "  --distortion CSV    with --png, add a harmonic distortion panel (THD, harmonics 2\n"
               "                      to 5 and their noise floor; %dx%d pixels) from the table that\n"
               "                      lmsview_measure --signal sweep writes; by default the one beside\n"
               "                      FILE (x.wav -> x.distortion.csv) where there is one\n"
               "  --no-distortion     with --png, no distortion panel, even with a table beside FILE\n"
               "  --csv OUT.csv       write the frequency response as a table: frequency, magnitude, phase\n"
               "                      (latency removed) and group delay, raw and smoothed\n"
               "  --smoothing 1/N     smooth the magnitude response to 1/3 or 1/6 octave (default 1/6)\n"
               "  --raw-response      with --json, also the unsmoothed magnitude response (every bin)\n"
               "  -h, --help          show this help\n"
               "  --version           show the version\n"
               "Exit status: 0 done, 2 bad command line, input file or distortion table, or nothing\n"
               "but zeros (nothing written), 1 an output file could not be written.\n",
               kPlotWidth, kPlotHeight, kPlotWidth, kPlotHeightWithDistortion);
}

struct Options {
  std::string file = "out.txt";
  bool json = false;
  std::string wav, png, csv;
  // N of the 1/N-octave smoothing: 3 or 6.
  int smoothing = 6;  // 1/6 octave
  bool raw_response = false;
  bool whole_impulse = false;
  std::string distortion;    // the table named by --distortion
  bool no_distortion = false;
  int channel = 1;
  // Points to one of the band resolutions that band_resolution returns; it is never null after the
  // command line is parsed.
  const BandResolution* bands = &kOctaveBands;
};

// Declared here because main calls it before its definition further down.
int report(const Options& o);

// One line for a mistake on the command line: the whole help would bury it.
int fail_usage(const std::string& why) {
  std::fprintf(stderr, "lmsview_report: %s (see --help)\n", why.c_str());
  return kUsageOrInputError;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_file = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Once "--" has been seen, every later argument counts as the input file name, even "-h" or
    // one starting with '-'.
    if (!options_done && (arg == "-h" || arg == "--help")) {
      usage(stdout);
      return 0;
    }
    if (!options_done && arg == "--version") {
      std::printf("lmsview_report (lmsview) %s\n", LMSVIEW_VERSION);
      return std::fflush(stdout) == 0 ? 0 : kOutputError;
    }
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--json") {
      o.json = true;
    } else if (!options_done && (arg == "--wav" || arg == "--png" || arg == "--csv")) {
      if (i + 1 >= argc) return fail_usage(arg + " needs a file name");
      // The extension is the option name minus its first dash: "--png" gives ".png".
      const std::string extension = std::string(1, '.').append(arg, 2);
      const std::string name = argv[++i];
      // The name must say what the file holds ("--png out.jpg" would write a PNG under a JPEG's
      // name), and be more than the extension.
      if (name.size() <= extension.size() || !lmsview::has_extension(name, extension)) {
        return fail_usage(arg + " writes a file ending in " + extension + ", not '" + name + "'");
      }
      (arg == "--wav" ? o.wav : arg == "--png" ? o.png : o.csv) = name;
    } else if (!options_done && arg == "--smoothing") {
      // A missing value becomes "", which fails the check and gets the same message as a wrong
      // value.
      const std::string value = i + 1 < argc ? argv[++i] : "";
      if (value != "1/3" && value != "1/6") return fail_usage("--smoothing takes 1/3 or 1/6");
      o.smoothing = value == "1/3" ? 3 : 6;
    } else if (!options_done && arg == "--channel") {
      const std::string value = i + 1 < argc ? argv[++i] : "";
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      // end must reach the terminator, so "2x" is refused; so are 0, negative numbers and anything
      // over 1024.
      if (value.empty() || *end != '\0' || n < 1 || n > 1024) return fail_usage("--channel takes a channel number from 1");
      o.channel = static_cast<int>(n);
    } else if (!options_done && arg == "--bands") {
      const std::string value = i + 1 < argc ? argv[++i] : "";
      // band_resolution returns nullptr for any text other than a known option, which also covers
      // a missing value.
      o.bands = band_resolution(value);
      if (o.bands == nullptr) return fail_usage("--bands takes octave or third");
    } else if (!options_done && arg == "--raw-response") {
      o.raw_response = true;
    } else if (!options_done && arg == "--whole-impulse") {
      o.whole_impulse = true;
    } else if (!options_done && arg == "--distortion") {
      if (i + 1 >= argc) return fail_usage("--distortion needs a file name");
      o.distortion = argv[++i];
    } else if (!options_done && arg == "--no-distortion") {
      o.no_distortion = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return fail_usage("unknown option '" + arg + "'");
    } else if (have_file) {
      return fail_usage("one input file only ('" + o.file + "' and '" + arg + "')");
    } else {
      o.file = arg;
      have_file = true;
    }
  }

  // These checks come after the loop, so options may appear in any order.
  if (o.raw_response && !o.json) return fail_usage("--raw-response goes into the JSON: give --json too");
  if (o.whole_impulse && o.png.empty()) return fail_usage("--whole-impulse is for the picture: give --png too");
  if ((!o.distortion.empty() || o.no_distortion) && o.png.empty()) {
    return fail_usage(std::string(o.no_distortion ? "--no-distortion" : "--distortion") +
                      " is for the picture: give --png too");
  }
  if (!o.distortion.empty() && o.no_distortion) return fail_usage("--distortion and --no-distortion together");

  // An exception from the analysis, such as the std::invalid_argument that band_centres throws
  // when no band fits under the rate, ends the run with a message instead of terminate.
  try {
    return report(o);
  } catch (const std::exception& e) {
    // Nothing in the analysis should throw for a file the reader accepted; if it does, say so
    // rather than end without a word.
    std::fprintf(stderr, "lmsview_report: %s: the analysis failed: %s\n", o.file.c_str(), e.what());
    return kOutputError;
  }
}

namespace {

int report(const Options& o) {
  // The input is read before anything else, so a bad file exits with 2 and nothing written.
  const ReadResult input = read_response(o.file, o.channel);
  if (!input.ok()) {
    std::fprintf(stderr, "lmsview_report: %s\n", input.error.c_str());
    return kUsageOrInputError;
  }
  // Nothing to report on: say so, and where a sound file has other channels, name them.
  if (std::all_of(input.taps.begin(), input.taps.end(), [](float v) { return v == 0.0f; })) {
    std::string hint;
    if (input.channels > 1) {
      // For example, four channels with --channel 3 add "(--channel 1 to 4)" to the message.
      hint = o.channel == 1 ? "; is the response in another channel? try --channel 2"
                            : "; is the response in another channel? (--channel 1 to " + std::to_string(input.channels) + ")";
    }
    std::fprintf(stderr, "lmsview_report: %s: every sample of channel %d is zero: no response%s\n", o.file.c_str(),
                 o.channel, hint.c_str());
    return kUsageOrInputError;
  }
  const std::span<const float> taps(input.taps);
  const double rate = input.rate_hz;
  // The distortion table, read before anything is written: a table that is refused stops the
  // report as a wrong input file does.
  DistortionRead distortion;
  // A table is only looked for when a picture is asked for and --no-distortion is absent.
  if (!o.png.empty() && !o.no_distortion) {
    const bool named = !o.distortion.empty();
    const std::string path = named ? o.distortion : distortion_csv_path(o.file);
    struct stat st;
    // A table beside the input counts only if it exists. A named table is read even when missing,
    // so its absence is reported as an error.
    const bool beside = !named && ::stat(path.c_str(), &st) == 0;
    // If either stat fails this is NaN; NaN > 5 is false, so the read below runs and reports the
    // failure.
    const double earlier = beside ? seconds_before(path, o.file) : 0.0;
    // For example, a table 12 s older than the response is skipped with a warning. The exit status
    // does not change and the picture is drawn without the panel.
    if (beside && earlier > kEarlierTableSeconds) {
      // Not refused: the response is fine, and the picture is drawn without the old table.
      std::fprintf(stderr,
                   "lmsview_report: %s, beside the input, is %.0f s older than it (an earlier sweep's table?): no "
                   "distortion panel; --distortion %s draws it\n",
                   path.c_str(), earlier, path.c_str());
    } else if (named || beside) {
      distortion = read_distortion_csv(path, rate);
      if (!distortion.ok()) {
        std::fprintf(stderr, "lmsview_report: %s%s\n", distortion.error.c_str(),
                     named ? "" : " (the distortion table beside the input; --no-distortion draws without it)");
        return kUsageOrInputError;
      }
    }
  }
  // The analysis starts only after every input has been accepted, so an input error never leaves
  // outputs half written.
  const Analysis analysis = analyse(taps, rate);
  const RoomParameters room = room_parameters(taps, analysis, *o.bands);
  const spectrum::SmoothedResponse smoothed = spectrum::smoothed_response(taps, o.smoothing, rate);
  const Source source{o.file, input.what, taps.size(), taps.data() + analysis.data_end, taps.data() + taps.size()};

  // A failed output sets status to 1 but does not stop the outputs that follow it.
  int status = 0;
  if (!o.wav.empty()) {
    const std::string error = write_wav(o.wav, taps, rate, o.file);
    if (!error.empty()) {
      std::fprintf(stderr, "lmsview_report: %s\n", error.c_str());
      status = kOutputError;
    }
  }
  if (!o.png.empty()) {
    // The table is empty when no table was read, because of --no-distortion, no table beside the
    // input, or one that was too old.
    const std::string error = write_png(o.png, "lmsview report: " + o.file, taps, analysis, room, smoothed,
                                        o.whole_impulse, &distortion.table);
    if (!error.empty()) {
      std::fprintf(stderr, "lmsview_report: %s\n", error.c_str());
      status = kOutputError;
    }
  }
  // The frequency table is only computed when the CSV or the JSON needs it.
  const spectrum::FrequencyTable table = o.csv.empty() && !o.json ? spectrum::FrequencyTable{}
                                                         : spectrum::frequency_table(taps, rate, analysis.sub.position, smoothed);
  if (!o.csv.empty()) {
    const std::string error = spectrum::write_frequency_csv(o.csv, table, o.file);
    if (!error.empty()) {
      std::fprintf(stderr, "lmsview_report: %s\n", error.c_str());
      status = kOutputError;
    }
  }
  // The unsmoothed spectrum is computed only for --raw-response, which main already ties to
  // --json.
  const spectrum::Spectrum raw = o.raw_response ? spectrum::magnitude_response(taps, rate) : spectrum::Spectrum{};
  const std::string text = o.json ? summary_json(source, analysis, room, smoothed, o.raw_response ? &raw : nullptr, table)
                                  : summary_text(source, analysis, room);
  // The report is printed even if an output file failed; status then stays 1.
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::perror("lmsview_report: cannot write the report");
    status = kOutputError;
  }
  return status;
}

}  // namespace
