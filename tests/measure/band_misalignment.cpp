// band_misalignment A.wav B.wav F1 F2: the misalignment in dB of response A against response B
// (mono WAVs at one rate, read with libsndfile), both band-limited to [F1, F2] Hz:
// 10 log10( sum |A(f) - B(f)|^2 / sum |B(f)|^2 ) over the DFT bins in the band (by Parseval, that
// of the band-limited responses). Independent of lmsview_measure's own transforms: a plain FFTW
// transform of each file, zero-padded to the longer one's length.
#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool read(const char* path, std::vector<double>& x, int& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (f == nullptr || info.channels != 1) return false;
  x.resize(static_cast<size_t>(info.frames));
  sf_readf_double(f, x.data(), info.frames);
  sf_close(f);
  rate = info.samplerate;
  return true;
}

std::vector<std::complex<double>> transform(std::vector<double> x, size_t n) {
  x.resize(n, 0.0);
  std::vector<std::complex<double>> out(n / 2 + 1);
  fftw_plan p = fftw_plan_dft_r2c_1d(static_cast<int>(n), x.data(), reinterpret_cast<fftw_complex*>(out.data()),
                                     FFTW_ESTIMATE);
  fftw_execute(p);
  fftw_destroy_plan(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::vector<double> a, b;
  int ra = 0, rb = 0;
  if (!read(argv[1], a, ra) || !read(argv[2], b, rb) || ra != rb) {
    std::fprintf(stderr, "band_misalignment: cannot read %s and %s as mono WAVs at one rate\n", argv[1], argv[2]);
    return 1;
  }
  const double f1 = std::strtod(argv[3], nullptr);
  const double f2 = std::strtod(argv[4], nullptr);
  const size_t n = std::max(a.size(), b.size());
  const auto fa = transform(a, n);
  const auto fb = transform(b, n);
  double err = 0.0, ref = 0.0;
  for (size_t i = 0; i < fa.size(); ++i) {
    const double f = static_cast<double>(i) * ra / static_cast<double>(n);
    if (f < f1 || f > f2) continue;
    err += std::norm(fa[i] - fb[i]);
    ref += std::norm(fb[i]);
  }
  std::printf("%.2f\n", 10.0 * std::log10(err / ref));
  return 0;
}
