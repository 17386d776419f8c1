// The virtual room's acoustics without the device: the partitioned convolution against a plain
// direct-form sum in double precision (the bound of room_convolution.h), the room model's
// choice of direct form or partitioned and its slips and changes in both, and the impulse
// response files with their rates (text with "# rate", sound files through libsndfile).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model.h"
#include "room_convolution.h"
#include "room_model.h"

namespace {

using vroom::PartitionedConvolver;

// A dense room: a direct sound, then Gaussian reverberation decaying by 60 dB over the length.
std::vector<double> decaying_room(std::size_t length, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> h(length);
  const double per_tap = std::log(1000.0) / static_cast<double>(length);
  for (std::size_t k = 0; k < length; ++k)
    h[k] = 0.2 * normal(gen) * std::exp(-per_tap * static_cast<double>(k));
  h[std::min<std::size_t>(length - 1, 20)] = 0.5;
  return h;
}

// int16-valued excitation, as the device plays it.
std::vector<double> excitation(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<double> x(n);
  for (double& v : x) v = sample(gen);
  return x;
}

double direct_sum(const std::vector<double>& h, const std::vector<double>& x, std::size_t n) {
  double z = 0.0;
  for (std::size_t k = 0; k < h.size() && k <= n; ++k) z += h[k] * x[n - k];
  return z;
}

struct ConvolutionCase {
  const char* name;
  std::size_t taps;
  bool last_tap_only;  // all the response in its last tap: the last partition of the last level
};

class PartitionedConvolution : public ::testing::TestWithParam<ConvolutionCase> {};

// Every output of the first blocks and an evenly spread sample of the rest, past the point
// where the whole response is in play and every delay line has wrapped.
TEST_P(PartitionedConvolution, EqualsTheDirectFormWithinTheBound) {
  const ConvolutionCase& c = GetParam();
  std::vector<double> h = decaying_room(c.taps, static_cast<std::uint32_t>(c.taps));
  if (c.last_tap_only) {
    std::fill(h.begin(), h.end(), 0.0);
    h.back() = -0.75;
  }
  const std::size_t n = c.taps + 2 * 65536 + 1000;
  const std::vector<double> x = excitation(n, 7);
  double sum_abs_h = 0.0;
  for (double v : h) sum_abs_h += std::fabs(v);
  const double bound = PartitionedConvolver::kErrorBound * 32768.0 * sum_abs_h;

  PartitionedConvolver convolver(h);
  std::vector<double> z(n);
  for (std::size_t i = 0; i < n; ++i) z[i] = convolver.push(x[i]);

  std::vector<std::size_t> checked;
  for (std::size_t i = 0; i < 600; ++i) checked.push_back(i);
  const std::size_t stride = n / 1500;
  for (std::size_t i = 600; i < n; i += stride + (i % 7)) checked.push_back(i);
  checked.push_back(n - 1);
  double worst = 0.0;
  for (std::size_t i : checked) {
    const double error = std::fabs(z[i] - direct_sum(h, x, i));
    worst = std::max(worst, error);
    ASSERT_LE(error, bound) << "output " << i << " of " << c.taps << " taps";
  }
  std::printf("%zu taps, %zu levels: worst error %.3g int16 units, %.3g of max|x| sum|h|\n",
              c.taps, convolver.levels(), worst, worst / (32768.0 * sum_abs_h));
}

// Lengths at and around each level's edges (head 128, levels from 128, 2048 and 32768 taps)
// and the longest responses of the rates the room serves.
INSTANTIATE_TEST_SUITE_P(
    Responses, PartitionedConvolution,
    ::testing::Values(ConvolutionCase{"one_tap", 1, false},
                      ConvolutionCase{"head_only", 128, false},
                      ConvolutionCase{"head_and_one_tap", 129, false},
                      ConvolutionCase{"first_level_full", 2048, false},
                      ConvolutionCase{"second_level_starts", 2049, false},
                      ConvolutionCase{"tap_at_2048", 2049, true},
                      ConvolutionCase{"second_level_full", 32768, false},
                      ConvolutionCase{"tap_at_32768", 32769, true},
                      ConvolutionCase{"one_second_48k", 48000, false},
                      ConvolutionCase{"two_seconds_44k1", 88200, false},
                      ConvolutionCase{"two_seconds_96k", 192000, false},
                      ConvolutionCase{"last_tap_of_192000", 192000, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The room model: int16 loudspeaker history, a lag, a slip or a change of response.
struct RoomRun {
  std::vector<double> heard;
  bool partitioned = false;
};

RoomRun run_room(const vroom::ImpulseResponse& ir, const vroom::ImpulseResponse& after,
                 const vroom::RoomPath& path, vroom::Convolution how, std::size_t frames) {
  vroom::Room room(ir, after, path, 1, how);
  const std::vector<double> x = excitation(frames, 3);
  RoomRun run;
  run.partitioned = room.partitioned();
  for (std::size_t t = 0; t < frames; ++t) {
    // The programs' order: hear frame t, then play frame t (the lag is at least 1 here).
    run.heard.push_back(room.hear_value(t));
    room.play(t, static_cast<float>(x[t]));
  }
  return run;
}

vroom::ImpulseResponse response(const std::vector<double>& h, unsigned rate) {
  vroom::ImpulseResponse ir;
  ir.rate = rate;
  ir.length = h.size();
  for (std::size_t k = 0; k < h.size(); ++k)
    if (h[k] != 0.0) ir.taps.push_back({static_cast<std::uint32_t>(k), h[k]});
  return ir;
}

struct PathCase {
  const char* name;
  std::int64_t slip;
  bool change;
};

class RoomPaths : public ::testing::TestWithParam<PathCase> {};

// The partitioned room hears what the direct-form room hears, within the bound, through
// slips (repeated and dropped frames) and a change of response; the direct form is what auto
// picks at the programs' rate, and it is bit for bit the plain sum there.
TEST_P(RoomPaths, PartitionedFollowsTheDirectForm) {
  const PathCase& c = GetParam();
  const std::vector<double> h = decaying_room(6000, 1);
  const std::vector<double> h2 = decaying_room(3000, 2);
  vroom::RoomPath path;
  path.delay = 5;
  path.gain = 0.5;
  path.dc = 3.0;
  path.noise_rms = 2.0;
  path.seed = 9;
  if (c.slip != 0) {
    path.slip = c.slip;
    path.slip_at = 20000;
  }
  if (c.change) path.change_at = 15000;
  const std::size_t frames = 40000;
  const vroom::ImpulseResponse ir = response(h, 48000);
  const vroom::ImpulseResponse ir2 = c.change ? response(h2, 48000) : vroom::ImpulseResponse{};
  const RoomRun direct = run_room(ir, ir2, path, vroom::Convolution::kDirect, frames);
  const RoomRun fast = run_room(ir, ir2, path, vroom::Convolution::kAuto, frames);
  EXPECT_FALSE(direct.partitioned);
  EXPECT_TRUE(fast.partitioned) << "auto takes the FFT for a dense 48 kHz response";
  double sum_abs_h = 0.0;
  for (double v : h) sum_abs_h += std::fabs(v);
  const double bound = path.gain * PartitionedConvolver::kErrorBound * 32768.0 * sum_abs_h;
  for (std::size_t t = 0; t < frames; ++t)
    ASSERT_NEAR(fast.heard[t], direct.heard[t], bound) << "frame " << t;

  // At the programs' rate auto keeps the direct form: the same sums as before, exactly.
  const RoomRun at_8k = run_room(response(h, static_cast<unsigned>(lmsview::kSampleRate)),
                                 c.change ? response(h2, static_cast<unsigned>(lmsview::kSampleRate))
                                          : vroom::ImpulseResponse{},
                                 path, vroom::Convolution::kAuto, frames);
  EXPECT_FALSE(at_8k.partitioned);
  for (std::size_t t = 0; t < frames; ++t)
    ASSERT_EQ(at_8k.heard[t], direct.heard[t]) << "frame " << t;
}

INSTANTIATE_TEST_SUITE_P(Faults, RoomPaths,
                         ::testing::Values(PathCase{"steady", 0, false},
                                           PathCase{"repeated_frames", 64, false},
                                           PathCase{"dropped_frames", -3, false},
                                           PathCase{"response_change", 0, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RoomChoice, SparseResponsesTakeTheDirectFormAtAnyRate) {
  std::vector<double> h(40000, 0.0);
  h[100] = 0.5;
  h[39999] = -0.25;
  vroom::Room sparse(response(h, 96000), {}, {}, 1);
  EXPECT_FALSE(sparse.partitioned());
  vroom::Room wire(vroom::unit_impulse(), {}, {}, 1);
  EXPECT_FALSE(wire.partitioned());
}

// Impulse response files.
class ResponseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/room-files.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string text(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string sound(const std::string& name, int rate, int channels, std::size_t frames,
                    int format) {
    const std::string path = dir_ + "/" + name;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<double> samples(frames * static_cast<std::size_t>(channels), 0.0);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i % 3 == 0 ? 0.25 : 0.0;
    samples[0] = -0.5;
    sf_writef_double(f, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return path;
  }

  std::string dir_;
};

TEST_F(ResponseFiles, TextGivesItsRate) {
  vroom::ImpulseResponse ir;
  std::string error;
  ASSERT_TRUE(vroom::load_impulse_response(text("plain", "# a room\n0.5\n0\n-0.25\n"), ir, error))
      << error;
  EXPECT_EQ(ir.rate, static_cast<unsigned>(lmsview::kSampleRate));
  EXPECT_EQ(ir.length, 3u);
  ASSERT_EQ(ir.taps.size(), 2u);
  EXPECT_EQ(ir.taps[1].index, 2u);
  EXPECT_EQ(ir.taps[1].gain, -0.25);
  for (const char* header : {"# rate 48000\n", "#rate: 48000 Hz\n", "  # rate 48000\r\n"}) {
    ASSERT_TRUE(vroom::load_impulse_response(text("rated", std::string("# room\n") + header +
                                                               "0.5\n"),
                                             ir, error))
        << header << error;
    EXPECT_EQ(ir.rate, 48000u) << header;
  }
}

TEST_F(ResponseFiles, BadTextIsRefused) {
  struct Bad {
    const char* content;
    const char* message;
  };
  const std::string many_48k = "# rate 48000\n" + [] {
    std::string s;
    for (int i = 0; i < 96001; ++i) s += "0.001\n";
    return s;
  }();
  const Bad cases[] = {
      {"# rate 7999\n0.5\n", "line 1: the rate must be a whole number of Hz in 8000..96000"},
      {"# rate 96001\n0.5\n", "in 8000..96000"},
      {"# rate fast\n0.5\n", "the rate must be a whole number"},
      {"# rate 44100.5\n0.5\n", "the rate must be a whole number"},
      {"0.5\n# rate 48000\n", "line 2: the rate must come once, before the first coefficient"},
      {"# rate 48000\n# rate 44100\n0.5\n", "must come once"},
      {many_48k.c_str(), "has more than 96000 taps (2 s at 48000 Hz)"},
  };
  for (const Bad& b : cases) {
    vroom::ImpulseResponse ir;
    std::string error;
    EXPECT_FALSE(vroom::load_impulse_response(text("bad", b.content), ir, error))
        << b.message;
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
  }
  // At the programs' rate the old limit of 32768 taps (over 2 s) still holds.
  std::string long_8k;
  for (int i = 0; i < 32768; ++i) long_8k += "0.001\n";
  vroom::ImpulseResponse ir;
  std::string error;
  EXPECT_TRUE(vroom::load_impulse_response(text("long", long_8k), ir, error)) << error;
  EXPECT_FALSE(vroom::load_impulse_response(text("long", long_8k + "0.001\n"), ir, error));
}

TEST_F(ResponseFiles, SoundFilesGiveTheirRateAndSamples) {
  for (const int format : {SF_FORMAT_WAV | SF_FORMAT_FLOAT, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_24}) {
    vroom::ImpulseResponse ir;
    std::string error;
    ASSERT_TRUE(vroom::load_impulse_response(sound("ir", 96000, 1, 1000, format), ir, error))
        << error;
    EXPECT_EQ(ir.rate, 96000u);
    EXPECT_EQ(ir.length, 1000u);
    ASSERT_EQ(ir.taps.size(), 334u);
    EXPECT_EQ(ir.taps[0].gain, -0.5);  // full scale 1.0 in every format
    EXPECT_EQ(ir.taps[1].index, 3u);
    EXPECT_EQ(ir.taps[1].gain, 0.25);
  }
  struct Bad {
    int rate, channels;
    std::size_t frames;
    const char* message;
  };
  const Bad cases[] = {
      {48000, 2, 100, "has 2 channels, not one"},
      {192000, 1, 100, "is at 192000 Hz, outside 8000..96000"},
      {48000, 1, 96001, "has more than 96000 taps (2 s at 48000 Hz)"},
  };
  for (const Bad& b : cases) {
    vroom::ImpulseResponse ir;
    std::string error;
    EXPECT_FALSE(vroom::load_impulse_response(
        sound("bad.wav", b.rate, b.channels, b.frames, SF_FORMAT_WAV | SF_FORMAT_FLOAT), ir,
        error));
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
  }
}

}  // namespace
