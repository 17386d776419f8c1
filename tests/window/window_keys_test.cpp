// The window layer's key handling without a window: the key queue, the translation of SDL key
// events into key codes, and the stepping of the sleep that a key cuts short.
#include <SDL_keycode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window.h"

namespace {

using lmsview::KeyQueue;

// One-byte key code, the form plain keys take.
std::string key(int b) { return std::string(1, static_cast<char>(b)); }
// Two-byte extended code: byte 0xFF, then the code. For example, ext(72) is what the up arrow
// yields in the table below.
std::string ext(int code) { return std::string{'\xff', static_cast<char>(code)}; }

TEST(KeyQueue, EmptyQueueGivesNothing) {
  KeyQueue q;
  EXPECT_EQ(q.pop(), "");
  EXPECT_FALSE(q.take_arrived());
}

TEST(KeyQueue, KeysComeOutOldestFirstWithTheirExtendedBytes) {
  KeyQueue q;
  q.push(key(27));
  q.push(ext(72));
  q.push(key('a'));
  EXPECT_EQ(q.pop(), key(27));
  EXPECT_EQ(q.pop(), ext(72));
  EXPECT_EQ(q.pop(), key('a'));
  EXPECT_EQ(q.pop(), "");
}

// Capacity is fifteen. A sixteenth and a seventeenth push drop keys 1 and 2, so the pops give 3 to
// 15 and then the two newest.
TEST(KeyQueue, KeepsFifteenKeysAndDropsTheOldestForEachNewOne) {
  KeyQueue q;
  for (int i = 1; i <= 15; ++i) q.push(key(i));
  EXPECT_EQ(q.size(), 15);
  q.push(ext(59));  // the sixteenth: key 1 goes
  q.push(key(99));  // the seventeenth: key 2 goes
  EXPECT_EQ(q.size(), 15);
  std::vector<std::string> got;
  for (std::string k = q.pop(); !k.empty(); k = q.pop()) got.push_back(k);
  std::vector<std::string> want;
  for (int i = 3; i <= 15; ++i) want.push_back(key(i));
  want.push_back(ext(59));
  want.push_back(key(99));
  EXPECT_EQ(got, want);
}

// Five rounds of eleven keys put 55 keys through a fifteen-key queue, so both positions run past
// the end of the slots more than once.
TEST(KeyQueue, WrapsAroundItsSlotsWithoutLosingOrder) {
  KeyQueue q;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 11; ++i) q.push(key('a' + i));
    for (int i = 0; i < 11; ++i) ASSERT_EQ(q.pop(), key('a' + i)) << round;
  }
  EXPECT_EQ(q.size(), 0);
}

TEST(KeyQueue, ArrivedFlagIsSetByEveryKeyAndClearedByATakeOrAPop) {
  KeyQueue q;
  q.push(key('x'));
  EXPECT_TRUE(q.take_arrived());
  EXPECT_FALSE(q.take_arrived()) << "taking the flag clears it";
  EXPECT_EQ(q.size(), 1) << "but leaves the key queued";

  q.push(key('y'));
  EXPECT_EQ(q.pop(), key('x'));
  // The flag marks a push since the last take or pop, not a non-empty queue: after this pop one
  // key remains, yet the flag reads false.
  EXPECT_FALSE(q.take_arrived()) << "a pop clears the flag although a key remains";

  EXPECT_EQ(q.pop(), key('y'));
  q.pop();
  EXPECT_FALSE(q.take_arrived());
}

// ---- key translation

struct KeyCase {
  const char* name;
  SDL_Keycode sym;
  uint16_t mod;
  std::string bytes;
};

// gtest prints a parameter through PrintTo, so a failing case shows its name instead of raw bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyFromKeysym : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyFromKeysym, GivesTheKeyCode) {
  const KeyCase& c = GetParam();
  // Ctrl with a letter gives the letter's place in the alphabet (c 3, z 26), whatever Shift is.
  // Shift and Caps Lock each flip a letter's case, and Alt leaves the letter as it is. F1 to F10
  // give 59 to 68, plus 25 with Shift, 35 with Ctrl and 45 with Alt (F4: 62 + 45 = 107). F11 and
  // F12 give 133 and 134, plus 2 with Shift and 6 with Alt. Keypad keys without Num Lock give
  // navigation codes, and keypad 5 gives nothing.
  EXPECT_EQ(lmsview::key_from_keysym(c.sym, c.mod), c.bytes);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, KeyFromKeysym, ::testing::Values(
    KeyCase{"escape", SDLK_ESCAPE, KMOD_NONE, key(27)},
    KeyCase{"ctrl_c_left", SDLK_c, KMOD_LCTRL, key(3)},
    KeyCase{"ctrl_c_right", SDLK_c, KMOD_RCTRL, key(3)},
    KeyCase{"ctrl_shift_c", SDLK_c, KMOD_LCTRL | KMOD_LSHIFT, key(3)},
    KeyCase{"ctrl_a", SDLK_a, KMOD_LCTRL, key(1)},
    KeyCase{"ctrl_z", SDLK_z, KMOD_LCTRL, key(26)},
    KeyCase{"enter", SDLK_RETURN, KMOD_NONE, key(13)},
    KeyCase{"keypad_enter", SDLK_KP_ENTER, KMOD_NUM, key(13)},
    KeyCase{"backspace", SDLK_BACKSPACE, KMOD_NONE, key(8)},
    KeyCase{"tab", SDLK_TAB, KMOD_NONE, key(9)},
    KeyCase{"letter", SDLK_q, KMOD_NONE, key('q')},
    KeyCase{"shifted_letter", SDLK_q, KMOD_RSHIFT, key('Q')},
    KeyCase{"caps_lock_letter", SDLK_q, KMOD_CAPS, key('Q')},
    KeyCase{"caps_lock_and_shift", SDLK_q, KMOD_CAPS | KMOD_LSHIFT, key('q')},
    KeyCase{"alt_letter_is_the_letter", SDLK_q, KMOD_LALT, key('q')},
    KeyCase{"digit", SDLK_7, KMOD_NONE, key('7')},
    KeyCase{"shifted_digit", SDLK_1, KMOD_LSHIFT, key('!')},
    KeyCase{"space", SDLK_SPACE, KMOD_NONE, key(' ')},
    KeyCase{"shifted_punctuation", SDLK_SLASH, KMOD_LSHIFT, key('?')},
    KeyCase{"up", SDLK_UP, KMOD_NONE, ext(72)},
    KeyCase{"down", SDLK_DOWN, KMOD_NONE, ext(80)},
    KeyCase{"left", SDLK_LEFT, KMOD_NONE, ext(75)},
    KeyCase{"right", SDLK_RIGHT, KMOD_NONE, ext(77)},
    KeyCase{"home", SDLK_HOME, KMOD_NONE, ext(71)},
    KeyCase{"end", SDLK_END, KMOD_NONE, ext(79)},
    KeyCase{"page_up", SDLK_PAGEUP, KMOD_NONE, ext(73)},
    KeyCase{"page_down", SDLK_PAGEDOWN, KMOD_NONE, ext(81)},
    KeyCase{"insert", SDLK_INSERT, KMOD_NONE, ext(82)},
    KeyCase{"delete", SDLK_DELETE, KMOD_NONE, ext(83)},
    KeyCase{"f1", SDLK_F1, KMOD_NONE, ext(59)},
    KeyCase{"f10", SDLK_F10, KMOD_NONE, ext(68)},
    KeyCase{"shift_f1", SDLK_F1, KMOD_LSHIFT, ext(84)},
    KeyCase{"ctrl_f1", SDLK_F1, KMOD_LCTRL, ext(94)},
    KeyCase{"alt_f4_as_the_close_button", SDLK_F4, KMOD_LALT, ext(107)},
    KeyCase{"f11", SDLK_F11, KMOD_NONE, ext(133)},
    KeyCase{"f12", SDLK_F12, KMOD_NONE, ext(134)},
    KeyCase{"shift_f11", SDLK_F11, KMOD_LSHIFT, ext(135)},
    KeyCase{"alt_f12", SDLK_F12, KMOD_RALT, ext(140)},
    KeyCase{"keypad_8_without_num_lock_is_up", SDLK_KP_8, KMOD_NONE, ext(72)},
    KeyCase{"keypad_8_with_num_lock", SDLK_KP_8, KMOD_NUM, key('8')},
    KeyCase{"keypad_0_without_num_lock_is_insert", SDLK_KP_0, KMOD_NONE, ext(82)},
    KeyCase{"keypad_period_with_num_lock", SDLK_KP_PERIOD, KMOD_NUM, key('.')},
    KeyCase{"keypad_5_without_num_lock", SDLK_KP_5, KMOD_NONE, ""},
    KeyCase{"keypad_plus", SDLK_KP_PLUS, KMOD_NONE, key('+')},
    KeyCase{"shift_alone", SDLK_LSHIFT, KMOD_LSHIFT, ""},
    KeyCase{"ctrl_alone", SDLK_LCTRL, KMOD_LCTRL, ""},
    KeyCase{"volume_key", SDLK_VOLUMEUP, KMOD_NONE, ""}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });
// clang-format on

// ---- sleep_or_key stepping

// Runs the stepping with a scripted flag: the flag reads true at the checks listed in
// key_at_check (0 = first check). Records the checks and the sleeps.
struct SleepRun {
  // The step lengths handed to the sleep function, in order.
  std::vector<int64_t> sleeps;
  // Number of flag reads so far, which is also the index the next read compares with key_at_check.
  int checks = 0;
};

SleepRun sleep_run(int64_t ms, std::vector<int> key_at_check = {}) {
  SleepRun r;
  lmsview::sleep_or_key_steps(
      ms,
      [&] {
        // The post-increment makes the first read index 0, as key_at_check counts.
        const int n = r.checks++;
        for (int k : key_at_check)
          if (k == n) return true;
        return false;
      },
      [&](int64_t step) { r.sleeps.push_back(step); });
  return r;
}

// Trace: 200 left, check, sleep 50; 150 left, check, sleep; 100 left, check, sleep; with 50 left,
// a sleep without a check.
TEST(SleepOrKey, TwoHundredMillisecondsWithNoKeyAreFourStepsWithThreeChecks) {
  SleepRun r = sleep_run(200);
  EXPECT_EQ(r.checks, 3);
  EXPECT_EQ(r.sleeps, (std::vector<int64_t>{50, 50, 50, 50}));
}

TEST(SleepOrKey, AKeyFoundAtACheckEndsTheSleepThere) {
  SleepRun first = sleep_run(200, {0});
  EXPECT_EQ(first.checks, 1);
  EXPECT_TRUE(first.sleeps.empty()) << "a key that arrived before the call returns at once";

  // Check 2 reads true after two steps, so the remaining 100 ms are never slept.
  SleepRun later = sleep_run(200, {2});
  EXPECT_EQ(later.checks, 3);
  EXPECT_EQ(later.sleeps, (std::vector<int64_t>{50, 50}));
}

TEST(SleepOrKey, TheLastFiftyMillisecondsAreNotChecked) {
  // The flag would read true at a fourth check, but with 50 ms left there is none.
  SleepRun r = sleep_run(200, {3});
  EXPECT_EQ(r.checks, 3);
  EXPECT_EQ(r.sleeps, (std::vector<int64_t>{50, 50, 50, 50}));
}

TEST(SleepOrKey, RestAfterTheStepsAndPlainSleepBelowOneHundred) {
  // 130: check, 50, leaving 80; check, 50, leaving 30, slept without a check. Steps of 50 run
  // while more than 50 remain, then the rest.
  EXPECT_EQ(sleep_run(130).sleeps, (std::vector<int64_t>{50, 50, 30}));
  EXPECT_EQ(sleep_run(130).checks, 2);
  EXPECT_EQ(sleep_run(100).sleeps, (std::vector<int64_t>{50, 50}));
  EXPECT_EQ(sleep_run(100).checks, 1);
  EXPECT_EQ(sleep_run(99, {0}).sleeps, (std::vector<int64_t>{99})) << "no check below 100 ms";
  EXPECT_EQ(sleep_run(99, {0}).checks, 0);
  // Zero and negative lengths sleep nothing.
  EXPECT_TRUE(sleep_run(0).sleeps.empty());
  EXPECT_TRUE(sleep_run(-5).sleeps.empty());
}

// The flag is read through take_arrived, which clears the flag but keeps the key, so the ESC that
// cut the sleep short can still be popped.
TEST(SleepOrKey, TheKeyThatEndsASleepStaysQueued) {
  KeyQueue q;
  q.push(key(27));
  std::vector<int64_t> sleeps;
  lmsview::sleep_or_key_steps(
      200, [&] { return q.take_arrived(); }, [&](int64_t ms) { sleeps.push_back(ms); });
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(q.pop(), key(27));
  // The flag was taken: the next sleep runs its full length.
  lmsview::sleep_or_key_steps(
      200, [&] { return q.take_arrived(); }, [&](int64_t ms) { sleeps.push_back(ms); });
  // Four steps of 50: the first sleep's take cleared the flag, so the second sleep never stopped
  // early.
  EXPECT_EQ(sleeps.size(), 4u);
}

// With no open window, the global services give neutral answers: a 0x0 size, -1 for all five mouse
// values and "" for a key.
TEST(WindowServicesWithoutAWindow, DrawNothingAndReportNoInput) {
  int64_t w = -1, h = -1;
  win_size(w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  draw_line(0, 0, 10, 10, 1, 0, 0xFFFF);  // must not crash
  draw_text(0, 0, "x", 1);
  int64_t m[5] = {0, 0, 0, 0, 0};
  poll_mouse(m[0], m[1], m[2], m[3], m[4]);
  for (int64_t v : m) EXPECT_EQ(v, -1);
  EXPECT_EQ(poll_key(), "");
}

}  // namespace
