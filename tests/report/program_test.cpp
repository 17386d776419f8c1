// The lmsview_report program itself: its command line, the files it refuses (each with one
// message naming the file, and the line of a result file, status 2 and nothing written), the
// sound files it reads at their own rate, its JSON.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "analysis.h"
#include "distortion_fixture.h"
#include "frequency_table.h"
#include "png_plot.h"
#include "smoothed_response.h"
#include "synthetic.h"

namespace lmsview::report {
namespace {

namespace spectrum = lmsview::spectrum;

namespace fs = std::filesystem;

// The result of one run: `status` stays -1 only if never set; `run` fills it with the exit code,
// or 128 plus the signal number when the program was killed, so a crash can never pass for
// statuses 0, 1 or 2.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads the whole file as raw bytes (binary mode, no newline translation), so CR LF result files
// and PNG or WAV bytes compare exactly as written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed, and so flushed and closed, at the end of the statement, so
// the file is complete on disk before any following `run` forks the program.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test gets its own directory named by the process id and the test name, so parallel test
// processes and different tests never share files; the program runs inside it.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("lmsview-report-program-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run that died with the same pid and test name, so
    // `files()` sees only what this test makes.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Removes every input and output the test made, links included.
  void TearDown() override { fs::remove_all(dir); }

  // Runs the program in `dir` with the arguments; stdout and stderr go to files. A finite
  // `file_size_limit` (bytes) makes any larger write fail (EFBIG), as a full disk would.
  Outcome run(const std::vector<std::string>& args, rlim_t file_size_limit = RLIM_INFINITY) const {
    // Both capture files start with a dot and are removed again before returning, so `files()`
    // afterwards lists only what the test and the program wrote.
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    // The child sets up its working directory, output files and limits, then replaces itself with
    // the program; the parent waits for it and collects the outcome.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Relative names in the arguments, and the default input out.txt, then resolve inside `dir`;
      // any setup step that fails exits with 127, a status the program itself is never expected to
      // give.
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      // O_TRUNC makes each run's stdout and stderr start empty, even though the same two paths are
      // reused for every run.
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // Left alone for the default RLIM_INFINITY, so ordinary runs have no limit on file size.
      if (file_size_limit != RLIM_INFINITY) {
        // By default exceeding RLIMIT_FSIZE raises SIGXFSZ, which kills the process; ignored (and
        // an ignored signal stays ignored across execv), the write that passes the limit fails
        // with EFBIG instead and the program can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit alike, so the program cannot raise the soft limit back up.
        const rlimit limit{file_size_limit, file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
      }
      // `execv` takes `char* const[]` but does not change the strings, hence the casts; argv[0] is
      // the program's own path.
      std::vector<char*> argv{const_cast<char*>(LMSVIEW_REPORT_PROGRAM)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // `execv` needs the argument list to end in a null pointer.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // `waitpid` blocks until the child has ended, so both capture files are complete when they are
    // read.
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome r;
    // Mirrors the shell's convention: a normal exit gives its code, a death by signal 128 plus the
    // signal number.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // A capture file that was never created (the child exited before opening it) reads as empty.
    r.out = slurp(out);
    r.err = slurp(err);
    fs::remove(out);
    // Removed here rather than in TearDown so that tests comparing `files()` against an exact list
    // are not disturbed by them.
    fs::remove(err);
    return r;
  }

  // Sorted, because directory order is unspecified and the tests compare against lists in
  // alphabetical order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir;
};

// A well-formed result file at `testing::kRate` (8000 Hz, going by the tests' expectations): faint
// noise and a pulse at tap 296, which the program reports as 296 / 8000 = 37.000 ms.
std::string valid_result() {
  std::vector<float> w = testing::silence();
  testing::add_noise(w, 1e-4, 1);
  testing::add_pulse(w, 296.0, 0.5);
  return testing::result_text(w);
}

// The valid result with line `line` (1-based, without its CR LF) replaced.
std::string with_line(int line, const std::string& replacement) {
  // Each call rebuilds the valid text, so cases never share a modified copy.
  std::string bytes = valid_result();
  size_t start = 0;
  for (int i = 1; i < line; ++i) start = bytes.find("\r\n", start) + 2;
  const size_t end = bytes.find("\r\n", start);
  // Only the line's content is replaced and its CR LF stays; an empty replacement therefore leaves
  // two CR LF pairs in a row, which the program reports as a line found to be '\x0d\x0a'.
  return bytes.replace(start, end - start, replacement);
}

TEST_F(Program, MalformedFilesAreRefusedWithFileAndLine) {
  const std::string good = valid_result();
  std::string lf_only = good;
  size_t seventh = 0;
  for (int i = 1; i < 7; ++i) seventh = lf_only.find("\r\n", seventh) + 2;
  lf_only.erase(lf_only.find("\r\n", seventh), 1);  // the CR of line 7
  std::string cr_only = good;
  // Erases the LF after every CR, so no line ever ends and the whole file counts as one over-long
  // first line, its length being the file's size.
  for (size_t p = 0; (p = cr_only.find("\r\n", p)) != std::string::npos;) cr_only.erase(p + 1, 1);
  std::string huge;
  while (huge.size() < 4'000'000) huge += good;

  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // after "lmsview_report: bad.txt"
  };
  // Each message is compared as a prefix after "lmsview_report: bad.txt", so a case may give only
  // the start of a longer message; "one line short" cuts at the last line's " 3999", leaving 3999
  // whole lines, and an empty line after the last one counts as a 4001st line.
  const Case cases[] = {
      {"empty", "", ":1: the file is empty"},
      {"one line short", good.substr(0, good.rfind(" 3999")), ":4000: the file ends after 3999 lines"},
      {"one line more", good + " 4000          0\r\n", ":4001: more than 4000 lines"},
      {"an empty line at the end", good + "\r\n", ":4001: more than 4000 lines"},
      {"no CR LF on the last line", good.substr(0, good.size() - 2), ":4000: the file ends inside this line"},
      {"LF without CR", lf_only, ":7: the line ends in LF without CR"},
      {"CR without LF everywhere", cr_only, ":1: " + std::to_string(cr_only.size()) + " bytes, longer"},
      {"a byte-order mark", "\xEF\xBB\xBF" + good, ":1: the index field should be ' 0            ', found '\\xef\\xbb\\xbf 0"},
      {"wrong index", with_line(12, " 12            0"), ":12: the index field should be ' 11           '"},
      {"index without its blank", with_line(5, "4              0"), ":5: the index field should be ' 4            ', found '4   "},
      {"an empty line", with_line(5, ""), ":5: the index field should be ' 4            ', found '\\x0d\\x0a'"},
      {"tab for blanks", with_line(3, " 2\t0"), ":3: the index field"},
      {"nan", with_line(100, " 99            nan"), ":100: non-finite coefficient ' nan'"},
      {"-nan", with_line(100, " 99           -nan"), ":100: non-finite coefficient '-nan'"},
      {"inf", with_line(2, " 1             inf"), ":2: non-finite coefficient ' inf'"},
      {"-inf", with_line(4000, " 3999         -inf"), ":4000: non-finite coefficient '-inf'"},
      {"too large for a float", with_line(9, " 8             1e+039"), ":9: coefficient ' 1e+039' is outside the range of a float"},
      {"not a number", with_line(10, " 9             abc"), ":10: coefficient ' abc' is not a number"},
      {"plus sign", with_line(10, " 9             +0.5"), ":10: coefficient ' +0.5' is not a number"},
      {"no coefficient", with_line(11, " 10           "), ":11: no coefficient"},
      {"two-digit exponent", with_line(2, " 1             1.5e-05"), ":2: coefficient ' 1.5e-05' is not written as the programs write it (they write ' 1.5e-005'"},
      {"no blank before the value", with_line(3, " 2            0.25"), ":3: coefficient '0.25' is not written as the programs write it (they write ' 0.25'"},
      {"more digits than written", with_line(3, " 2             0.123456789"), ":3: coefficient ' 0.123456789' is not written"},
      {"trailing zero", with_line(3, " 2             0.50"), ":3: coefficient ' 0.50' is not written"},
      {"trailing blank", with_line(3, " 2             0.5 "), ":3: coefficient ' 0.5 ' is not a number"},
      {"hexadecimal", with_line(3, " 2             0x1p-2"), ":3: coefficient ' 0x1p-2' is not a number"},
      {"a NUL byte", with_line(6, std::string(" 5             0\0", 17)), ":6: coefficient ' 0\\x00' is not a number"},
      {"a very long line", with_line(8, " 7             " + std::string(200, '1')), ":8: 217 bytes, longer than any line the programs write (30)"},
      {"many copies of a result", huge, ":4001: more than 4000 lines"},
  };
  // Each case writes a fresh bad.txt and a keep.wav standing for an earlier output; afterwards
  // stdout must be empty, stderr must hold exactly one newline-ended message, and no file may have
  // been created or changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spit(dir / "bad.txt", c.bytes);
    spit(dir / "keep.wav", "an earlier file");
    // All three outputs are asked for, so a write of any kind before the refusal would show up in
    // `files()` or in keep.wav's bytes.
    const Outcome r = run({"bad.txt", "--json", "--wav", "keep.wav", "--png", "new.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string expected = "lmsview_report: bad.txt" + c.message;
    // A prefix comparison: the case lists only as much of the message as it needs to pin down.
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message: " << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"bad.txt", "keep.wav"})) << "something was written";
    EXPECT_EQ(slurp(dir / "keep.wav"), "an earlier file");
  }
}

// A sound file written through libsndfile: `channels` interleaved channels of `frames`.
void write_sound(const fs::path& p, int rate, int channels, int subtype, const std::vector<float>& interleaved) {
  // Only `channels`, `samplerate` and `format` are set; SFM_WRITE takes nothing else from `info`.
  SF_INFO info = {};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  // An ASSERT in a void helper returns from the helper only; the failure is still recorded and the
  // calling test goes on.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Frames, not samples: e.g. 96000 interleaved stereo values give 48000 frames.
  const auto frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  ASSERT_EQ(sf_writef_float(f, interleaved.data(), frames), frames);
  sf_close(f);
}

// A room at 48 kHz as a measuring program exports it: 32-bit float, sample 0 = tap 0.
std::vector<float> room_48k() {
  // 48000 taps at 48 kHz, one second; the 0.5 tap at 480 is 10 ms in and is the peak the tests
  // expect, with the decay starting one tap after it.
  std::vector<float> w = testing::silence(48000);
  testing::add_noise(w, 1e-6, 4);
  w[480] = 0.5f;
  testing::add_decay(w, 481, 0.01, 0.3, 5, 1 << 30, 48000.0);
  return w;
}

TEST_F(Program, MalformedSoundFilesAreRefusedNamingTheFile) {
  // The valid 16-bit file is made only to take its bytes for the cut-down cases, then deleted so
  // the directory holds just bad.wav and keep.wav during the loop.
  write_sound(dir / "good.wav", 48000, 1, SF_FORMAT_PCM_16, room_48k());
  const std::string good = slurp(dir / "good.wav");
  fs::remove(dir / "good.wav");
  std::string no_channels = good;
  // The channel count is a 16-bit little-endian field, so both of its bytes are zeroed to make it
  // 0.
  no_channels[22] = 0;  // the fmt chunk's channel count
  no_channels[23] = 0;
  // Two separate copies, each with one bad sample; the expected messages count frames from 0 and
  // channels from 1.
  std::vector<float> nan_at = room_48k(), inf_at = room_48k();
  nan_at[100] = std::numeric_limits<float>::quiet_NaN();
  inf_at[7] = -std::numeric_limits<float>::infinity();
  std::vector<float> stereo;
  // Each sample is written to both channels, giving a two-channel file where only channels 1 and 2
  // exist.
  for (const float v : room_48k()) stereo.insert(stereo.end(), {v, v});

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> options;
    std::string message;  // after "lmsview_report: bad.wav"
  };
  // Each case gets a maker that writes bad.wav itself; the lambdas capture their bytes or samples
  // by value, so the data lives as long as the case array.
  const auto bytes = [](std::string b) { return [b](const fs::path& p) { spit(p, b); }; };
  const auto sound = [](int rate, int channels, int subtype, std::vector<float> x) {
    return [=](const fs::path& p) { write_sound(p, rate, channels, subtype, x); };
  };
  // Worked sizes: 48000 frames of 16-bit PCM are 96000 data bytes; cutting 1000 bytes leaves
  // 95000, and the first 44 bytes are only the header, leaving 0; 8000 × 61 frames at 8000 Hz are
  // 61 s.
  const Case cases[] = {
      {"empty", bytes(""), {}, ": the file is empty"},
      {"truncated", bytes(good.substr(0, good.size() - 1000)), {},
       ": truncated: the data chunk declares 96000 bytes, the file holds 95000"},
      {"only the header", bytes(good.substr(0, 44)), {}, ": truncated: the data chunk declares 96000 bytes, the file holds 0"},
      {"zero channels", bytes(no_channels), {}, ": not a sound file libsndfile can read ("},
      {"not a sound file", bytes("hello, this is text\n"), {}, ": not a sound file libsndfile can read ("},
      {"a channel that is not there", sound(48000, 2, SF_FORMAT_FLOAT, stereo), {"--channel", "3"},
       ": the file has 2 channels; there is no channel 3"},
      {"a NaN sample", sound(48000, 1, SF_FORMAT_FLOAT, nan_at), {}, ": NaN sample at frame 100 of channel 1"},
      {"an infinite sample", sound(48000, 1, SF_FORMAT_FLOAT, inf_at), {}, ": infinite sample at frame 7 of channel 1"},
      {"a rate under 8 kHz", sound(4000, 1, SF_FORMAT_PCM_16, room_48k()), {},
       ": sample rate 4000 Hz; the report reads 8000 Hz to 192000 Hz"},
      {"a rate over 192 kHz", sound(384000, 1, SF_FORMAT_PCM_16, room_48k()), {},
       ": sample rate 384000 Hz; the report reads 8000 Hz to 192000 Hz"},
      {"longer than a minute", sound(8000, 1, SF_FORMAT_PCM_16, std::vector<float>(8000 * 61, 0.0f)), {},
       ": 61.0 s long; the report reads responses up to 60 s"},
  };
  // The same checks as for malformed result files: status 2, empty stdout, one line on stderr, and
  // neither a new file nor a changed keep.wav.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(dir / "bad.wav");
    spit(dir / "keep.wav", "an earlier file");
    std::vector<std::string> args = {"bad.wav", "--json", "--wav", "keep.wav", "--png", "new.png"};
    // Case options such as `--channel 3` go after the common ones.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string expected = "lmsview_report: bad.wav" + c.message;
    EXPECT_EQ(r.err.substr(0, expected.size()), expected) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one message: " << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"bad.wav", "keep.wav"})) << "something was written";
    EXPECT_EQ(slurp(dir / "keep.wav"), "an earlier file");
  }
  // A result file has one channel.
  spit(dir / "out.txt", valid_result());
  // A result file read with a channel other than 1 is refused with status 2 and this single
  // message.
  const Outcome r = run({"out.txt", "--channel", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "lmsview_report: out.txt: a text file has one channel; there is no channel 2\n");
}

TEST_F(Program, ReadsAFortyEightKilohertzResponseAtItsOwnRate) {
  // What a full-band measurement leaves: a 32-bit float WAV at 48 kHz, sample 0 = tap 0.
  write_sound(dir / "room.wav", 48000, 1, SF_FORMAT_FLOAT, room_48k());
  // Reads the WAV at its own 48 kHz rate and writes all three outputs in one run.
  Outcome r = run({"room.wav", "--json", "--wav", "copy.wav", "--png", "room.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["read_as"], "WAV, 32-bit float, channel 1 of 1");
  EXPECT_EQ(j["sample_rate_hz"], 48000.0);
  EXPECT_EQ(j["taps"], 48000);
  // Tap 480 at 48000 Hz is 480 / 48000 s = 10.0 ms, the figures of the two lines after this one.
  EXPECT_EQ(j["peak_index"], 480);
  EXPECT_EQ(j["peak_time_ms"], 10.0);
  EXPECT_EQ(j["start_index"], 480);
  // At 48 kHz the octave bands reach 8 kHz; the 8 kHz result file in another test stops at 2 kHz.
  EXPECT_EQ(j["band_nominal_hz"], nlohmann::json({63, 125, 250, 500, 1000, 2000, 4000, 8000}));
  // One realisation of a white decay: a band's T30 scatters by up to a tenth, more at 63 Hz
  // (the known decays per band are held to 5 % in room_acoustics_test.cpp).
  EXPECT_NEAR(j["band_t30_s"][0].get<double>(), 0.3, 0.3 * 0.25);
  for (size_t b = 1; b < 8; ++b) {
    EXPECT_NEAR(j["band_t30_s"][b].get<double>(), 0.3, 0.3 * 0.15) << j["band_nominal_hz"][b];
  }
  // The mid figure gets a 10 % bound.
  EXPECT_NEAR(j["t30_mid_s"].get<double>(), 0.3, 0.3 * 0.1);
  // The copy keeps the rate and every sample.
  SF_INFO info = {};
  // The WAV copy is read back through libsndfile for its rate and frame count.
  SNDFILE* f = sf_open((dir / "copy.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.frames, 48000);
  sf_close(f);
  EXPECT_TRUE(fs::exists(dir / "room.png"));

  // One-third octaves: 63 Hz to 16 kHz.
  r = run({"room.wav", "--json", "--bands", "third"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto t = nlohmann::json::parse(r.out);
  EXPECT_EQ(t["band_fraction"], "1/3");
  ASSERT_EQ(t["band_nominal_hz"].size(), 25u);
  EXPECT_EQ(t["band_nominal_hz"][0], 63);
  EXPECT_EQ(t["band_nominal_hz"][24], 16000);
  // Without --json the text names the band kind and says how the file was read.
  r = run({"room.wav", "--bands", "third"});
  EXPECT_NE(r.out.find("third octaves:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(WAV, 32-bit float, channel 1 of 1, 48000 taps at 48000 Hz = 1.000 s)"), std::string::npos)
      << r.out;
}

TEST_F(Program, MissingOrUnreadableFile) {
  // With no arguments the program reads out.txt in the working directory; none exists yet.
  Outcome r = run({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "lmsview_report: out.txt: cannot open: No such file or directory\n");
  // A directory under the input's name opens but cannot be read; the run stops with status 2
  // before x.wav is written.
  fs::create_directory(dir / "out.txt");
  r = run({"out.txt", "--wav", "x.wav"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "lmsview_report: out.txt: cannot read: Is a directory\n");
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

TEST_F(Program, CommandLine) {
  // `rfind(..., 0) == 0` tests that stdout begins with the usage line; help goes to stdout with
  // status 0 and nothing on stderr.
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("usage: lmsview_report [FILE] [--json] [--wav OUT.wav] [--png OUT.png]\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Every bad command line gives status 2, one line on stderr ending in "(see --help)" and nothing
  // on stdout; a name that is only the extension, such as '.wav', is refused too.
  const Case bad[] = {
      {{"--frobnicate"}, "lmsview_report: unknown option '--frobnicate' (see --help)\n"},
      {{"out.txt", "--wav"}, "lmsview_report: --wav needs a file name (see --help)\n"},
      {{"--png"}, "lmsview_report: --png needs a file name (see --help)\n"},
      {{"--png", "out.jpg"}, "lmsview_report: --png writes a file ending in .png, not 'out.jpg' (see --help)\n"},
      {{"--wav", "out.png"}, "lmsview_report: --wav writes a file ending in .wav, not 'out.png' (see --help)\n"},
      {{"--wav", ".wav"}, "lmsview_report: --wav writes a file ending in .wav, not '.wav' (see --help)\n"},
      {{"--csv"}, "lmsview_report: --csv needs a file name (see --help)\n"},
      {{"--csv", "out.txt"}, "lmsview_report: --csv writes a file ending in .csv, not 'out.txt' (see --help)\n"},
      {{"--raw-response"}, "lmsview_report: --raw-response goes into the JSON: give --json too (see --help)\n"},
      {{"--whole-impulse"}, "lmsview_report: --whole-impulse is for the picture: give --png too (see --help)\n"},
      {{"--distortion", "t.csv"}, "lmsview_report: --distortion is for the picture: give --png too (see --help)\n"},
      {{"--no-distortion"}, "lmsview_report: --no-distortion is for the picture: give --png too (see --help)\n"},
      {{"--png", "x.png", "--distortion"}, "lmsview_report: --distortion needs a file name (see --help)\n"},
      {{"--png", "x.png", "--distortion", "t.csv", "--no-distortion"},
       "lmsview_report: --distortion and --no-distortion together (see --help)\n"},
      {{"a.txt", "b.txt"}, "lmsview_report: one input file only ('a.txt' and 'b.txt') (see --help)\n"},
      {{"--channel", "0"}, "lmsview_report: --channel takes a channel number from 1 (see --help)\n"},
      {{"--channel", "x"}, "lmsview_report: --channel takes a channel number from 1 (see --help)\n"},
      {{"--channel"}, "lmsview_report: --channel takes a channel number from 1 (see --help)\n"},
      {{"--bands", "sixth"}, "lmsview_report: --bands takes octave or third (see --help)\n"},
      {{"--smoothing"}, "lmsview_report: --smoothing takes 1/3 or 1/6 (see --help)\n"},
      {{"--smoothing", "1/12"}, "lmsview_report: --smoothing takes 1/3 or 1/6 (see --help)\n"},
  };
  // `r` is reused from the help run; each case overwrites it completely.
  for (const Case& c : bad) {
    r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message) << "one line, no help";
    EXPECT_EQ(r.out, "");
  }
  // The extension's case is free.
  spit(dir / "out.txt", valid_result());
  // Upper- and mixed-case extensions are accepted, and both files are written under the exact
  // names given.
  r = run({"out.txt", "--png", "x.PNG", "--wav", "x.Wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "x.PNG") && fs::exists(dir / "x.Wav"));

  // The default file is out.txt in the working directory; "--" lets a file start with "-".
  r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tap 296 = 37.000 ms"), std::string::npos) << r.out;
  spit(dir / "-odd.txt", valid_result());
  // "--" ends the options, so "-odd.txt" is taken as the input file, not an unknown option.
  r = run({"--", "-odd.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Program, TextAndJsonGiveTheSameFigures) {
  // At 8000 Hz the arrivals at taps 330, 400 and 480.25 fall at 41.25, 50 and about 60 ms; the
  // inverted reflection is the largest, so it is the peak.
  std::vector<float> w = testing::silence();
  testing::add_noise(w, 3e-5, 2);  // 64 dB under the decay: met at 0.38 s
  testing::add_pulse(w, 330.0, 0.085);       // a weak early arrival, 15 dB under the peak: the start
  testing::add_pulse(w, 400.0, 0.2);         // direct sound
  testing::add_pulse(w, 480.25, -0.5);       // stronger, inverted reflection
  testing::add_decay(w, 490, 0.05, 0.3, 3);
  // The same file is read three ways below: as text, as JSON and as JSON with the raw response.
  spit(dir / "room.txt", testing::result_text(w));

  const Outcome text = run({"room.txt"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  const Outcome json = run({"room.txt", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);

  EXPECT_EQ(j["file"], "room.txt");
  EXPECT_EQ(j["peak_index"], 480);
  EXPECT_EQ(j["peak_time_ms"], 60.0);
  EXPECT_NEAR(j["subsample_peak_samples"].get<double>(), 480.25, 0.05);
  EXPECT_EQ(j["polarity"], "inverted");
  EXPECT_EQ(j["first_arrival_index"], 400);
  EXPECT_EQ(j["first_arrival_time_ms"], 50.0);
  EXPECT_EQ(j["noise_floor_region"], "before_first_arrival");
  // 2 ms at 8000 Hz is 16 taps, so the floor is measured over taps 0 to 313, 330 - 16 of them.
  EXPECT_EQ(j["noise_floor_tap_count"], 330 - 16) << "the taps up to 2 ms before the start, the weak arrival's";
  EXPECT_EQ(j["reverberation_method"], "T30");
  EXPECT_NEAR(j["reverberation_time_s"].get<double>(), 0.3, 0.015);
  // Every figure names its unit, the arrays of the band table included.
  for (const auto& [key, value] : j.items()) {
    const bool figures = value.is_number_float() ||
                         (value.is_array() && !value.empty() && (value[0].is_number() || value[0].is_null()));
    if (!figures) continue;
    // A figure passes if its key ends in a unit, or is one of the four names listed without one.
    const bool unit = key.ends_with("_ms") || key.ends_with("_db") || key.ends_with("_s") ||
                      key.ends_with("_hz") || key.ends_with("_samples") || key.ends_with("_percent") ||
                      key == "peak_value" || key == "noise_floor_rms" || key == "band_energy_ratios_withheld" ||
                      key == "band_decay_times_withheld";
    EXPECT_TRUE(unit) << key;
  }
  // The band table: one value per band, the broadband column under the plain names.
  EXPECT_EQ(j["band_nominal_hz"], nlohmann::json({63, 125, 250, 500, 1000, 2000}));
  EXPECT_EQ(j["band_fraction"], "1/1");
  EXPECT_EQ(j["band_mid_hz"], nlohmann::json({63.1, 125.89, 251.19, 501.19, 1000.0, 1995.26}));
  // 330 / 8000 s = 41.25 ms.
  EXPECT_EQ(j["start_index"], 330);  // the weak arrival: within 20 dB of the peak, not 12
  EXPECT_EQ(j["start_time_ms"], 41.25);
  // Every band array holds one entry per band, six here, the withheld-reason array included.
  for (const char* key : {"band_edt_s", "band_t20_s", "band_t30_s", "band_c50_db", "band_c80_db",
                          "band_d50_percent", "band_ts_ms", "band_decay_range_db", "band_noise_level_re_peak_db",
                          "band_energy_ratios_withheld"}) {
    ASSERT_EQ(j[key].size(), 6u) << key;
  }
  // A white decay 0.3 s long: every figure from 125 Hz up (0.5 s hold too few periods of
  // 63 Hz for its T30).
  for (const char* key : {"band_edt_s", "band_t20_s", "band_t30_s", "band_c50_db", "band_c80_db",
                          "band_d50_percent", "band_ts_ms", "band_decay_range_db", "band_noise_level_re_peak_db"}) {
    for (size_t b = 1; b < 6; ++b) EXPECT_TRUE(j[key][b].is_number()) << key << " " << b;
  }
  // Nothing is withheld here, so every band's reason is null.
  for (const auto& v : j["band_energy_ratios_withheld"]) EXPECT_TRUE(v.is_null()) << v;
  EXPECT_TRUE(j["t30_mid_s"].is_number());
  // The mid figures are the means of the 500 Hz and 1 kHz bands, indices 3 and 4.
  EXPECT_NEAR(j["t30_mid_s"].get<double>(), (j["band_t30_s"][3].get<double>() + j["band_t30_s"][4].get<double>()) / 2, 1e-4);
  EXPECT_NEAR(j["edt_mid_s"].get<double>(), (j["band_edt_s"][3].get<double>() + j["band_edt_s"][4].get<double>()) / 2, 1e-4);
  EXPECT_TRUE(j["edt_s"].is_number());
  EXPECT_TRUE(j["c80_db"].is_number());
  // The smoothed response by default at 1/6 octave, the raw one only on request.
  EXPECT_EQ(j["smoothing_octave_fraction"], "1/6");
  EXPECT_EQ(j["smoothed_response_hz"].size(), j["smoothed_response_db"].size());
  // The raw response appears only with --raw-response.
  EXPECT_FALSE(j.contains("raw_response_db"));
  const Outcome raw = run({"room.txt", "--json", "--raw-response", "--smoothing", "1/3"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  const auto jr = nlohmann::json::parse(raw.out);
  EXPECT_EQ(jr["smoothing_octave_fraction"], "1/3");
  // 4000 taps at 8000 Hz span 0.5 s, giving bins 1 / 0.5 = 2 Hz apart; 0 to 4000 Hz in steps of 2
  // is 2001 bins.
  EXPECT_EQ(jr["raw_response_bin_hz"], 2.0);
  EXPECT_EQ(jr["raw_response_db"].size(), 2001u);
  // Neither smoothing nor the raw response changes the band decay times.
  EXPECT_EQ(jr["band_t30_s"], j["band_t30_s"]);

  // The text says the same.
  EXPECT_NE(text.out.find("peak:            tap 480 = 60.000 ms"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("polarity:        inverted"), std::string::npos);
  EXPECT_NE(text.out.find("first arrival:   tap 400 = 50.000 ms"), std::string::npos);
  char rt[32];
  // The text's reverberation time is the JSON's value printed to three decimals.
  std::snprintf(rt, sizeof rt, "T30 = %.3f s", j["reverberation_time_s"].get<double>());
  EXPECT_NE(text.out.find(rt), std::string::npos) << text.out;
  // The table's rows: the six bands, then the broadband value, as in the JSON (to the text's
  // rounding); every row of the table is in both, and the single figures under it.
  const auto text_row = [&](const std::string& label) {
    std::vector<double> values;
    const size_t at = text.out.find(label);
    if (at == std::string::npos) return values;
    std::istringstream cells(text.out.substr(at + label.size(), text.out.find('\n', at) - at - label.size()));
    for (double v; cells >> v;) values.push_back(v);
    return values;
  };
  struct RowKey {
    const char* label;
    const char* key;
    double rounding;
  };
  // `rounding` is half a unit of the text's last printed digit: 3 decimals for seconds, 1 for dB;
  // the 1e-9 allows for binary representation at exactly half a unit.
  for (const RowKey& r : {RowKey{"  EDT (s)", "edt_s", 5e-4}, RowKey{"  T30 (s)", "t30_s", 5e-4},
                          RowKey{"  C80 (dB)", "c80_db", 0.05}, RowKey{"  noise (dB)", "noise_level_re_peak_db", 0.05}}) {
    const std::vector<double> cells = text_row(r.label);
    // Seven cells: the six bands, then the broadband value.
    ASSERT_EQ(cells.size(), 7u) << r.label << "\n" << text.out;
    for (size_t b = 0; b < 6; ++b) EXPECT_NEAR(cells[b], j[std::string("band_") + r.key][b].get<double>(), r.rounding + 1e-9) << r.label << b;
    EXPECT_NEAR(cells[6], j[r.key].get<double>(), r.rounding + 1e-9) << r.label;
  }
  char mid[80];
  // The mid values in the text must equal the JSON's printed to three decimals.
  std::snprintf(mid, sizeof mid, "T30,mid %.3f s, EDT,mid %.3f s", j["t30_mid_s"].get<double>(), j["edt_mid_s"].get<double>());
  EXPECT_NE(text.out.find(mid), std::string::npos) << mid << "\n" << text.out;
  EXPECT_NE(text.out.find("octave bands:         63 Hz    125 Hz    250 Hz    500 Hz     1 kHz     2 kHz broadband\n"),
            std::string::npos) << text.out;
  // The start is the weak arrival at tap 330, 14.7 dB below the peak.
  EXPECT_NE(text.out.find("start:           tap 330 = 41.250 ms, 14.7 dB below the peak"), std::string::npos) << text.out;
  EXPECT_EQ(j["tail_still_decays"], false);
  // The tail does decay here, so the text has no line saying it still falls.
  EXPECT_EQ(text.out.find("still fall"), std::string::npos) << text.out;
}

TEST_F(Program, FiguresThatDoNotExistAreNull) {
  // A pure delay without noise: no noise floor to speak of, no decay to fit.
  std::vector<float> w = testing::silence();
  // One tap of 0.5 at 296 and exact zeros elsewhere: no noise, no decay to fit.
  w[296] = 0.5f;
  // A file name that is not UTF-8 and needs escaping still gives valid JSON.
  const std::string name = "pure \"delay\"\xff.txt";
  spit(dir / name, testing::result_text(w));
  Outcome r = run({name, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["file"], "pure \"delay\"\xEF\xBF\xBD.txt");
  EXPECT_EQ(j["polarity"], "positive");
  // A single tap has no neighbours to interpolate between, so the subsample peak is exactly 296.
  EXPECT_EQ(j["subsample_peak_samples"], 296.0);
  EXPECT_TRUE(j["peak_over_noise_db"].is_null());
  EXPECT_TRUE(j["next_peak_index"].is_null());
  EXPECT_TRUE(j["t20_s"].is_null());
  EXPECT_TRUE(j["reverberation_time_s"].is_null());
  EXPECT_EQ(j["decay_range_db"], 0.0);
  EXPECT_TRUE(j["edt_s"].is_null());
  for (const auto& v : j["band_t30_s"]) EXPECT_TRUE(v.is_null());
  // JSON has no number for infinity, so C80 is given as the string "inf".
  EXPECT_EQ(j["c80_db"], "inf") << "no late energy: C80 is infinite, which JSON has no number for";
  EXPECT_TRUE(j["noise_level_re_peak_db"].is_null()) << "no noise floor";
  r = run({name});
  // The text says why there is no reverberation time, and every T30 cell, the broadband one
  // included, is "--".
  EXPECT_NE(r.out.find("reverberation:   not enough decay range (0.0 dB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  T30 (s)                --        --        --        --        --        --        --\n"),
            std::string::npos) << r.out;
  // No energy after the direct sound: C80 is infinite, and the text says what "inf" means.
  EXPECT_NE(r.out.find("       inf\n  D50 (%)"), std::string::npos) << r.out;  // the broadband C80
  EXPECT_NE(r.out.find("inf: no energy after the 50 or 80 ms boundary"), std::string::npos) << r.out;

  // No figure against exact zero, no "-0.0", no centre time before the start: a stray value in
  // digital silence before two equal arrivals; a response of one tap.
  std::vector<float> stray = testing::silence();
  // One value of 1e-20 at tap 5 in otherwise exact zeros, then two arrivals of equal size and
  // opposite sign.
  stray[5] = 1e-20f;
  stray[296] = 0.5f;
  stray[350] = -0.5f;
  spit(dir / "stray.txt", testing::result_text(stray));
  r = run({"stray.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The floor region ends 16 taps (2 ms) before the first arrival at 296, so it is taps 0 to 279,
  // 280 taps, and every one but tap 5 is exactly zero.
  EXPECT_NE(r.out.find("no noise floor to measure (RMS of taps 0-279, before the first arrival: 279 of 280 taps exactly zero)"),
            std::string::npos) << r.out;
  // Tap 350 is 350 / 8000 s = 43.750 ms; its magnitude equals the peak's, hence 0.0 dB below,
  // which must never print as "-0.0".
  EXPECT_NE(r.out.find("next separate peak at tap 350 = 43.750 ms, 0.0 dB below the peak"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("-0.0 dB"), std::string::npos) << r.out;
  EXPECT_TRUE(nlohmann::json::parse(run({"stray.txt", "--json"}).out)["peak_over_noise_db"].is_null());
  // A response of a single tap, the file holding one value; no centre time, per band or broadband,
  // may come out negative.
  spit(dir / "one.txt", "0.5\n");
  r = run({"one.txt", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  j = nlohmann::json::parse(r.out);
  for (const auto& v : j["band_ts_ms"]) EXPECT_TRUE(v.is_null() || v.get<double>() >= 0.0) << v;
  EXPECT_GE(j["ts_ms"].get<double>(), 0.0);

  // Nothing but zeros is no response: status 2, nothing written, and where a sound file has
  // another channel, the hint to read it.
  spit(dir / "zero.txt", testing::result_text(testing::silence()));
  std::vector<float> second_only;
  // Channel 1 all zeros, channel 2 the room: the program must point to channel 2.
  for (const float v : room_48k()) second_only.insert(second_only.end(), {0.0f, v});
  write_sound(dir / "second.wav", 48000, 2, SF_FORMAT_FLOAT, second_only);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Both all-zero inputs give status 2, only the message on stderr and no file written, whatever
  // outputs were asked for.
  const Case zeros[] = {
      {{"zero.txt", "--json", "--png", "zero.png", "--wav", "zero.wav"},
       "lmsview_report: zero.txt: every sample of channel 1 is zero: no response\n"},
      {{"second.wav", "--png", "zero.png"},
       "lmsview_report: second.wav: every sample of channel 1 is zero: no response; is the response in another "
       "channel? try --channel 2\n"},
  };
  for (const Case& c : zeros) {
    r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "zero.png"));
    EXPECT_FALSE(fs::exists(dir / "zero.wav"));
  }
  // Read from channel 2, the same file gives a report with status 0.
  r = run({"second.wav", "--channel", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Program, AResponseThatStartsBeforeItsDataSaysWhyEveryFigureIsWithheld) {
  // A decay of T 0.2 s from tap 0 of a result file: no energy figure in the text or the JSON,
  // each cell "cut" (not "--", which says the range is lacking), the reason once, in the
  // JSON for the decay times and the ratios of every column.
  std::vector<float> w = testing::silence();
  // The decay begins at tap 0, so the response starts before the data does and every energy figure
  // is withheld.
  testing::add_decay(w, 0, 0.3, 0.2, 12);
  spit(dir / "late.txt", testing::result_text(w));
  Outcome r = run({"late.txt", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["start_before_data"], true);
  // One reason string serves all: the JSON's two broadband reasons and every band's entry must
  // equal it.
  const std::string reason = j["decay_times_withheld"].get<std::string>();
  EXPECT_TRUE(reason.starts_with("EDT, T20, T30, C50, C80, D50, Ts withheld: the response starts at tap 0,")) << reason;
  EXPECT_EQ(j["energy_ratios_withheld"], reason);
  // Every decay time and energy ratio, the mid figures included, is null.
  for (const char* key : {"edt_s", "t20_s", "t30_s", "c50_db", "c80_db", "d50_percent", "ts_ms", "reverberation_time_s",
                          "t30_mid_s", "edt_mid_s"}) {
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  for (const char* key : {"band_edt_s", "band_t20_s", "band_t30_s", "band_c50_db", "band_c80_db", "band_d50_percent",
                          "band_ts_ms"}) {
    for (const auto& v : j[key]) EXPECT_TRUE(v.is_null()) << key;
  }
  for (const char* key : {"band_decay_times_withheld", "band_energy_ratios_withheld"}) {
    ASSERT_EQ(j[key].size(), 6u);
    for (const auto& v : j[key]) EXPECT_EQ(v, reason) << key;
  }
  // The decay range is still a number: only the figures that need the start are withheld.
  EXPECT_TRUE(j["decay_range_db"].is_number()) << "the decay itself is still described";
  r = run({"late.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("reverberation:   " + reason + "\n"), std::string::npos) << r.out;
  for (const char* row : {"  EDT (s)", "  T30 (s)", "  C50 (dB)", "  Ts (ms)"}) {
    std::string cells;
    for (int c = 0; c < 7; ++c) cells += "       cut";
    // Each row label is padded to 17 characters, followed by seven cells of "cut" right-aligned in
    // 10 characters, six bands and broadband.
    EXPECT_NE(r.out.find(std::string(row) + std::string(17 - std::string(row).size(), ' ') + cells + "\n"),
              std::string::npos) << row << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("cut: every band: " + reason + "\n"), std::string::npos) << r.out;

  // The same decay after 5 ms of silence: every figure given, no reason.
  std::vector<float> later = testing::silence();
  // Tap 40 is 5 ms at 8000 Hz: with silence before the decay, every figure is given and no reason
  // appears.
  testing::add_decay(later, 40, 0.3, 0.2, 12);
  spit(dir / "later.txt", testing::result_text(later));
  const auto k = nlohmann::json::parse(run({"later.txt", "--json"}).out);
  EXPECT_EQ(k["start_before_data"], false);
  EXPECT_TRUE(k["decay_times_withheld"].is_null());
  EXPECT_TRUE(k["energy_ratios_withheld"].is_null());
  EXPECT_NEAR(k["t30_s"].get<double>(), 0.2, 0.01);
  for (const auto& v : k["band_decay_times_withheld"]) EXPECT_TRUE(v.is_null());
}

TEST_F(Program, AnOutputThatCannotBeWrittenGivesStatusOne) {
  // out.txt is the default input, so the arguments name only outputs.
  spit(dir / "out.txt", valid_result());
  fs::create_directory(dir / "taken.png");
  // A directory stands where the PNG should go; the WAV can still be written.
  const Outcome r = run({"--png", "taken.png", "--wav", "ok.wav"});
  // Status 1 marks an output that could not be written, distinct from the 2 of a refused input;
  // the other outputs are still written and the report still printed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lmsview_report: cannot write taken.png: Is a directory\n");
  EXPECT_TRUE(fs::exists(dir / "ok.wav"));
  EXPECT_NE(r.out.find("peak:"), std::string::npos) << "the report is still printed";
}

// --wav never costs a file: not the input, however it is named (the same file is refused before
// anything is written), and not an earlier file of that name when the write fails.
TEST_F(Program, WavNeverReplacesTheInputOrAnEarlierFile) {
  // One 16-bit WAV reachable under five names: plain, with "./", through the parent directory, a
  // hard link and a symbolic link.
  write_sound(dir / "in.wav", 48000, 1, SF_FORMAT_PCM_16, room_48k());
  const std::string input = slurp(dir / "in.wav");
  fs::create_hard_link(dir / "in.wav", dir / "hard.wav");
  fs::create_symlink("in.wav", dir / "soft.wav");
  // Run inside `dir`, "../<dir>/in.wav" leads back to the same file.
  const std::vector<std::string> names = {"in.wav", "./in.wav",
                                          "../" + dir.filename().string() + "/in.wav", "hard.wav",
                                          "soft.wav"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Every one of these names is refused with status 1 and a message naming both the name given
    // and the input, and in.wav keeps every byte.
    const Outcome r = run({"in.wav", "--wav", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lmsview_report: cannot write " + name + ": it is the input file in.wav\n");
    EXPECT_EQ(slurp(dir / "in.wav"), input);
    EXPECT_NE(r.out.find("peak:"), std::string::npos) << "the report is still printed";
  }
  // Removed so that the `files()` check at the end sees only keep.wav and out.txt.
  fs::remove(dir / "in.wav");
  fs::remove(dir / "hard.wav");
  fs::remove(dir / "soft.wav");

  // A WAV of 4000 taps takes 16 kB; 8 kB may be written: the write fails half way.
  spit(dir / "out.txt", valid_result());
  spit(dir / "keep.wav", "an earlier file");
  // 4000 float taps are 16000 bytes of samples; with an 8192-byte limit the write fails with EFBIG
  // part of the way through.
  const Outcome r = run({"--wav", "keep.wav"}, 8192);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("lmsview_report: cannot write keep.wav: ", 0), 0u) << r.err;
  // The earlier keep.wav keeps its content and no other file stays behind.
  EXPECT_EQ(slurp(dir / "keep.wav"), "an earlier file");
  EXPECT_EQ(files(), (std::vector<std::string>{"keep.wav", "out.txt"})) << "a temporary file was left";
}

// The CSV and the JSON carry the same frequency table: the same columns in the same order, the
// same rows, the same latency; the CSV's '#' lines say the rate, the latency and the smoothing.
TEST_F(Program, CsvAndJsonCarryTheSameFrequencyTable) {
  spit(dir / "out.txt", valid_result());
  // The mixed-case extension fr.CSV is accepted, as for --png and --wav.
  const Outcome r = run({"--json", "--smoothing", "1/3", "--csv", "fr.CSV"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  const auto& table = j.at("frequency_response");
  EXPECT_EQ(table.at("smoothing_octave_fraction"), "1/3");
  EXPECT_NEAR(table.at("latency_removed_samples").get<double>(), 296.0, 1e-4);
  // The table's latency is the very value of the JSON's subsample peak.
  EXPECT_EQ(table.at("latency_removed_samples"), j.at("subsample_peak_samples"));

  std::istringstream csv(slurp(dir / "fr.CSV"));
  std::string line;
  std::vector<std::string> comments;
  while (std::getline(csv, line) && line.rfind("#", 0) == 0) comments.push_back(line);
  ASSERT_EQ(comments.size(), 6u) << "what it is, source, rate, latency, smoothing, grid";
  EXPECT_EQ(comments[1], "# source: out.txt");
  EXPECT_EQ(comments[2], "# sample_rate_hz: 8000");
  const std::string latency_line = "# latency_removed_samples: ";
  ASSERT_EQ(comments[3].rfind(latency_line, 0), 0u) << comments[3];
  // The latency parsed from the comment line equals the JSON's number exactly.
  EXPECT_EQ(std::stod(comments[3].substr(latency_line.size())), table.at("latency_removed_samples").get<double>());
  EXPECT_NE(comments[3].find(" ms)"), std::string::npos) << comments[3];
  EXPECT_EQ(comments[4].rfind("# smoothing: 1/3 octave", 0), 0u) << comments[4];
  const std::vector<std::string> names = {"frequency_hz", "magnitude_db", "magnitude_smoothed_db",
                                          "phase_deg", "phase_smoothed_deg", "group_delay_smoothed_ms"};
  std::string header;
  // The expected header: the column names joined by commas, no trailing comma.
  for (const std::string& n : names) header += (header.empty() ? "" : ",") + n;
  EXPECT_EQ(line, header);
  size_t row = 0;
  // Row by row, each cell must be the JSON value of its column at that row, an empty cell standing
  // for null.
  while (std::getline(csv, line)) {
    std::istringstream cells(line);
    std::string cell;
    for (const std::string& n : names) {
      // The last cell may be empty at the end of the line, where `getline` fails; it still clears
      // `cell`, so the empty cell reads as a null.
      ASSERT_TRUE(std::getline(cells, cell, ',') || n == names.back()) << line;
      const auto& value = table.at(n).at(row);
      if (cell.empty()) {
        EXPECT_TRUE(value.is_null()) << n << " row " << row;
      } else {
        EXPECT_EQ(std::stod(cell), value.get<double>()) << n << " row " << row;
      }
    }
    ++row;
  }
  // 24 points an octave from 20 Hz to 4000 Hz: 20 * 2^(i/24) <= 4000 for i up to 183.
  EXPECT_EQ(row, 184u);
  // Every JSON column has exactly as many entries as the CSV has rows.
  for (const std::string& n : names) EXPECT_EQ(table.at(n).size(), row) << n;

  // Each column holds its own figure (the table's figures are checked against closed forms in
  // frequency_table_test.cpp): the JSON's columns against the table computed here.
  const std::vector<float> taps = parse_result(valid_result(), "out.txt").taps;
  const spectrum::FrequencyTable t = spectrum::frequency_table(taps, testing::kRate, analyse(taps, testing::kRate).sub.position,
                                           spectrum::smoothed_response(taps, 3, testing::kRate));
  const std::pair<const char*, const std::vector<double>*> fields[] = {
      {"frequency_hz", &t.frequency_hz},        {"magnitude_db", &t.magnitude_db},
      {"magnitude_smoothed_db", &t.magnitude_smoothed_db}, {"phase_deg", &t.phase_deg},
      {"phase_smoothed_deg", &t.phase_smoothed_deg}, {"group_delay_smoothed_ms", &t.group_delay_smoothed_ms}};
  for (const auto& [name, values] : fields) {
    ASSERT_EQ(values->size(), row) << name;
    for (size_t i = 0; i < row; ++i) {
      // The JSON holds two decimals, so half a hundredth plus a little slack is allowed.
      ASSERT_NEAR(table.at(name).at(i).get<double>(), (*values)[i], 0.0051) << name << " row " << i;  // rounded
    }
  }
}

// --csv never writes over the input, however it is named, and leaves an earlier file whole
// when the write fails.
TEST_F(Program, CsvNeverReplacesTheInputOrAnEarlierFile) {
  const std::string input = valid_result();
  // in.csv is a valid result whatever its extension, and is both the input and the name offered
  // for --csv.
  spit(dir / "in.csv", input);
  fs::create_hard_link(dir / "in.csv", dir / "hard.csv");
  fs::create_symlink("in.csv", dir / "soft.csv");
  for (const std::string name : {"in.csv", "./in.csv", "hard.csv", "soft.csv"}) {
    SCOPED_TRACE(name);
    // Each name for the input is refused with status 1 and in.csv left byte for byte as it was.
    const Outcome r = run({"in.csv", "--csv", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lmsview_report: cannot write " + name + ": it is the input file in.csv\n");
    EXPECT_EQ(slurp(dir / "in.csv"), input);
    EXPECT_NE(r.out.find("peak:"), std::string::npos) << "the report is still printed";
  }
  // Removed so the final `files()` check sees only keep.csv and out.txt.
  for (const char* name : {"in.csv", "hard.csv", "soft.csv"}) fs::remove(dir / name);

  spit(dir / "out.txt", input);
  spit(dir / "keep.csv", "an earlier file");
  // A 4096-byte limit makes the CSV write fail part of the way; keep.csv must keep its earlier
  // content and no other file may remain.
  const Outcome r = run({"--csv", "keep.csv"}, 4096);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("lmsview_report: cannot write keep.csv: ", 0), 0u) << r.err;
  EXPECT_EQ(slurp(dir / "keep.csv"), "an earlier file");
  EXPECT_EQ(files(), (std::vector<std::string>{"keep.csv", "out.txt"})) << "a temporary file was left";
}

// The sweep's distortion table: found beside the input (out.txt -> out.distortion.csv) or named
// by --distortion, drawn as a fifth panel under the four as they were; --no-distortion and no
// table give the picture of before, byte for byte; a malformed table stops the report before
// anything is written, as a malformed input does; without --png it is not even read.
TEST_F(Program, DistortionPanelFromTheTableBesideTheInputOrNamed) {
  spit(dir / "out.txt", valid_result());
  // A PNG has an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type, then width
  // at bytes 16 to 19 and height at 20 to 23; a file under 24 bytes, or one that is missing and
  // reads as empty, gives -1.
  const auto height = [&](const char* png) {
    const std::string b = slurp(dir / png);  // the IHDR's height, big-endian at byte 20
    if (b.size() < 24) return -1;
    return (static_cast<unsigned char>(b[20]) << 24) | (static_cast<unsigned char>(b[21]) << 16) |
           (static_cast<unsigned char>(b[22]) << 8) | static_cast<unsigned char>(b[23]);
  };
  // No distortion table exists yet: the plain picture of four panels.
  Outcome r = run({"--png", "plain.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(height("plain.png"), kPlotHeight);

  // A table named after the input, out.distortion.csv, is picked up without any option and adds
  // the fifth panel.
  spit(dir / "out.distortion.csv", testing::distortion_csv(testing::kRate));
  r = run({"--png", "beside.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(height("beside.png"), kPlotHeightWithDistortion);
  {
    // The four panels as they were.
    cairo_surface_t* a = cairo_image_surface_create_from_png((dir / "plain.png").c_str());
    cairo_surface_t* b = cairo_image_surface_create_from_png((dir / "beside.png").c_str());
    ASSERT_EQ(cairo_surface_status(a), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(b), CAIRO_STATUS_SUCCESS);
    // The first kPlotHeight rows of both images must be byte-identical; `a`'s stride serves for
    // both, as the two share one width.
    const int stride = cairo_image_surface_get_stride(a);
    EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                          static_cast<size_t>(stride) * kPlotHeight),
              0);
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
  }
  r = run({"--png", "without.png", "--no-distortion"});
  ASSERT_EQ(r.status, 0) << r.err;
  // --no-distortion gives the very bytes of the picture made with no table.
  EXPECT_EQ(slurp(dir / "without.png"), slurp(dir / "plain.png"));

  // A table last changed well before the response beside it is an earlier sweep's: said, not
  // drawn, unless named; a few seconds before (a copy of the two files) it is drawn.
  const auto response_time = fs::last_write_time(dir / "out.txt");
  // Set 60 s older than the input: the program says so on stderr, draws no panel and still exits
  // with 0.
  fs::last_write_time(dir / "out.distortion.csv", response_time - std::chrono::seconds(60));
  r = run({"--png", "old.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "lmsview_report: out.distortion.csv, beside the input, is 60 s older than it (an earlier sweep's "
            "table?): no distortion panel; --distortion out.distortion.csv draws it\n");
  EXPECT_EQ(slurp(dir / "old.png"), slurp(dir / "plain.png"));
  // Named with --distortion, the same old table is drawn.
  r = run({"--png", "old.png", "--distortion", "out.distortion.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "old.png"), slurp(dir / "beside.png"));
  // Only 2 s older: drawn without any message.
  fs::last_write_time(dir / "out.distortion.csv", response_time - std::chrono::seconds(2));
  r = run({"--png", "copied.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(dir / "copied.png"), slurp(dir / "beside.png"));

  // Renamed, the table is no longer beside the input: named, it is drawn; not named, the picture
  // is the plain one.
  fs::rename(dir / "out.distortion.csv", dir / "sweep table.csv");
  r = run({"--png", "named.png", "--distortion", "sweep table.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "named.png"), slurp(dir / "beside.png"));
  r = run({"--png", "again.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(dir / "again.png"), slurp(dir / "plain.png")) << "nothing beside: as before";

  // Refused: one line naming the table and the fault, status 2, nothing written.
  r = run({"--png", "x.png", "--wav", "x.wav", "--distortion", "missing.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "lmsview_report: missing.csv: No such file or directory\n");
  std::string bad = testing::distortion_csv(testing::kRate);
  // "-40.00" in the table becomes "-40.0x", so its fifth line holds an h2_db value that is not a
  // number.
  bad.replace(bad.find("-40.00"), 6, "-40.0x");
  spit(dir / "out.distortion.csv", bad);
  r = run({"--png", "x.png", "--wav", "x.wav"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "lmsview_report: out.distortion.csv:5: h2_db '-40.0x' is not a finite number (the distortion table "
            "beside the input; --no-distortion draws without it)\n");
  EXPECT_EQ(r.out, "");
  // The malformed table stops the report before either output is written.
  EXPECT_FALSE(fs::exists(dir / "x.png") || fs::exists(dir / "x.wav"));
  r = run({"--png", "x.png", "--no-distortion"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without --png the malformed table beside the input is never read, so the run succeeds.
  r = run({"--wav", "y.wav"});
  EXPECT_EQ(r.status, 0) << "without --png the table is not read: " << r.err;
  // A table of another rate (a 48 kHz sweep's beside an 8 kHz result): not this response's.
  spit(dir / "out.distortion.csv", testing::distortion_csv(48000));
  r = run({"--png", "z.png"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("out.distortion.csv:2: the table was measured at 48000 Hz, the response is at 8000 Hz"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace lmsview::report
