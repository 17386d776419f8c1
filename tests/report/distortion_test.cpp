// The sweep's harmonic distortion table as the report reads it (distortion_table.h) and draws it
// (png_plot.h's fifth panel): the table the measurement writes read back figure for figure, the
// tables that are refused, closed-form levels found at the rows the panel's axis gives, empty
// cells left undrawn, and a picture without a table exactly as it was.
#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "distortion_fixture.h"
#include "distortion_table.h"
#include "png_plot.h"
#include "room_parameters.h"
#include "smoothed_response.h"
#include "sweep.h"
#include "synthetic.h"

namespace lmsview::report {
namespace {

namespace fs = std::filesystem;
namespace spectrum = lmsview::spectrum;
using testing::band_hz;
using testing::kLevelDb;
using testing::kNoiseDb;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The table lmsview_measure writes, through its own writer, read back: every figure to the
// CSV's two decimals, an empty cell (NaN) as no figure; and the report looks for it under the
// name the measurement gives it.
TEST(DistortionTable, ReadsTheMeasurementsOwnTable) {
  measure::SweepSettings settings;
  settings.rate = 48000;
  ASSERT_EQ(measure::resolve_sweep(settings), "");
  const measure::ExponentialSweep sweep(settings);
  measure::Distortion d;
  for (const double f : {100.0, 1000.0, 5000.0}) {
    measure::DistortionBand b;
    b.frequency_hz = f;
    for (int k = 2; k <= 5; ++k) {
      b.harmonic[k] = k * f < 12000.0 ? std::pow(10.0, -(3.0 + k) - f / 1e4) : kNaN;  // -50.01 dB ...
      b.noise[k] = k * f < 12000.0 ? 1e-9 * k : kNaN;
    }
    b.harmonic[3] = f == 1000.0 ? kNaN : b.harmonic[3];  // under the noise
    b.thd = 0.0;
    for (int k = 2; k <= 5; ++k) b.thd += std::isnan(b.harmonic[k]) ? 0.0 : b.harmonic[k];
    d.bands.push_back(b);
  }
  const DistortionRead read = parse_distortion_csv(measure::distortion_csv(d, sweep, "x.wav"), "x.distortion.csv", 48000);
  ASSERT_TRUE(read.ok()) << read.error;
  const DistortionTable& t = read.table;
  ASSERT_EQ(t.frequency_hz.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const measure::DistortionBand& b = d.bands[i];
    EXPECT_EQ(t.frequency_hz[i], b.frequency_hz);
    EXPECT_NEAR(t.thd_db[i], 10.0 * std::log10(b.thd), 0.005);
    for (int k = 2; k <= 5; ++k) {
      const double want = 10.0 * std::log10(b.harmonic[k]), noise = 10.0 * std::log10(b.noise[k]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(t.harmonic_db[k][i])) << b.frequency_hz << " Hz, H" << k;
      } else {
        EXPECT_NEAR(t.harmonic_db[k][i], want, 0.005) << b.frequency_hz << " Hz, H" << k;
      }
      if (std::isnan(noise)) {
        EXPECT_TRUE(std::isnan(t.noise_db[k][i])) << b.frequency_hz << " Hz, H" << k;
      } else {
        EXPECT_NEAR(t.noise_db[k][i], noise, 0.005) << b.frequency_hz << " Hz, H" << k;
      }
    }
  }
  // Measured at 48 kHz: not the table of a 44.1 kHz response.
  const DistortionRead other = parse_distortion_csv(measure::distortion_csv(d, sweep, "x.wav"), "x.distortion.csv", 44100);
  EXPECT_NE(other.error.find("x.distortion.csv:3: the table was measured at 48000 Hz, the response is at 44100 Hz"),
            std::string::npos)
      << other.error;

  // Where the measurement writes the table, the report looks for it.
  const struct {
    const char* response;
    const char* table;
  } names[] = {{"x.wav", "x.distortion.csv"},         {"dir.d/Take 2.WAV", "dir.d/Take 2.distortion.csv"},
               {"out.txt", "out.distortion.csv"},     {"a.flac", "a.flac.distortion.csv"},
               {"wav", "wav.distortion.csv"},         {".wav", ".distortion.csv"},
               {"x.wav.bak", "x.wav.bak.distortion.csv"}};
  for (const auto& n : names) {
    EXPECT_EQ(distortion_csv_path(n.response), n.table) << n.response;
    EXPECT_EQ(measure::distortion_csv_path(n.response), n.table) << n.response;
  }
}

// What is refused, each with the file, the line where there is one, and the fault; never a
// table half read.
TEST(DistortionTable, RefusesMalformedAndForeignTables) {
  const std::string good = testing::distortion_csv(48000);
  ASSERT_TRUE(parse_distortion_csv(good, "t.csv", 48000).ok()) << parse_distortion_csv(good, "t.csv", 48000).error;
  const std::string header = testing::distortion_header();
  ASSERT_EQ(std::count(header.begin(), header.end(), ','), 14) << "15 columns";
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // The first row, the 24.8 Hz band, is line 5: "24.8,-38.24,...,-40.00,1.0000,-90.00,-43.00,...".
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"the frequency table's header",
       replaced(header, "frequency_hz,magnitude_db,magnitude_smoothed_db,phase_deg,phase_smoothed_deg"),
       "t.csv:4: no column thd_db: not a harmonic distortion table"},
      {"a column missing", replaced(",h3_noise_db", ""), "t.csv:4: no column h3_noise_db"},
      {"a column twice", replaced("h2_percent", "h2_db"), "t.csv:4: the column h2_db is named twice"},
      {"a word for a number", replaced("24.8,", "24.8Hz,"), "t.csv:5: frequency_hz '24.8Hz' is not a finite number"},
      {"a decimal comma", replaced("-40.00,", "-40,00,"), "t.csv:5: 16 cells where the header names 15"},
      {"a cell short", replaced(",-90.00,", ","), "t.csv:5: 14 cells where the header names 15"},
      {"nan", replaced("-40.00,", "nan,"), "t.csv:5: h2_db 'nan' is not a finite number"},
      {"infinity", replaced("-90.00,", "-inf,"), "t.csv:5: h2_noise_db '-inf' is not a finite number"},
      {"a blank", replaced("-40.00,", " -40.00,"), "t.csv:5: h2_db ' -40.00' is not a finite number"},
      {"no frequency", replaced("24.8,", ","), "t.csv:5: no frequency_hz"},
      {"frequencies not rising", replaced((std::string("\n") += testing::cell(band_hz(-15), 1)) += ",", "\n24.8,"),
       "t.csv:6: the frequency '24.8' Hz does not rise"},
      {"past the Nyquist frequency", replaced("24.8,", "24000.0,"), "lies outside 0 to the response's Nyquist"},
      {"another rate", replaced("rate_hz: 48000", "rate_hz: 44100"),
       "t.csv:2: the table was measured at 44100 Hz, the response is at 48000 Hz: not its table"},
      {"no rate", replaced("# sample_rate_hz: 48000\n", ""), "t.csv: no '# sample_rate_hz:' line"},
      {"two rates", replaced("# bands", "# sample_rate_hz: 48000\n# bands"), "t.csv:3: a second sample rate line"},
      {"an empty line", replaced("\n24.8,", "\n\n24.8,"), "t.csv:5: an empty line"},
      {"no rows", good.substr(0, good.find(header) + header.size() + 1), "t.csv: no rows"},
      {"nothing", "", "t.csv: no '# sample_rate_hz:' line"},
  };
  for (const Case& c : cases) {
    const DistortionRead r = parse_distortion_csv(c.bytes, "t.csv", 48000);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << c.what << ": one line";
    EXPECT_TRUE(r.table.empty()) << c.what << ": never half read";
  }
  // Re-saved with CR LF line ends: the same table.
  std::string crlf;
  for (const char ch : good) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const DistortionRead r = parse_distortion_csv(crlf, "t.csv", 48000);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.table.harmonic_db[3][0], kLevelDb[3]);

  EXPECT_NE(read_distortion_csv("/nonexistent/x.distortion.csv", 48000).error.find(
                "/nonexistent/x.distortion.csv: No such file or directory"),
            std::string::npos);
}

// The picture, read back through cairo.
struct Picture {
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface{nullptr, cairo_surface_destroy};
  int width = 0, height = 0, stride = 0;
  const unsigned char* data = nullptr;
  explicit Picture(const fs::path& path) : surface(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy) {
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
    width = cairo_image_surface_get_width(surface.get());
    height = cairo_image_surface_get_height(surface.get());
    stride = cairo_image_surface_get_stride(surface.get());
    data = cairo_image_surface_get_data(surface.get());
  }
  // How much of `rgb` (0..255) over white the pixel holds: 1 the colour itself, 0 white; -1 for
  // a pixel that is not on the way from white to it (another colour, or a blend of two).
  double share(int x, int y, const double (&rgb)[3]) const {
    const unsigned char* p = data + y * stride + x * 4;  // B, G, R, x in memory
    const double got[3] = {static_cast<double>(p[2]), static_cast<double>(p[1]), static_cast<double>(p[0])};
    double along = 0.0, length = 0.0;
    for (int c = 0; c < 3; ++c) {
      along += (255.0 - got[c]) * (255.0 - rgb[c]);
      length += (255.0 - rgb[c]) * (255.0 - rgb[c]);
    }
    const double a = along / length;
    for (int c = 0; c < 3; ++c) {
      if (std::fabs(255.0 - a * (255.0 - rgb[c]) - got[c]) > 12.0) return -1.0;
    }
    return a;
  }
};

// The curves' colours as the panel's header names them: THD black, H2 blue, H3 red, H4 green,
// H5 orange (0..1 as cairo takes them, times 255).
constexpr double kColour[6][3] = {{0, 0, 0},
                                  {0, 0, 0},
                                  {25.5, 89.25, 178.5},
                                  {204.0, 38.25, 25.5},
                                  {51.0, 153.0, 51.0},
                                  {229.5, 140.25, 12.75}};
constexpr double kThdColour[3] = {25.5, 25.5, 25.5};

class DistortionPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("lmsview-distortion-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    w.assign(24000, 0.0f);  // 0.5 s at 48 kHz: a pulse and a little noise
    testing::add_pulse(w, 480.0, 0.5);
    testing::add_noise(w, 1e-5, 7);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string draw(const std::string& name, const DistortionTable* t) const {
    const Analysis a = analyse(w, kRate);
    const RoomParameters room = room_parameters(w, a, kOctaveBands);
    const std::string path = (dir / name).string();
    const std::string error = write_png(path, "t", w, a, room, spectrum::smoothed_response(w, 6, kRate), false, t);
    return error.empty() ? path : "error: " + error;
  }

  static constexpr double kRate = 48000.0;
  fs::path dir;
  std::vector<float> w;
};

// Closed-form levels at the rows the documented axis gives: from 20 Hz at the area's left edge
// to 24 kHz at its right, logarithmic; from kDistortionSpanDb under the top to the top, the top
// 3 dB over the highest figure rounded up to 10 dB: the THD of -38.24 dB gives -30 dB.
TEST_F(DistortionPanel, DrawsEachCurveAtItsLevelAndNothingWhereACellIsEmpty) {
  const DistortionRead read = parse_distortion_csv(testing::distortion_csv(kRate), "t.csv", kRate);
  ASSERT_TRUE(read.ok()) << read.error;
  const DbRange range = distortion_range(read.table);
  EXPECT_EQ(range.top, -30.0);
  EXPECT_EQ(range.bottom, -110.0);
  const std::string path = draw("d.png", &read.table);
  ASSERT_EQ(path.find("error"), std::string::npos) << path;
  const Picture pic(path);
  ASSERT_NE(pic.data, nullptr);
  ASSERT_EQ(pic.width, kPlotWidth);
  ASSERT_EQ(pic.height, kPlotHeightWithDistortion);

  const PlotArea area = distortion_area();
  const auto x_of = [&](double hz) {
    return static_cast<int>(std::lround(area.left + area.width * std::log(hz / 20.0) / std::log(24000.0 / 20.0)));
  };
  const auto y_of = [&](double db) { return area.top + area.height * (-30.0 - db) / 80.0; };
  // The rows of the area's columns [from, to) that hold `rgb`: each must lie within 2.5 px of
  // one of `levels`, and each level must hold some; with no levels, none may.
  const auto expect_rows = [&](const char* what, double from_hz, double to_hz, const double (&rgb)[3],
                               std::vector<double> levels) {
    std::vector<int> near(levels.size(), 0);
    int stray = 0, stray_row = 0;
    for (int x = x_of(from_hz) + 6; x < x_of(to_hz) - 6; ++x) {
      for (int y = static_cast<int>(area.top) + 2; y < static_cast<int>(area.top + area.height) - 2; ++y) {
        if (pic.share(x, y, rgb) < 0.5) continue;
        bool found = false;
        for (size_t i = 0; i < levels.size(); ++i) {
          if (std::fabs(y + 0.5 - y_of(levels[i])) <= 2.5) {
            ++near[i];
            found = true;
          }
        }
        if (!found) ++stray, stray_row = y;
      }
    }
    EXPECT_EQ(stray, 0) << what << " from " << from_hz << " Hz: e.g. row " << stray_row;
    for (size_t i = 0; i < levels.size(); ++i) EXPECT_GT(near[i], 5) << what << " at " << levels[i] << " dB";
  };
  const double all_thd = testing::thd_db(-5, kRate);  // H2 to H5 given
  // From 315 to 400 Hz and 2 to 2.5 kHz every harmonic and its noise floor are there.
  for (const int n : {-5, 3}) {
    expect_rows("THD", band_hz(n), band_hz(n + 1), kThdColour, {all_thd});
    for (int k = 2; k <= 5; ++k) {
      const std::string name = std::string("H") += std::to_string(k);  // no "H" + std::string: see the fixture
      expect_rows(name.c_str(), band_hz(n), band_hz(n + 1), kColour[k], {kLevelDb[k], kNoiseDb[k]});
    }
  }
  // Harmonic 3 under the noise in the 1 kHz band: no line on either side of it, its noise floor
  // still drawn.
  expect_rows("H3 under the noise", band_hz(-1), band_hz(1), kColour[3], {kNoiseDb[3]});
  // Past the sweep: H5 from 4.8 kHz, H4 from 6 kHz, H3 from 8 kHz - neither the harmonic nor
  // its noise floor (the last bands given: 4, 5.04 and 6.35 kHz).
  expect_rows("H5 past the sweep", band_hz(6), 24000.0, kColour[5], {});
  expect_rows("H4 past the sweep", band_hz(7), 24000.0, kColour[4], {});
  expect_rows("H3 past the sweep", band_hz(8), 24000.0, kColour[3], {});
  expect_rows("H4 from 4 to 5 kHz, where H5 has stopped", band_hz(6), band_hz(7), kColour[4], {kLevelDb[4], kNoiseDb[4]});
  // Left of the first band (24.8 Hz) and right of the last (10.1 kHz): nothing.
  for (int k = 2; k <= 5; ++k) expect_rows("under the first band", 20.0, band_hz(-16), kColour[k], {});
  expect_rows("THD past the last band", band_hz(10), 24000.0, kThdColour, {});
}

// No table, or an empty one: the picture as it was without the panel, byte for byte. With one:
// the same picture over the first kPlotHeight rows, the panel under it.
TEST_F(DistortionPanel, APictureWithoutATableIsUnchangedAndOneWithAGrowsByThePanel) {
  const std::string plain = draw("plain.png", nullptr);
  const DistortionTable empty;
  const std::string none = draw("none.png", &empty);
  const DistortionRead read = parse_distortion_csv(testing::distortion_csv(kRate), "t.csv", kRate);
  ASSERT_TRUE(read.ok()) << read.error;
  const std::string with = draw("with.png", &read.table);
  const auto bytes = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_FALSE(bytes(plain).empty()) << plain;
  EXPECT_EQ(bytes(plain), bytes(none));
  const Picture a(plain), b(with);
  ASSERT_NE(a.data, nullptr);
  ASSERT_NE(b.data, nullptr);
  EXPECT_EQ(a.height, kPlotHeight);
  ASSERT_EQ(b.height, kPlotHeightWithDistortion);
  ASSERT_EQ(a.stride, b.stride);
  int differing = 0;
  for (int y = 0; y < kPlotHeight; ++y) differing += std::memcmp(a.data + y * a.stride, b.data + y * b.stride, static_cast<size_t>(a.width) * 4) != 0;
  EXPECT_EQ(differing, 0) << "rows of the four panels changed by the fifth";
  int drawn = 0;
  for (int y = kPlotHeight; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) drawn += b.data[y * b.stride + x * 4] < 128;
  }
  EXPECT_GT(drawn, 2000) << "the panel under them";
}

// A table with no harmonic over the noise (a linear loop): the panel says so and draws only
// the noise floors.
TEST_F(DistortionPanel, SaysWhenNoHarmonicStandsOverTheNoise) {
  std::string csv = testing::distortion_csv(kRate);
  DistortionRead read = parse_distortion_csv(csv, "t.csv", kRate);
  ASSERT_TRUE(read.ok()) << read.error;
  DistortionTable t = read.table;
  for (double& v : t.thd_db) v = kNaN;
  for (int k = 2; k <= 5; ++k) {
    for (double& v : t.harmonic_db[k]) v = kNaN;
  }
  EXPECT_EQ(distortion_range(t).top, -80.0) << "the highest noise floor, -90 dB, and 3 dB";
  const Picture pic(draw("linear.png", &t));
  ASSERT_NE(pic.data, nullptr);
  const PlotArea area = distortion_area();
  // The note's ink in the area's top left corner, where the curves would be.
  int ink = 0;
  for (int y = static_cast<int>(area.top) + 4; y < static_cast<int>(area.top) + 24; ++y) {
    for (int x = static_cast<int>(area.left) + 4; x < static_cast<int>(area.left) + 200; ++x) ink += pic.share(x, y, kThdColour) > 0.5;
  }
  EXPECT_GT(ink, 50);
}

}  // namespace
}  // namespace lmsview::report
