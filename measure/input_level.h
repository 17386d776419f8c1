// The microphone's level: peak and RMS in dBFS (full scale: a sample of magnitude 1.0), for the
// whole run and for the stretch since the status line last asked, and the signs of clipping.
//
// Clipping shows three ways, all counted:
//  - samples at full scale (|d| >= kFullScale: an int16 converter's largest codes are
//    32767/32768 and -1, a float stream from one the same);
//  - samples over full scale (|d| > 1: a float stream from a stage that does not clip, whose
//    values the device or the next stage will clip);
//  - flat tops below full scale: an analog stage or a limiter that flattens the peaks at a
//    level of its own leaves many samples at the same largest magnitude. A periodic excitation
//    through a linear loop repeats its largest sample once a period (about one other sample a
//    period falls within kFlatTopBand of it); more than kFlatTopsPerPeriod a period, and at
//    least kFlatTopsMin in all, is a flattened top.
// A soft clip that rounds the peaks without flattening them passes these counts; it is found
// by the spread between the excitation's phase sets (identification.h).
//
// Threads: the main thread only.
#pragma once

#include <cstdint>
#include <limits>

namespace lmsview::measure {

inline constexpr double kFullScale = 0.999;        // -0.009 dBFS: an int16 converter's top codes
inline constexpr double kFlatTopBand = 0.001;      // relative to the peak: 0.009 dB
inline constexpr double kFlatTopsPerPeriod = 8.0;
inline constexpr int64_t kFlatTopsMin = 64;

struct LevelFigures {
  double peak_dbfs = -std::numeric_limits<double>::infinity();  // silence or nothing heard
  double rms_dbfs = -std::numeric_limits<double>::infinity();
  int64_t at_full_scale = 0;      // samples at full scale or over it
  int64_t over_full_scale = 0;    // samples over it (float streams)
  bool flat_tops = false;         // peaks flattened below full scale
  bool clipped() const { return at_full_scale > 0 || over_full_scale > 0 || flat_tops; }
};

class InputLevel {
 public:
  // period: the excitation's period in samples (the flat-top rule counts per period).
  explicit InputLevel(int64_t period) : period_(period) {}

  void add(const float* d, int64_t count);

  // The whole run so far.
  LevelFigures total() const;
  // The stretch since the last call (for the status line), then a new stretch starts.
  LevelFigures recent();

 private:
  struct Stretch {
    double peak = 0.0;
    double energy = 0.0;
    int64_t frames = 0;
    int64_t at_full = 0;
    int64_t over = 0;
    int64_t near_peak = 0;  // samples within kFlatTopBand of peak
    void add(double magnitude);
    LevelFigures figures(int64_t period) const;
  };
  int64_t period_;
  Stretch total_;
  Stretch recent_;
};

}  // namespace lmsview::measure
