// "out.txt": the exact bytes of each line, and that a failed write never costs the earlier
// result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "result_file.h"

namespace {

namespace fs = std::filesystem;

// Tests for the result file: first the text that format_result makes for one coefficient and for a
// whole 4000-tap file, then how write_result_file behaves on disk. Each line is the tap index
// padded so that the coefficient field starts at index 14, with a space or minus sign there, and
// ends in CR LF. The fixture tests check four cases: an earlier file is replaced whole, a symbolic
// link is replaced rather than followed, and an unwritable directory or a full filesystem leaves
// the earlier bytes. They also check that the returned message names the path and the system's
// error text.
std::string line_for(float v) {
  const std::string all = lmsview::format_result(&v, 1);
  return all.substr(14);  // the coefficient field and the line end of tap 0
}

TEST(ResultFormat, CoefficientField) {
  struct Case {
    float value;
    const char* text;
  };
  // The cases expect seven significant digits, exponent form once a value needs more (12345678
  // becomes 1.234568e+007, while 1234567 stays whole), a three-digit exponent, and a space in
  // place of a plus sign.
  const Case cases[] = {
      {0.0f, " 0\r\n"},
      {1.5e-05f, " 1.5e-005\r\n"},
      {-0.0123f, "-0.0123\r\n"},
      {0.0001f, " 0.0001\r\n"},
      {0.25f, " 0.25\r\n"},
      {1.0f, " 1\r\n"},
      {-1.0f, "-1\r\n"},
      {12345678.0f, " 1.234568e+007\r\n"},
      {1234567.0f, " 1234567\r\n"},
      {-3.0015006e-08f, "-3.001501e-008\r\n"},
      {1e-40f, " 9.999946e-041\r\n"},  // subnormal float, widened exactly
      {3.0e38f, " 3e+038\r\n"},
      {0.5f, " 0.5\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(line_for(c.value), c.text) << c.value;
}

TEST(ResultFormat, WholeFileLayout) {
  std::vector<float> w(4000, 0.0f);
  w[1] = 1.5e-05f;
  w[2] = -0.0123f;
  w[17] = 0.0001f;
  w[3999] = 0.25f;
  const std::string bytes = lmsview::format_result(w.data(), 4000);

  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(bytes.substr(start, end + 2 - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 4000u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << "no trailing empty line";
  EXPECT_EQ(lines[0], " 0             0\r\n");
  EXPECT_EQ(lines[1], " 1             1.5e-005\r\n");
  EXPECT_EQ(lines[2], " 2            -0.0123\r\n");
  EXPECT_EQ(lines[17], " 17            0.0001\r\n");
  EXPECT_EQ(lines[3999], " 3999          0.25\r\n");
  const size_t lengths[][2] = {{0, 18}, {1, 25}, {2, 23}, {17, 23}, {3999, 21}};
  for (auto [i, n] : lengths) EXPECT_EQ(lines[i].size(), n) << "line " << i;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Checking column 15 on every line shows the index padding holds for one- to four-digit
    // indices, not just the sampled ones.
    ASSERT_TRUE(lines[i][14] == ' ' || lines[i][14] == '-') << "column 15, line " << i;
  }
}

class ResultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests in distinct
    // folders; remove_all clears anything a crashed earlier run left.
    dir = fs::temp_directory_path() / ("lmsview-result-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "out.txt").string();
  }
  void TearDown() override {
    // Owner permissions come back first because one test leaves the folder read and execute only,
    // which would stop remove_all from deleting its entries.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Anything other than the result and the link target would be a temporary file that the write
  // left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "out.txt" && e.path().filename() != "target") {
        names.push_back(e.path().filename().string());
      }
    }
    return names;
  }
  fs::path dir;
  std::string path;
  // 0.125 in every tap makes the new content differ from the "earlier result" text the tests
  // plant.
  std::vector<float> w = std::vector<float>(4000, 0.125f);
};

TEST_F(ResultFileTest, ReplacesAnEarlierResultWhole) {
  std::ofstream(path) << "earlier result";
  EXPECT_EQ(lmsview::write_result_file(path, w.data(), 4000), "");
  EXPECT_EQ(read(path), lmsview::format_result(w.data(), 4000));
  EXPECT_TRUE(leftovers().empty());
  struct stat st = {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "permissions of a plain create";
}

TEST_F(ResultFileTest, UnwritableDirectoryKeepsTheEarlierResult) {
  if (::geteuid() == 0) {
    // root ignores directory permissions; a path under a regular file fails for everyone.
    const std::string blocked = (dir / "out.txt" / "out.txt").string();
    std::ofstream(path) << "earlier result";
    const std::string message = lmsview::write_result_file(blocked, w.data(), 4000);
    EXPECT_NE(message.find(blocked), std::string::npos) << message;
    EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
    EXPECT_EQ(read(path), "earlier result");
    return;
  }
  std::ofstream(path) << "earlier result";
  // Without write permission no entry can be created or renamed in the folder, yet out.txt itself
  // stays readable for the check below.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string message = lmsview::write_result_file(path, w.data(), 4000);
  EXPECT_NE(message.find(path), std::string::npos) << message;
  EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
  EXPECT_EQ(read(path), "earlier result");
}

TEST_F(ResultFileTest, NeverWritesThroughASymbolicLink) {
  const fs::path target = dir / "target";
  std::ofstream(target) << "not ours";
  // out.txt becomes a link to target; a write that followed it would overwrite "not ours".
  fs::create_symlink(target, path);
  EXPECT_EQ(lmsview::write_result_file(path, w.data(), 4000), "");
  EXPECT_EQ(read(target), "not ours");
  EXPECT_FALSE(fs::is_symlink(path)) << "the link itself is replaced by the result";
  EXPECT_EQ(read(path), lmsview::format_result(w.data(), 4000));
}

TEST_F(ResultFileTest, FullFilesystemKeepsTheEarlierResult) {
  // A filesystem with room for the earlier result but not for a new one (about 60 kB).
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // Reported as skipped, never as passed, when it cannot run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  // At 32 kB the tmpfs holds the short earlier text but not a full 4000-line result; the mount's
  // own error output is discarded.
  const std::string mount = "mount -t tmpfs -o size=32k tmpfs " + small.string() + " 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string target = (small / "out.txt").string();
  std::ofstream(target) << "earlier result";
  const std::string message = lmsview::write_result_file(target, w.data(), 4000);
  // The file is read and the entries counted before umount, since unmounting uncovers the empty
  // folder underneath.
  const std::string earlier = read(target);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(small)) ++entries;
  // Checked (and required by the hardened build's warn_unused_result): a failed umount would
  // leave the small filesystem mounted in the test's folder.
  EXPECT_EQ(std::system(("umount " + small.string()).c_str()), 0) << "umount " << small;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(earlier, "earlier result");
  // Only out.txt should remain on the small filesystem.
  EXPECT_EQ(entries, 1u) << "the temporary file is removed";
}

}  // namespace
