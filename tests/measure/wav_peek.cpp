// wav_peek FILE: prints "rate frames channels format_is_float peak_index peak_value" of a WAV
// file read with libsndfile, for the command-line tests (independent of the program's writer).
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  SF_INFO info{};
  SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "wav_peek: %s\n", sf_strerror(nullptr));
    return 1;
  }
  std::vector<float> x(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  size_t peak = 0;
  for (size_t i = 0; i < x.size(); ++i) if (std::fabs(x[i]) > std::fabs(x[peak])) peak = i;
  const bool is_float = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT &&
                        (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
  std::printf("%d %lld %d %d %zu %.6f\n", info.samplerate, static_cast<long long>(info.frames),
              info.channels, is_float ? 1 : 0, peak, x.empty() ? 0.0 : static_cast<double>(x[peak]));
  return 0;
}
