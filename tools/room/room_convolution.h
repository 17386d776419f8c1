// Zero-latency convolution of a sample stream with a long impulse response, for the virtual
// room at high rates (2 s at 96 kHz is 192000 taps: the direct form would cost 18 G
// multiply-adds per second of audio).
//
// Non-uniformly partitioned convolution (a direct-form head and uniformly partitioned
// overlap-save levels of growing block size, each with a frequency-domain delay line):
//   z[n] = sum over k < L of h[k] * x[n - k]        (x before the first sample: silence)
// - taps [0, kHeadTaps) in direct form, summed in double (in four partial sums: the order of
//   the additions differs from the plain sum's, within the bound below);
// - then levels of block size B = kHeadTaps, kHeadTaps * kGrowth, ... Each level covers the
//   taps [S, S + P*B) with S >= B, in P partitions of B taps, by overlap-save with real FFTs
//   of 2B points (FFTW, double precision, FFTW_ESTIMATE plans: no measurement, the same plan
//   and so the same result on every run). A level transforms each complete block of B inputs
//   once, multiplies the last P input spectra by the P partition spectra and adds the
//   inverse transform to the outputs it belongs to. Since S >= B those outputs all lie after
//   the input that completed the block: z[n] is ready when x[n] arrives (no latency), and
//   the FFT work comes in bursts at the block ends.
// Every level but the last has kPartitions partitions; the last covers the rest.
//
// Cost per input sample: kHeadTaps multiply-adds, plus per level about P complex
// multiply-adds and two FFTs of 2B points spread over B samples. For 192000 taps (levels 128,
// 2048, 32768 with 15, 15 and 5 partitions) that is under 1000 floating-point operations per
// sample, some 20000 times less than the direct form.
//
// Exactness: the head carries the rounding of a direct form summed in another order, the
// levels the FFT's rounding error. Against the plain direct-form sum in double precision the output differs by
// at most
//   |z[n] - z_direct[n]| <= kErrorBound * max|x| * sum over k of |h[k]|
// (kErrorBound = 1e-13, about 450 double epsilons; the test table, responses up to 192000
// taps, sees at most about 1e-15 of this scale). With int16-unit samples and sum |h| below 100
// that is under 4e-7 of one int16 step.
//
// Threads: the constructor plans and allocates (any thread, not concurrently with other FFTW
// planning in the process: the FFTW planner is not thread-safe); push() allocates nothing and
// takes no lock (the audio thread).
#ifndef LMSVIEW_ROOM_CONVOLUTION_H
#define LMSVIEW_ROOM_CONVOLUTION_H

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct fftw_plan_s* fftw_plan;

namespace vroom {

class PartitionedConvolver {
 public:
  static constexpr std::size_t kHeadTaps = 128;   // direct form; also the first block size
  static_assert(kHeadTaps % 4 == 0);
  static constexpr std::size_t kGrowth = 16;      // block size ratio of successive levels
  static constexpr std::size_t kPartitions = 15;  // per level but the last
  static constexpr double kErrorBound = 1e-13;

  // h: the dense response (h[k] for tap k), at least one tap.
  explicit PartitionedConvolver(const std::vector<double>& h);
  ~PartitionedConvolver();
  PartitionedConvolver(const PartitionedConvolver&) = delete;
  PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;

  // Takes the next input sample x[n] and returns z[n].
  double push(double x);

  std::size_t levels() const { return levels_.size(); }

 private:
  struct Level {
    std::size_t block = 0;       // B
    std::size_t start = 0;       // S: first tap covered
    std::size_t partitions = 0;  // P
    std::vector<double> time;    // 2B: FFT input (previous and current block), then output
    std::vector<double> input;   // 2B: the previous block and the block being filled
    std::size_t fill = 0;        // inputs in the current block
    std::vector<std::complex<double>> spectrum;  // B+1: FFT output / inverse FFT input
    std::vector<std::complex<double>> h;         // P x (B+1): partition spectra, scaled 1/2B
    std::vector<std::complex<double>> x;         // P x (B+1): input spectra, ring
    std::size_t newest = 0;                      // ring slot of the newest input spectrum
    fftw_plan forward = nullptr;
    fftw_plan inverse = nullptr;
  };

  void run_block(Level& level);

  std::vector<double> head_;     // h[0 .. kHeadTaps), reversed
  std::vector<double> history_;  // the last kHeadTaps inputs, a ring stored twice over
  std::vector<Level> levels_;
  std::vector<double> pending_;  // the levels' contributions to coming outputs, ring by n
  std::size_t pending_mask_ = 0;
  std::uint64_t n_ = 0;          // index of the next input
};

}  // namespace vroom

#endif  // LMSVIEW_ROOM_CONVOLUTION_H
