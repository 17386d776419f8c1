// The reader accepts every result the programs can write, value for value. (What it refuses
// is tested on the real program: tests/report/program_test.cpp.)
#include "result_reader.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>

#include "synthetic.h"

namespace lmsview::report {
namespace {

TEST(Reader, ReadsEveryValueTheProgramsWrite) {
  std::vector<float> w = testing::silence();
  testing::add_noise(w, 0.01, 5);
  // Values of every magnitude, as a measurement holds them.
  for (size_t i = 100; i < 400; ++i) w[i] = std::ldexp(w[i], static_cast<int>(i % 80) - 40);
  // Values whose text is exact read back exactly; the extremes of a float are accepted.
  const float exact[] = {0.0f, -0.0f, 0.25f, -1.0f, 1234567.0f, 0.5f, 3.0e38f};
  const float extreme[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                           1e-40f, 12345678.0f};
  for (size_t i = 0; i < std::size(exact); ++i) w[i] = exact[i];
  for (size_t i = 0; i < std::size(extreme); ++i) w[20 + i] = extreme[i];

  const std::string text = testing::result_text(w);
  const ReadResult r = parse_result(text, "x");
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.taps.size(), w.size());
  // The programs write seven significant digits, fewer than a float holds: what is read is a
  // float they would write as the very same text, within half a unit of the seventh digit.
  EXPECT_EQ(testing::result_text(r.taps), text);
  for (size_t i = 0; i < w.size(); ++i) {
    const double bound = std::fabs(static_cast<double>(w[i])) * 5.0000001e-7 + 1e-45;
    ASSERT_LE(std::fabs(static_cast<double>(r.taps[i]) - w[i]), bound) << "tap " << i;
  }
  for (size_t i = 0; i < std::size(exact); ++i) {
    EXPECT_EQ(std::memcmp(&r.taps[i], &exact[i], sizeof(float)), 0) << "tap " << i;
  }
}

}  // namespace
}  // namespace lmsview::report

namespace lmsview::report {
namespace {

// Sound files of every sample format the measuring programs people use write, at the rates
// from 8 to 192 kHz: read back through the report's reader, each channel as written (integers
// to within their quantisation step), the rate as stored.
TEST(Reader, ReadsSoundFilesOfEveryFormatAndRate) {
  struct Format {
    int subtype;
    const char* name;
    double step;  // quantisation step of +-1 full scale
  };
  const Format formats[] = {{SF_FORMAT_PCM_16, "16-bit integer", 1.0 / 32768.0},
                            {SF_FORMAT_PCM_24, "24-bit integer", 1.0 / 8388608.0},
                            {SF_FORMAT_PCM_32, "32-bit integer", 1.0 / 2147483648.0},
                            {SF_FORMAT_FLOAT, "32-bit float", 0.0}};
  const std::string path = ::testing::TempDir() + "reader-" + std::to_string(::getpid()) + ".wav";
  for (const int rate : {8000, 44100, 48000, 96000, 192000}) {
    for (const Format& f : formats) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << f.name);
      // Two channels: the response in the second, its negative halved in the first.
      const size_t frames = static_cast<size_t>(rate / 10);
      std::vector<float> response(frames, 0.0f);
      testing::add_noise(response, 0.01, static_cast<unsigned>(rate));
      response[frames / 3] = 0.75f;
      std::vector<float> interleaved;
      for (const float v : response) {
        interleaved.push_back(-0.5f * v);
        interleaved.push_back(v);
      }
      SF_INFO info = {};
      info.samplerate = rate;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | f.subtype;
      SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
      ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
      ASSERT_EQ(sf_writef_float(out, interleaved.data(), static_cast<sf_count_t>(frames)), static_cast<sf_count_t>(frames));
      sf_close(out);

      for (const int channel : {1, 2}) {
        const ReadResult r = read_response(path, channel);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.rate_hz, rate);
        EXPECT_EQ(r.what, std::string("WAV, ") + f.name + ", channel " + std::to_string(channel) + " of 2");
        ASSERT_EQ(r.taps.size(), frames);
        for (size_t i = 0; i < frames; ++i) {
          const double expected = channel == 2 ? response[i] : -0.5f * response[i];
          ASSERT_NEAR(r.taps[i], expected, f.step) << "frame " << i;
        }
      }
    }
  }
  std::remove(path.c_str());
}

TEST(Reader, ReadsTheVirtualRoomsTextResponses) {
  // The room's own files: one coefficient a line, comments, a "# rate" line or the programs'
  // rate; and what it refuses, by file and line.
  struct Case {
    const char* text;
    double rate_hz;
    std::vector<float> taps;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {"# a room\n0\n0.5\n  -0.25 \n\n1e-3\n", 8000.0, {0.0f, 0.5f, -0.25f, 1e-3f}, ""},
      {"# rate 48000\n0.5\n", 48000.0, {0.5f}, ""},
      {"#rate: 96000 Hz\r\n0.5\r\n0\r\n", 96000.0, {0.5f, 0.0f}, ""},
      {"# rate +44100\n0.5\n", 44100.0, {0.5f}, ""},  // as the room reads it
      {"# rate\n0.5\n", 0.0, {}, "x:1: the rate must be a whole number of Hz from 8000 to 192000: '# rate'"},
      {"# a rate of 48000\n0.5\n", 8000.0, {0.5f}, ""},
      {"0.5\n# rate 48000\n", 0.0, {}, "x:2: the rate must come once, before the first coefficient"},
      {"# rate 48000\n# rate 48000\n0\n", 0.0, {}, "x:2: the rate must come once, before the first coefficient"},
      {"# rate 4000\n0.5\n", 0.0, {}, "x:1: the rate must be a whole number of Hz from 8000 to 192000: '# rate 4000'"},
      {"# rate 48 kHz\n0.5\n", 0.0, {}, "x:1: the rate must be a whole number of Hz from 8000 to 192000: '# rate 48 kHz'"},
      {"0.5\n0.5 0.25\n", 0.0, {}, "x:2: not a coefficient: '0.5 0.25'"},
      {"0.5\nnan\n", 0.0, {}, "x:2: not a coefficient: 'nan'"},
      {"1e39\n", 0.0, {}, "x:1: not a coefficient: '1e39'"},
      {"# only a comment\n", 0.0, {}, "x: no coefficient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ReadResult r = parse_text_response(c.text, "x");
    EXPECT_EQ(r.error, c.error);
    if (r.ok()) {
      EXPECT_EQ(r.rate_hz, c.rate_hz);
      EXPECT_EQ(r.taps, c.taps);
    }
  }
  // Told from a result file by its first line; the room's small room read from its file.
  const ReadResult room = read_response(LMSVIEW_ROOMS "/small-room", 1);
  ASSERT_TRUE(room.ok()) << room.error;
  EXPECT_EQ(room.rate_hz, 8000.0);
  EXPECT_EQ(room.taps[20], 0.5f);
  const std::string path = ::testing::TempDir() + "text-" + std::to_string(::getpid()) + ".txt";
  for (const char* text : {"0\n0.5\n", "# rate 44100\n0.5\n"}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
    const ReadResult r = read_response(path, 1);
    EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.taps.back(), 0.5f);
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace lmsview::report
