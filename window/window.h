// Window services: one fixed-size window showing an 8-bit palette canvas, with line, box and
// text drawing, mouse and key polling, and a sleep that a key cuts short.
//
// All functions are called from the program's main thread. win_open starts a window thread that
// alone talks to SDL: it creates the window, takes key and mouse events, and about every 10 ms
// copies the canvas rows that changed to the screen. One lock serialises every drawing call,
// key or mouse read and that copy, so whatever is drawn shows without a refresh call.
//
// Keys (poll_key), one string per key press, key repeats included:
//  - ordinary keys give one byte: Esc 27, Enter and keypad Enter 13, Backspace 8, Tab 9,
//    letters as ASCII (upper case with Shift or Caps Lock), digits, space and punctuation as
//    ASCII with Shift applied as on a US keyboard, Ctrl with a letter 1 to 26 (Ctrl+C is 3);
//    keypad digits and operators with Num Lock on as ASCII;
//  - extended keys give two bytes, 255 and the classic PC scan code: Home 71, Up 72, PgUp 73,
//    Left 75, Right 77, End 79, Down 80, PgDn 81, Insert 82, Delete 83 (also the keypad keys
//    with Num Lock off); F1-F10 59-68, with Shift 84-93, Ctrl 94-103, Alt 104-113; F11, F12
//    133, 134, with Shift 135, 136, Ctrl 137, 138, Alt 139, 140;
//  - the window's close button queues 255, 107 (the code of Alt+F4) and never closes the window;
//  - other keys (modifiers alone, media keys, ...) queue nothing.
// The queue has 16 slots and keeps at most 15 keys; a key arriving at a full queue drops the
// oldest. Every key sets a key-arrived flag that sleep_or_key and poll_key clear.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "draw_target.h"

// Caption for the window, its first 127 bytes; takes effect at win_open.
void win_title(const char* caption);

// Opens the window with a client area of exactly width x height pixels, fixed size, not full
// screen, the canvas all palette index 0. Returns false when no window could be opened (no
// display, or one is already open); win_error() then says why.
bool win_open(int width, int height);

// Why the last win_open failed; empty after a successful one.
std::string win_error();

// Canvas width and height; 0 x 0 while no window is open.
void win_size(int64_t& width, int64_t& height);

// Canvas drawing, as lmsview::Canvas::line and lmsview::Canvas::text describe. Does nothing
// while no window is open.
void draw_line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour, int mode,
               uint16_t style);
void draw_text(int64_t x, int64_t y, std::string_view text, int colour);

// Pointer position in canvas pixels; wheel: vertical wheel steps since the previous call
// (positive away from the user); buttons held: bit 0 left, bit 1 right, bit 2 middle; clip: 1,
// the pointer lies on the client area. All five are -1 while the window does not have the
// input focus, while the pointer is outside it, and while no window is open.
void poll_mouse(int64_t& x, int64_t& y, int64_t& wheel, int64_t& buttons, int64_t& clip);

// Takes the oldest key from the queue: "" when there is none, otherwise one byte or 255 and an
// extended code as listed above. Clears the key-arrived flag.
std::string poll_key();

// Sleeps ms milliseconds. From 100 ms up the sleep goes in 50 ms steps: while more than 50 ms
// remain, a check clears the key-arrived flag and returns at once if it was set, then 50 ms are
// slept; then the rest is slept. Below 100 ms it is a plain sleep. Keys stay queued.
void sleep_or_key(int64_t ms);

// Brackets the drawing of one whole picture. Between win_begin_picture and win_end_picture the
// window thread presents nothing, so the screen goes from one finished picture to the next and
// never shows one half drawn (a pass starts by clearing the canvas). Not nested.
void win_begin_picture();
void win_end_picture();

// A drawing surface forwarding to win_size, draw_line and draw_text.
lmsview::DrawTarget& window_target();

// Closes the window and ends the window thread; runs at program exit too. The window can be
// opened again afterwards.
void win_close();

namespace lmsview {

// The key queue: 16 slots, at most 15 keys, the oldest dropped when a key arrives at a full
// queue. Not locked itself; the window layer guards it with its lock.
class KeyQueue {
 public:
  static constexpr int kSlots = 16;

  // Queues one key (one or two bytes) and sets the key-arrived flag. Empty keys are ignored.
  void push(std::string_view key);
  // Removes and returns the oldest key, "" when empty. Clears the key-arrived flag.
  std::string pop();
  // Returns the key-arrived flag and clears it.
  bool take_arrived();
  int size() const { return (tail_ - head_ + kSlots) % kSlots; }

 private:
  struct Slot {
    uint8_t length;
    std::array<char, 2> bytes;
  };
  std::array<Slot, kSlots> slots_{};
  int head_ = 0;  // oldest key
  int tail_ = 0;  // next free slot; head_ == tail_ when empty
  bool arrived_ = false;
};

// The bytes a key press queues (see the list at the top), from its SDL key code and modifier
// state (SDL_Keycode and SDL_Keymod values); "" for keys that queue nothing.
std::string key_from_keysym(int32_t sym, uint16_t mod);

// The stepping of sleep_or_key, with the flag check and the sleep supplied by the caller.
template <class TakeArrived, class Sleep>
void sleep_or_key_steps(int64_t ms, TakeArrived&& take_arrived, Sleep&& sleep) {
  if (ms < 100) {
    if (ms > 0) sleep(ms);
    return;
  }
  int64_t remaining = ms;
  while (remaining > 50) {
    if (take_arrived()) return;
    sleep(int64_t{50});
    remaining -= 50;
  }
  sleep(remaining);
}

}  // namespace lmsview
