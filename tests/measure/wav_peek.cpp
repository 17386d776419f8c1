// wav_peek FILE: prints "rate frames channels format_is_float peak_index peak_value rest_db" of
// a WAV file read with libsndfile, for the command-line and server tests (independent of the
// program's writer); rest_db is the energy of every other sample relative to the peak's, in dB
// (-999 for none).
//
// wav_peek FILE IR DELAY: prints instead the misalignment in dB of the WAV's samples against the
// impulse response in the text file IR (one coefficient per line, '#' lines are comments)
// delayed by DELAY samples: 10 log10(|w - h|^2 / |h|^2) over the WAV's length.
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return 2;
  SF_INFO info{};
  SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "wav_peek: %s\n", sf_strerror(nullptr));
    return 1;
  }
  std::vector<float> x(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  if (argc == 4) {
    std::ifstream ir(argv[2]);
    if (!ir) {
      std::fprintf(stderr, "wav_peek: cannot read %s\n", argv[2]);
      return 1;
    }
    std::vector<double> h(x.size(), 0.0);
    const long delay = std::strtol(argv[3], nullptr, 10);
    std::string line;
    long k = 0;
    while (std::getline(ir, line)) {
      if (line.empty() || line[0] == '#') continue;
      const long at = delay + k++;
      if (at >= 0 && static_cast<size_t>(at) < h.size()) h[static_cast<size_t>(at)] = std::strtod(line.c_str(), nullptr);
    }
    double err = 0.0, ref = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      err += (x[i] - h[i]) * (x[i] - h[i]);
      ref += h[i] * h[i];
    }
    std::printf("%.1f\n", 10.0 * std::log10(err / ref));
    return 0;
  }
  size_t peak = 0;
  for (size_t i = 0; i < x.size(); ++i) if (std::fabs(x[i]) > std::fabs(x[peak])) peak = i;
  double rest = 0.0;
  for (size_t i = 0; i < x.size(); ++i) if (i != peak) rest += static_cast<double>(x[i]) * x[i];
  const double p2 = x.empty() ? 0.0 : static_cast<double>(x[peak]) * x[peak];
  const double rest_db = rest > 0.0 && p2 > 0.0 ? 10.0 * std::log10(rest / p2) : -999.0;
  const bool is_float = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT &&
                        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  std::printf("%d %lld %d %d %zu %.6f %.1f\n", info.samplerate, static_cast<long long>(info.frames),
              info.channels, is_float ? 1 : 0, peak, x.empty() ? 0.0 : static_cast<double>(x[peak]),
              rest_db);
  return 0;
}
