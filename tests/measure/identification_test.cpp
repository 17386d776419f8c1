// The periodic-noise identification (measure/identification.h) against an independent
// reference and against closed forms:
// - the excitation: RMS at the level, a flat magnitude spectrum by a direct DFT;
// - exactness: the FFT estimate equals the least-squares solution of the stacked periods by
//   Gaussian elimination on the normal equations (a direct form, no FFT, no averaging);
// - a table of rooms at 8000, 44100, 48000 and 96000 Hz with a 1 s model at 40 dB SNR: under
//   -30 dB within 3 s, within 3 dB of the least-squares limit N / (T rate SNR) after 30 s, and
//   within 1 dB of the closed form 1 / (K SNR) of K averaged periods; the latency and polarity
//   read from the model exact;
// - the path watch: a moved microphone and a one-sample slip are reported and tracked back
//   under -30 dB within 3 s; a burst is a disturbance, not a change; noise alone finds nothing;
//   lost frames keep the alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "identification.h"
#include "model_reading.h"
#include "outputs.h"
#include "room_simulation.h"

namespace lmsview::measure {
namespace {

using testing::dense;
using testing::energy;
using testing::LoopSimulation;
using testing::Room;
using testing::Tap;

// Runs `seconds` of audio through the identification in blocks of 512 frames.
void run(PeriodicIdentification& id, LoopSimulation& sim, double seconds) {
  const int64_t end = static_cast<int64_t>(std::llround(seconds * static_cast<double>(id.settings().rate)));
  std::vector<float> d(512);
  while (sim.frame() < end) {
    const int64_t count = std::min<int64_t>(512, end - sim.frame());
    sim.next(d.data(), count);
    id.push(d.data(), count);
  }
}

// The noise RMS that gives `snr_db` at the microphone for a room of energy E with the
// excitation's RMS (flat spectrum: the microphone's signal power is rms^2 E).
double noise_for(double level_dbfs, const Room& room, double snr_db) {
  const double rms = std::pow(10.0, level_dbfs / 20.0);
  return std::sqrt(rms * rms * energy(room) / std::pow(10.0, snr_db / 10.0));
}

TEST(Excitation, RmsAtTheLevelAndFlatSpectrumByDirectDft) {
  for (int64_t L : {64, 37}) {
    SCOPED_TRACE(L);
    IdentificationSettings s;
    s.rate = 8000;
    s.taps = L;
    s.level_dbfs = -20.0;
    PeriodicIdentification id(s);
    const float* x = id.excitation();
    double p = 0.0;
    for (int64_t n = 0; n < L; ++n) p += static_cast<double>(x[n]) * x[n];
    EXPECT_NEAR(std::sqrt(p / L), 0.1, 1e-6);
    // |X_k| = rms * sqrt(L) in every bin, DC and Nyquist included.
    for (int64_t k = 0; k < L; ++k) {
      std::complex<double> acc = 0.0;
      for (int64_t n = 0; n < L; ++n) acc += static_cast<double>(x[n]) * std::polar(1.0, -2.0 * M_PI * k * n / L);
      EXPECT_NEAR(std::abs(acc), 0.1 * std::sqrt(static_cast<double>(L)), 1e-5) << "bin " << k;
    }
  }
  // Different seeds give different excitations; the same seed the same one.
  IdentificationSettings s;
  s.taps = 4096;
  PeriodicIdentification a(s), b(s);
  s.seed = 2;
  PeriodicIdentification c(s);
  EXPECT_EQ(std::vector<float>(a.excitation(), a.excitation() + 4096),
            std::vector<float>(b.excitation(), b.excitation() + 4096));
  EXPECT_NE(std::vector<float>(a.excitation(), a.excitation() + 4096),
            std::vector<float>(c.excitation(), c.excitation() + 4096));
}

TEST(Excitation, DefaultLevelLeavesHeadroomAtOneSecondAt48k) {
  PeriodicIdentification id(IdentificationSettings{});
  // Gaussian-like samples: the largest of 48000 lies near 4.5 RMS, -7 dBFS at -20 dBFS RMS.
  EXPECT_LT(id.excitation_peak(), 0.6f);
  EXPECT_GT(id.excitation_peak(), 0.3f);
}

// Least squares over the stacked periods 1..K (period 0 is the loop filling): minimise
// sum_p |d_p - C h|^2 with C[n][k] = x[(n - k) mod L], by the normal equations solved with
// partial pivoting in long double.
std::vector<double> least_squares_reference(const float* x, int64_t L, const std::vector<float>& d,
                                            int64_t periods) {
  const size_t n = static_cast<size_t>(L);
  std::vector<std::vector<long double>> a(n, std::vector<long double>(n + 1, 0.0L));
  for (int64_t p = 1; p <= periods; ++p) {
    for (int64_t row = 0; row < L; ++row) {
      const long double y = d[static_cast<size_t>(p * L + row)];
      for (int64_t i = 0; i < L; ++i) {
        const long double ci = x[((row - i) % L + L) % L];
        for (int64_t j = 0; j < L; ++j) a[i][j] += ci * x[((row - j) % L + L) % L];
        a[i][n] += ci * y;
      }
    }
  }
  for (size_t col = 0; col < n; ++col) {
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    std::swap(a[col], a[pivot]);
    for (size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const long double f = a[r][col] / a[col][col];
      for (size_t c = col; c <= n; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::vector<double> h(n);
  for (size_t i = 0; i < n; ++i) h[i] = static_cast<double>(a[i][n] / a[i][i]);
  return h;
}

TEST(Identification, EqualsTheDirectLeastSquaresSolutionWithinBound) {
  for (int64_t L : {64, 37}) {
    SCOPED_TRACE(L);
    IdentificationSettings s;
    s.rate = 8000;
    s.taps = L;
    PeriodicIdentification id(s);
    Room room;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g(0.0, 0.3);
    for (int64_t k = 3; k < L; k += 2) room.push_back({k, g(rng)});
    LoopSimulation sim(id, room, 0.01, 11);
    constexpr int64_t kPeriods = 6;
    std::vector<float> d(static_cast<size_t>((kPeriods + 1) * L));
    sim.next(d.data(), static_cast<int64_t>(d.size()));
    id.push(d.data(), static_cast<int64_t>(d.size()));
    ASSERT_EQ(id.periods_averaged(), kPeriods);
    const std::vector<double> ref = least_squares_reference(id.excitation(), L, d, kPeriods);
    double peak = 0.0;
    for (double v : ref) peak = std::max(peak, std::fabs(v));
    // Bound: double FFTs of length L, |error| < 1e-12 of the largest tap; the float copy
    // within float rounding (2^-24 relative).
    for (int64_t i = 0; i < L; ++i) {
      EXPECT_NEAR(id.model_double()[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1e-12 * peak) << i;
      EXPECT_NEAR(id.model()[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1.2e-7 * peak) << i;
    }
    // And the noise really moved the estimate off the room (the comparison is not vacuous).
    EXPECT_GT(misalignment_db(ref, dense(room, L)), -60.0);
  }
}

// Rooms in seconds so that they mean the same at every rate: a loop delay, then the room.
struct RoomSpec {
  const char* name;
  double delay_s;  // loop latency before the direct sound
  double direct;   // the direct sound's gain
  bool reflections;
};

Room make_room(const RoomSpec& r, int64_t rate) {
  const double fs = static_cast<double>(rate);
  auto at = [&](double seconds) { return static_cast<int64_t>(std::llround(seconds * fs)); };
  Room room{{at(r.delay_s), r.direct}};
  if (r.reflections) {
    room.push_back({at(r.delay_s + 0.0035), 0.25});
    room.push_back({at(r.delay_s + 0.0081), -0.15});
    room.push_back({at(r.delay_s + 0.0142), 0.1});
    // A sparse decaying tail to 0.3 s (60 dB per 0.3 s).
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0.02, 0.3);
    std::normal_distribution<double> g(0.0, 0.08);
    for (int i = 0; i < 40; ++i) {
      const double t = u(rng);
      room.push_back({at(r.delay_s + t), g(rng) * std::pow(10.0, -3.0 * t / 0.3)});
    }
  }
  return room;
}

struct RoomCase {
  int64_t rate;
  RoomSpec room;
};

TEST(Identification, KnownRoomsMeetSpeedAccuracyAndLatencyGoals) {
  const RoomCase cases[] = {
      {48000, {"pure delay (PipeWire-like loop)", 0.0215, 0.5, false}},
      {48000, {"small room", 0.0053, 0.5, true}},
      {48000, {"inverted", 0.004, -0.5, true}},
      {8000, {"small room", 0.0053, 0.5, true}},
      {44100, {"small room", 0.0053, 0.5, true}},
      {96000, {"small room", 0.0053, 0.5, true}},
  };
  constexpr double kSnrDb = 40.0;
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(std::string(c.room.name) + " at " + std::to_string(c.rate));
    IdentificationSettings s;
    s.rate = c.rate;
    s.taps = c.rate;  // a 1 s model
    PeriodicIdentification id(s);
    const Room room = make_room(c.room, c.rate);
    const std::vector<double> h = dense(room, s.taps);
    LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, kSnrDb), 5);

    run(id, sim, 3.0);
    const double at3 = misalignment_db(id.model_double(), h);
    EXPECT_LT(at3, -30.0) << "speed goal: under -30 dB within 3 s";
    const ModelReading r = read_model(id.model());
    const int64_t direct = room.front().index;
    EXPECT_EQ(r.latency, direct);
    EXPECT_EQ(r.polarity, c.room.direct < 0 ? -1 : 1);
    EXPECT_TRUE(id.response_found());

    constexpr double T = 30.0;
    run(id, sim, T);
    const double at_t = misalignment_db(id.model_double(), h);
    const double limit = 10.0 * std::log10(1.0 / (T * std::pow(10.0, kSnrDb / 10.0)));
    EXPECT_LT(at_t, limit + 3.0) << "accuracy goal: within 3 dB of the least-squares limit";
    // The closed form of K averaged periods (the first period of each turn of a phase set is
    // the loop filling with it: 0, 8, 16 and 24 of 30).
    const int64_t K = id.periods_averaged();
    EXPECT_EQ(K, 26);
    const double closed = -10.0 * std::log10(static_cast<double>(K)) - kSnrDb;
    EXPECT_NEAR(at_t, closed, 1.0);
    // The program's own estimate of it, from the tracked noise.
    EXPECT_NEAR(id.estimated_misalignment_db(), closed, 1.0);
    EXPECT_NEAR(id.prediction_error_db(), -kSnrDb, 1.0);
    EXPECT_TRUE(id.path_changes().empty());
    EXPECT_EQ(id.disturbances(), 0);
  }
}

TEST(Identification, HalfSecondModelAt8000IsTheProgramsShape) {
  IdentificationSettings s;
  s.rate = 8000;
  s.taps = 4000;
  PeriodicIdentification id(s);
  const Room room{{266, 0.5}, {300, 0.2}};
  LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, 40.0), 9);
  run(id, sim, 3.0);
  EXPECT_LT(misalignment_db(id.model_double(), dense(room, 4000)), -40.0);  // K = 5
  EXPECT_EQ(read_model(id.model()).latency, 266);
}

TEST(Identification, SubSampleLatencyOfAFractionalDelay) {
  IdentificationSettings s;
  s.rate = 48000;
  s.taps = 4800;
  PeriodicIdentification id(s);
  // A delay of 100.3 samples: a Hann-windowed sinc over +-32 taps.
  Room room;
  for (int64_t k = 68; k <= 132; ++k) {
    const double t = static_cast<double>(k) - 100.3;
    const double sinc = std::sin(M_PI * t) / (M_PI * t);
    const double win = 0.5 + 0.5 * std::cos(M_PI * t / 33.0);
    room.push_back({k, 0.5 * sinc * win});
  }
  LoopSimulation sim(id, room, 0.0, 1);
  run(id, sim, 0.3);
  const ModelReading r = read_model(id.model());
  EXPECT_EQ(r.latency, 100);
  EXPECT_NEAR(r.latency_fine, 100.3, 0.03);
}

TEST(PathChanges, ChangesAreReportedAndTrackedDisturbancesAreNot) {
  constexpr int64_t kRate = 48000;
  const Room before{{1031, 0.5}, {1200, 0.2}, {2400, -0.1}};
  const Room moved{{1500, 0.4}, {1800, -0.25}, {3100, 0.1}};
  const Room slipped{{1032, 0.5}, {1201, 0.2}, {2401, -0.1}};
  const Room slipped_back{{903, 0.5}, {1072, 0.2}, {2272, -0.1}};  // -128: a PipeWire quantum
  const struct {
    const char* name;
    Room after;
    double at;          // s of audio
    double back_by;     // s of audio by which the model is under -30 dB again
    double reported_from, reported_to;
  } cases[] = {
      {"microphone moved mid-period", moved, 10.4, 13.4, 10.0, 10.4},
      {"one-sample slip mid-period", slipped, 10.4, 13.4, 10.0, 10.4},
      // 10.0 s is the second period of set 1's turn (8 is the transient, 9 its first): the
      // three differences of the new set's first periods date it from 9.0, the odd one's start.
      {"slip on a period boundary", slipped_back, 10.0, 12.0, 9.0, 10.0},
      // Within the first three periods, before any noise is known: the three differences
      // among them name the odd one out (identification.h).
      {"slip in the first averaged period", slipped_back, 1.5, 4.0, 1.0, 1.0},
      {"slip on the second period's start", slipped_back, 2.0, 4.0, 1.0, 1.0},
      // During the second period all three differences are large and none is the noise: it
      // gets into the average and is found once the fourth period gives the noise (a known gap
      // of the tracking goal: 3.5 s instead of 3).
      {"slip in the second period", slipped_back, 2.5, 6.0, 2.0, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentificationSettings s;
    s.rate = kRate;
    s.taps = kRate;
    PeriodicIdentification id(s);
    LoopSimulation sim(id, before, noise_for(s.level_dbfs, before, 40.0), 2);
    run(id, sim, c.at);
    ASSERT_TRUE(id.path_changes().empty());
    sim.set_room(c.after);
    run(id, sim, c.back_by);
    ASSERT_EQ(id.path_changes().size(), 1u);
    EXPECT_GE(id.path_changes()[0].seconds, c.reported_from);
    EXPECT_LE(id.path_changes()[0].seconds, c.reported_to);
    EXPECT_LT(misalignment_db(id.model_double(), dense(c.after, s.taps)), -30.0)
        << "tracking goal: back under -30 dB";
    EXPECT_EQ(id.disturbances(), 0);
    // And it stays: later periods are averaged with the new path, no further change.
    run(id, sim, c.back_by + 4.0);
    EXPECT_EQ(id.path_changes().size(), 1u);
    EXPECT_LT(misalignment_db(id.model_double(), dense(c.after, s.taps)), -45.0);
    EXPECT_EQ(id.trust(), Trust::kSettled);
  }
}

// Whether a model can be trusted: under two averaged periods nothing confirms it; two with
// a low estimated misalignment are; a microphone that hears little of the loop is not (the
// estimate 1 / (K SNR): -9.0 dB at 0 dB SNR after 8 periods, -24.0 dB at 15 dB).
TEST(Trust, PeriodsAndNoiseDecide) {
  const Room room{{300, 0.5}, {420, 0.2}};
  const struct {
    double snr_db;
    double seconds;
    Trust expected;
  } cases[] = {
      {40.0, 2.0, Trust::kOnePeriod},  // the transient, then one period
      {40.0, 3.0, Trust::kOnePeriod},  // the second period is held back: one averaged
      {40.0, 4.0, Trust::kSettled},    // the third confirms it: three averaged
      {40.0, 10.0, Trust::kSettled},
      {15.0, 10.0, Trust::kSettled},
      {5.0, 10.0, Trust::kTooNoisy},
      {0.0, 10.0, Trust::kTooNoisy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.snr_db << " dB SNR, " << c.seconds << " s");
    IdentificationSettings s;
    s.rate = 8000;
    s.taps = 8000;
    PeriodicIdentification id(s);
    LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, c.snr_db), 9);
    run(id, sim, c.seconds);
    EXPECT_EQ(id.trust(), c.expected) << "estimated misalignment " << id.estimated_misalignment_db();
  }
}

// A loop that keeps moving, by 32 samples every period (a sound server slipping on a busy
// machine): every period differs from the last, the noise estimate grows as large as the
// signal, and few or none of the moves are named as changes. The model, a smear, must never
// pass for settled, whenever the moving starts; the same loop held still (the negative
// control) is settled at every check.
TEST(Trust, ALoopThatKeepsMovingIsNeverSettled) {
  for (double start : {1.3, 2.3, 3.3, 6.3}) {
    for (bool moving : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "moving from " << start << " s: " << moving);
      IdentificationSettings s;
      s.rate = 8000;
      s.taps = 8000;
      PeriodicIdentification id(s);
      Room room{{600, 0.5}, {720, 0.2}};
      LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, 40.0), 4);
      run(id, sim, start);
      for (int p = 1; p <= 6; ++p) {
        if (moving) {
          for (Tap& t : room) t.index -= 32;
          sim.set_room(room);
        }
        run(id, sim, start + p);
        if (moving) {
          EXPECT_NE(id.trust(), Trust::kSettled)
              << "at " << start + p << " s, the model's misalignment "
              << misalignment_db(id.model_double(), dense(room, s.taps)) << " dB";
        } else if (start + p >= 4.0) {
          EXPECT_EQ(id.trust(), Trust::kSettled) << "at " << start + p << " s";
        }
      }
    }
  }
}

TEST(PathChanges, ABurstIsADisturbanceAndTheAverageGoesOn) {
  // 50 ms of a loud noise (10 dB above the signal): in period 5, and in period 2, the one held
  // back at the start until the third tells which of the first three is odd.
  for (double at : {5.2, 2.3}) {
    SCOPED_TRACE(at);
    IdentificationSettings s;
    s.rate = 8000;
    s.taps = 8000;
    PeriodicIdentification id(s);
    const Room room{{300, 0.5}, {420, 0.2}};
    LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, 40.0), 4);
    run(id, sim, at);
    std::vector<float> d(400);
    sim.next(d.data(), 400);
    std::mt19937_64 rng(8);
    std::normal_distribution<double> burst(0.0, 0.16);
    for (float& v : d) v += static_cast<float>(burst(rng));
    id.push(d.data(), 400);
    run(id, sim, 10.0);
    EXPECT_TRUE(id.path_changes().empty());
    EXPECT_EQ(id.disturbances(), 1);
    EXPECT_EQ(id.periods_averaged(), 7);  // periods 1..9 but the disturbed one and 8 (a new turn)
    EXPECT_LT(misalignment_db(id.model_double(), dense(room, s.taps)), -45.0);
  }
}

TEST(PathChanges, NoiseAloneFindsNothing) {
  IdentificationSettings s;
  s.rate = 8000;
  s.taps = 8000;
  PeriodicIdentification id(s);
  LoopSimulation sim(id, Room{}, 0.01, 6);
  run(id, sim, 10.0);
  EXPECT_FALSE(id.response_found());
  EXPECT_TRUE(id.path_changes().empty());
  // The model predicts nothing of noise: the residual against the mean of K periods is the
  // noise times (1 + 1/K).
  const double k = static_cast<double>(id.periods_averaged() - 1);
  EXPECT_NEAR(id.prediction_error_db(), 10.0 * std::log10(1.0 + 1.0 / k), 0.3);
  // And the same room with its signal is found (the criterion is not blind).
  PeriodicIdentification id2(s);
  const Room room{{300, 0.01}};  // a quiet loop: 0 dB SNR at the microphone
  LoopSimulation sim2(id2, room, 0.001, 6);
  run(id2, sim2, 3.0);
  EXPECT_TRUE(id2.response_found());
}

TEST(Identification, LostFramesKeepTheAlignment) {
  IdentificationSettings s;
  s.rate = 8000;
  s.taps = 8000;
  PeriodicIdentification id(s);
  const Room room{{300, 0.5}};
  LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, 40.0), 4);
  run(id, sim, 4.5);
  std::vector<float> gone(100);
  sim.next(gone.data(), 100);  // heard by nobody
  id.skip(100);
  run(id, sim, 10.0);
  EXPECT_EQ(id.lost_frames(), 100);
  EXPECT_TRUE(id.path_changes().empty());
  EXPECT_EQ(id.periods_averaged(), 7);  // periods 1..9 but 4, where frames were lost, and 8 (a new turn)
  EXPECT_LT(misalignment_db(id.model_double(), dense(room, s.taps)), -45.0);
  EXPECT_EQ(read_model(id.model()).latency, 300);
}

}  // namespace
}  // namespace lmsview::measure

namespace lmsview::measure {
namespace {

// The phase sets: a linear loop's sets agree; what repeats with the period but is not the loop's
// linear response (a clipping stage, another player of its own periodic noise) differs between
// the sets, is measured, and keeps the model from passing for settled. The estimated
// misalignment, spread included, is checked against the true one of the known room.
TEST(PhaseSets, DistortionAndAForeignSignalAreFoundALinearLoopIsNot) {
  using Clip = LoopSimulation::Clip;
  const Room room{{300, 2.0}, {420, 0.5}};  // RMS about 0.21 at the microphone, peaks near 0.95
  IdentificationSettings other;
  other.rate = 8000;
  other.taps = 8000;
  other.seed = 77;
  const PeriodicIdentification second(other);
  const std::vector<float> foreign(second.excitation(), second.excitation() + 8000);
  const struct {
    const char* name;
    Clip clip;
    double clip_level;
    double foreign_gain;
    bool disagree;
    Trust trust;
  } cases[] = {
      {"linear", Clip::kNone, 0.0, 0.0, false, Trust::kSettled},
      {"hard clip at -10 dBFS", Clip::kHard, 0.316, 0.0, true, Trust::kSetsDisagree},
      {"soft clip at -3 dBFS", Clip::kSoft, 0.708, 0.0, true, Trust::kSetsDisagree},
      {"a second player as loud", Clip::kNone, 0.0, 2.0, true, Trust::kSetsDisagree},
      // 40 dB under the loop: measured, and under the bound of a disagreement (a loudspeaker's
      // 1 % distortion is as loud).
      {"a second player 40 dB down", Clip::kNone, 0.0, 0.02, false, Trust::kSettled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentificationSettings s;
    s.rate = 8000;
    s.taps = 8000;
    PeriodicIdentification id(s);
    LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, 60.0), 3);
    sim.set_clip(c.clip, c.clip_level);
    if (c.foreign_gain > 0.0) sim.set_foreign(foreign, 1234, c.foreign_gain);
    run(id, sim, 8.0);
    EXPECT_FALSE(id.sets_compared()) << "set 1 is first heard in period 9";
    run(id, sim, 20.0);
    ASSERT_TRUE(id.sets_compared());
    EXPECT_EQ(id.sets_disagree(), c.disagree) << "spread " << id.set_spread_db() << " dB";
    EXPECT_EQ(id.trust(), c.trust);
    EXPECT_TRUE(id.path_changes().empty());
    const double truth = misalignment_db(id.model_double(), dense(room, s.taps));
    if (c.clip == Clip::kNone) {
      // A foreign signal adds to the model linearly: the estimate must tell its size.
      EXPECT_NEAR(id.estimated_misalignment_db(), truth, 3.0);
    } else {
      // A clip also scales the response (the linear part of the clipped signal), which no
      // spread shows: the true misalignment is larger still than the estimate.
      EXPECT_GT(truth, s.disagree_db);
    }
  }
}

// What the stream plays is what the identification divides by: played(n) turns the sets.
TEST(PhaseSets, PlayedTurnsTheSetsEveryPeriodsPerSet) {
  IdentificationSettings s;
  s.rate = 8000;
  s.taps = 16;
  s.periods_per_set = 3;
  PeriodicIdentification id(s);
  EXPECT_NE(std::vector<float>(id.excitation(0), id.excitation(0) + 16),
            std::vector<float>(id.excitation(1), id.excitation(1) + 16));
  for (int64_t n = 0; n < 16 * 12; ++n) {
    const int set = static_cast<int>((n / 48) % 2);  // 3 periods of 16 each turn
    ASSERT_EQ(id.played(n), id.excitation(set)[n % 16]) << n;
  }
}

}  // namespace
}  // namespace lmsview::measure

namespace lmsview::measure {
namespace {

// A loop longer than the model is read round it modulo L; the sound's first arrival tells the
// turns. The latency comes out whole (the room's delay), no path change is made of the silent
// periods before the sound arrives, and only a loop that fits is settled. A loop connected late
// (JACK ports wired after the start: silence, then the loop at once) is not a long loop.
TEST(LongLoop, ALoopLongerThanTheModelIsFoundAndUnwrapped) {
  const struct {
    int64_t delay;
    int64_t turns;
  } cases[] = {{2000, 0}, {7870, 0}, {8010, 1}, {11032, 1}, {17600, 2}};  // delay + 120 < L in a turn
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay);
    IdentificationSettings s;
    s.rate = 8000;
    s.taps = 8000;
    PeriodicIdentification id(s);
    const Room room{{c.delay, 0.5}, {c.delay + 120, 0.2}};
    LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, 40.0), 4);
    run(id, sim, 20.0);  // both phase sets: each turn's first periods carry the last one's tail
    const Summary sum = summarise(id);
    EXPECT_TRUE(id.path_changes().empty());
    EXPECT_EQ(sum.loop_turns, c.turns);
    EXPECT_EQ(sum.reading.latency, c.delay);
    EXPECT_EQ(settled(sum), c.turns == 0);
    EXPECT_TRUE(id.sets_compared());
    EXPECT_FALSE(id.sets_disagree());
  }
  for (int64_t connected : {4500, 7000, 9000, 13000}) {
    SCOPED_TRACE(::testing::Message() << "connected at " << connected);
    IdentificationSettings s;
    s.rate = 8000;
    s.taps = 8000;
    PeriodicIdentification id(s);
    const Room room{{64, 0.5}, {184, 0.2}};
    LoopSimulation silent(id, Room{}, 1e-5, 4);
    LoopSimulation sim(id, room, noise_for(s.level_dbfs, room, 40.0), 4);
    std::vector<float> d(static_cast<size_t>(connected));
    sim.next(d.data(), connected);     // the loop's frames until then, unheard:
    silent.next(d.data(), connected);  // the microphone hears its own noise alone
    id.push(d.data(), connected);
    run(id, sim, 20.0);
    const Summary sum = summarise(id);
    EXPECT_EQ(sum.loop_turns, 0);
    EXPECT_EQ(sum.reading.latency, 64);
    EXPECT_TRUE(id.path_changes().empty());
    EXPECT_TRUE(settled(sum));
  }
}

}  // namespace
}  // namespace lmsview::measure
