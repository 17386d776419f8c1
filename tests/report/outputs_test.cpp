// The report's files, read back through their own libraries: the WAV through libsndfile, the
// PNG through cairo; and the magnitude response against responses with known spectra.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "analysis.h"
#include "png_plot.h"
#include "magnitude_response.h"
#include "room_parameters.h"
#include "smoothed_response.h"
#include "synthetic.h"
#include "wav_writer.h"

namespace lmsview::report {
namespace {

namespace spectrum = lmsview::spectrum;

namespace fs = std::filesystem;

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("lmsview-report-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

std::vector<float> a_room() {
  std::vector<float> w = testing::silence();
  testing::add_noise(w, 1e-6, 3);
  testing::add_pulse(w, 296.3, -0.5);
  testing::add_decay(w, 300, 0.02, 0.3, 4);
  w[3999] = std::numeric_limits<float>::denorm_min();
  w[0] = -0.0f;
  return testing::through_result_file(w);
}

TEST_F(Outputs, WavHoldsTheTapsFromSampleZero) {
  const std::vector<float> w = a_room();
  const std::string path = (dir / "ir.wav").string();
  ASSERT_EQ(write_wav(path, w, testing::kRate), "");

  SF_INFO info = {};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.samplerate, 8000);
  EXPECT_EQ(info.channels, 1);
  ASSERT_EQ(info.frames, static_cast<sf_count_t>(w.size()));
  std::vector<float> back(w.size() + 1, 1.0f);
  EXPECT_EQ(sf_read_float(f, back.data(), static_cast<sf_count_t>(back.size())), static_cast<sf_count_t>(w.size()));
  sf_close(f);
  EXPECT_EQ(std::memcmp(back.data(), w.data(), w.size() * sizeof(float)), 0) << "not the taps bit for bit";
}

TEST_F(Outputs, UnwritablePathsAreReportedAndNothingIsRemoved) {
  const std::vector<float> w = a_room();
  // A directory where the file should go: it must still be there afterwards.
  const fs::path taken = dir / "taken";
  fs::create_directory(taken);
  const std::string wav_error = write_wav(taken.string(), w, testing::kRate);
  EXPECT_NE(wav_error.find(taken.string()), std::string::npos) << wav_error;
  const Analysis a = analyse(w, testing::kRate);
  const RoomParameters room = room_parameters(w, a, kOctaveBands);
  const spectrum::SmoothedResponse smoothed = spectrum::smoothed_response(w, 6, testing::kRate);
  const std::string png_error = write_png(taken.string(), "t", w, a, room, smoothed);
  EXPECT_NE(png_error.find(taken.string() + ": Is a directory"), std::string::npos) << png_error;
  EXPECT_TRUE(fs::is_directory(taken));

  const std::string missing = (dir / "no-such-dir" / "x.png").string();
  EXPECT_NE(write_png(missing, "t", w, a, room, smoothed).find(missing + ": No such file or directory"),
            std::string::npos);
  EXPECT_NE(write_wav(missing, w, testing::kRate), "");
}

TEST(ImpulsePanel, SpansFromJustBeforeTheStartToWhereTheDecayMeetsTheNoise) {
  // A 0.3 s decay from 10 ms in a 2 s response, noise 60 dB under its start: the decay meets
  // the noise 0.3 s after the start, so the panel runs from 8 ms to 310 ms plus a tenth of
  // that span (340 ms) rather than over all 2000 ms; with `whole`, over all of them.
  constexpr double kRate = 48000.0;
  std::vector<float> w(static_cast<size_t>(2.0 * kRate), 0.0f);
  testing::add_decay(w, 480, 0.1, 0.3, 4, 1 << 30, kRate);
  testing::add_noise(w, 0.1 * 1e-3, 5);
  const Analysis a = analyse(w, kRate);
  ASSERT_TRUE(a.decay.floor_found);
  const TimeSpan view = impulse_view(a, w.size(), false);
  EXPECT_DOUBLE_EQ(view.from_ms, 8.0);
  EXPECT_NEAR(view.to_ms, 340.0, 10.0);
  const TimeSpan all = impulse_view(a, w.size(), true);
  EXPECT_EQ(all.from_ms, 0.0);
  EXPECT_EQ(all.to_ms, 2000.0);
}

TEST_F(Outputs, PngHasTheStatedSizeAndFourDrawnPanels) {
  const std::vector<float> w = a_room();
  const std::string path = (dir / "plot.png").string();
  const Analysis a = analyse(w, testing::kRate);
  const RoomParameters room = room_parameters(w, a, kOctaveBands);
  ASSERT_TRUE(room.bands[2].decay.t30.has_value()) << "the fixture needs a T30 bar in the 500 Hz band";
  ASSERT_EQ(write_png(path, "a title", w, a, room, spectrum::smoothed_response(w, 6, testing::kRate)), "");

  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), kPlotWidth);
  EXPECT_EQ(cairo_image_surface_get_height(s), kPlotHeight);
  // Each quarter of the picture holds the blue traces of its plot (in the third, the T30 bars).
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int quarter = 0; quarter < 4; ++quarter) {
    int blue = 0;
    for (int y = quarter * kPlotHeight / 4; y < (quarter + 1) * kPlotHeight / 4; ++y) {
      for (int x = 0; x < cairo_image_surface_get_width(s); ++x) {
        const unsigned char* p = data + y * stride + x * 4;  // B, G, R, x in memory
        blue += p[0] > 150 && p[2] < 80;
      }
    }
    EXPECT_GT(blue, 200) << "panel " << quarter;
  }
  // The start every sum begins from (37 ms) is marked by a purple dashed line in the first two
  // panels, and only there: purple pixels left of the legends, at most a few columns wide.
  for (int quarter = 0; quarter < 4; ++quarter) {
    int purple = 0, left = kPlotWidth, right = 0;
    for (int y = quarter * kPlotHeight / 4; y < (quarter + 1) * kPlotHeight / 4; ++y) {
      for (int x = 0; x < kPlotWidth / 2; ++x) {
        const unsigned char* p = data + y * stride + x * 4;
        if (p[2] > p[1] + 40 && p[0] > p[1] + 40) {
          ++purple;
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    if (quarter < 2) {
      EXPECT_GT(purple, 60) << "panel " << quarter;
      EXPECT_LE(right - left, 3) << "panel " << quarter;
    } else {
      EXPECT_EQ(purple, 0) << "panel " << quarter;
    }
  }
  cairo_surface_destroy(s);
}

TEST(Spectrum, KnownResponses) {
  std::vector<float> w = testing::silence();
  w[0] = 0.5f;  // a flat gain of one half
  spectrum::Spectrum s = spectrum::magnitude_response(w, testing::kRate);
  EXPECT_EQ(s.bin_hz, 2.0);
  ASSERT_EQ(s.magnitude_db.size(), 2001u);
  for (const double level : s.magnitude_db) ASSERT_NEAR(level, 20.0 * std::log10(0.5), 1e-9);

  // Two equal taps one sample apart: |H(f)| = |cos(pi f / 8000)|, zero at 4000 Hz.
  w[1] = 0.5f;
  s = spectrum::magnitude_response(w, testing::kRate);
  for (const size_t k : {0u, 1u, 500u, 1000u, 1999u}) {
    const double f = static_cast<double>(k) * s.bin_hz;
    EXPECT_NEAR(s.magnitude_db[k], 20.0 * std::log10(std::cos(M_PI * f / 8000.0)), 1e-6) << f << " Hz";
  }
  EXPECT_LT(s.magnitude_db[2000], -200.0);
}

}  // namespace
}  // namespace lmsview::report
