// Window services over SDL2. A window thread owns every SDL call; the main thread draws into a
// palette canvas and reads keys and the mouse under one lock shared with that thread.
#include "window.h"

#include <SDL.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "canvas.h"

namespace lmsview {

void KeyQueue::push(std::string_view key) {
  if (key.empty()) return;
  if (size() == kSlots - 1) head_ = (head_ + 1) % kSlots;  // full: the oldest key goes
  Slot& s = slots_[tail_];
  s.length = static_cast<uint8_t>(std::min<size_t>(key.size(), 2));
  s.bytes = {key[0], key.size() > 1 ? key[1] : '\0'};
  tail_ = (tail_ + 1) % kSlots;
  arrived_ = true;
}

std::string KeyQueue::pop() {
  arrived_ = false;
  if (head_ == tail_) return {};
  const Slot& s = slots_[head_];
  head_ = (head_ + 1) % kSlots;
  return std::string(s.bytes.data(), s.length);
}

bool KeyQueue::take_arrived() {
  bool was = arrived_;
  arrived_ = false;
  return was;
}

namespace {

std::string extended(int code) { return std::string{'\xff', static_cast<char>(code)}; }

// Shifted digits and punctuation of a US keyboard.
char us_shift(char c) {
  static constexpr std::string_view plain = "1234567890-=[]\\;',./`";
  static constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"<>?~";
  size_t i = plain.find(c);
  return i == std::string_view::npos ? c : shifted[i];
}

}  // namespace

std::string key_from_keysym(int32_t sym, uint16_t mod) {
  const bool shift = (mod & KMOD_SHIFT) != 0;
  const bool ctrl = (mod & KMOD_CTRL) != 0;
  const bool alt = (mod & KMOD_ALT) != 0;
  const bool caps = (mod & KMOD_CAPS) != 0;
  const bool num = (mod & KMOD_NUM) != 0;

  // Function keys: the PC gives each its own code per modifier, Alt over Ctrl over Shift.
  if (sym >= SDLK_F1 && sym <= SDLK_F10) {
    const int i = sym - SDLK_F1;
    return extended((alt ? 104 : ctrl ? 94 : shift ? 84 : 59) + i);
  }
  if (sym == SDLK_F11 || sym == SDLK_F12) {
    const int i = sym == SDLK_F12 ? 1 : 0;
    return extended((alt ? 139 : ctrl ? 137 : shift ? 135 : 133) + i);
  }

  switch (sym) {
    case SDLK_ESCAPE: return "\x1b";
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return "\r";
    case SDLK_BACKSPACE: return "\b";
    case SDLK_TAB: return "\t";
    case SDLK_HOME: return extended(71);
    case SDLK_UP: return extended(72);
    case SDLK_PAGEUP: return extended(73);
    case SDLK_LEFT: return extended(75);
    case SDLK_RIGHT: return extended(77);
    case SDLK_END: return extended(79);
    case SDLK_DOWN: return extended(80);
    case SDLK_PAGEDOWN: return extended(81);
    case SDLK_INSERT: return extended(82);
    case SDLK_DELETE: return extended(83);
    case SDLK_KP_DIVIDE: return "/";
    case SDLK_KP_MULTIPLY: return "*";
    case SDLK_KP_MINUS: return "-";
    case SDLK_KP_PLUS: return "+";
    default: break;
  }

  // The keypad's digit keys: digits with Num Lock, the cursor block without.
  if ((sym >= SDLK_KP_1 && sym <= SDLK_KP_0) || sym == SDLK_KP_PERIOD) {
    static constexpr struct {
      SDL_Keycode sym;
      char digit;
      int code;
    } keypad[] = {{SDLK_KP_1, '1', 79}, {SDLK_KP_2, '2', 80},     {SDLK_KP_3, '3', 81},
                  {SDLK_KP_4, '4', 75}, {SDLK_KP_5, '5', 0},      {SDLK_KP_6, '6', 77},
                  {SDLK_KP_7, '7', 71}, {SDLK_KP_8, '8', 72},     {SDLK_KP_9, '9', 73},
                  {SDLK_KP_0, '0', 82}, {SDLK_KP_PERIOD, '.', 83}};
    for (const auto& k : keypad)
      if (k.sym == sym) {
        if (num) return std::string(1, k.digit);
        return k.code ? extended(k.code) : std::string();
      }
    return {};
  }

  if (sym >= 'a' && sym <= 'z') {
    if (ctrl) return std::string(1, static_cast<char>(sym - 'a' + 1));
    return std::string(1, static_cast<char>(shift != caps ? sym - 'a' + 'A' : sym));
  }
  if (sym >= ' ' && sym < 127) {
    const char c = static_cast<char>(sym);
    return std::string(1, shift ? us_shift(c) : c);
  }
  return {};
}

}  // namespace lmsview

namespace {

using lmsview::Canvas;
using lmsview::KeyQueue;
using Clock = std::chrono::steady_clock;

constexpr auto kCopyInterval = std::chrono::milliseconds(10);

struct Mouse {
  bool focused = false;  // the window has the input focus
  bool inside = false;   // the pointer is over the client area
  int64_t x = 0, y = 0;
  int64_t wheel = 0;     // steps since the last poll_mouse
  int64_t buttons = 0;   // bit 0 left, bit 1 right, bit 2 middle
};

// State shared by the main thread and the window thread; everything in it is guarded by mu,
// except thread and stop, which only win_open and win_close touch (and stop, atomically, the
// window thread).
struct Shared {
  std::mutex mu;
  std::unique_ptr<Canvas> canvas;
  KeyQueue keys;
  Mouse mouse;
  bool drawing_picture = false;  // between win_begin_picture and win_end_picture

  std::thread thread;
  std::atomic<bool> stop{false};
  char title[128] = {};
  std::string error;
};

// Never destroyed: when the display goes away, Xlib ends the process with exit() from the
// window thread, and the main thread may still be drawing while exit runs.
Shared& shared() {
  static Shared& s = *new Shared;
  return s;
}

// What the window thread tells win_open once the window is up or has failed.
struct StartReport {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;

  void finish(std::string e) {
    std::lock_guard lock(mu);
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
};

int64_t sdl_buttons_to_pc(Uint32 state) {
  int64_t b = 0;
  if (state & SDL_BUTTON_LMASK) b |= 1;
  if (state & SDL_BUTTON_RMASK) b |= 2;
  if (state & SDL_BUTTON_MMASK) b |= 4;
  return b;
}

// The SDL side: lives on the window thread only.
class Screen {
 public:
  Screen(Shared& s, int width, int height) : s_(s), width_(width), height_(height) {}
  ~Screen() {
    if (shadow_) SDL_FreeSurface(shadow_);
    if (window_) SDL_DestroyWindow(window_);
    // Also after a failed SDL_Init: SDL keeps this thread's error text and the hints set
    // before the init until SDL_Quit, which is safe to call whatever state SDL is in.
    SDL_Quit();
  }

  // Brings up SDL and the window; returns "" or why it failed.
  std::string open(const char* title) {
    // Plain software framebuffer: the X11 window surface otherwise goes through OpenGL.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // SIGINT and SIGTERM belong to the program, not to SDL's quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // The close button is a key for the program; it must not also become a quit request.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // The desktop's own screen saver and power settings apply, as to any ordinary window;
    // SDL would otherwise inhibit them through a D-Bus call to the session.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // SDL_Init always connects to the D-Bus session bus. With no session bus address libdbus
    // "autolaunches" one: it forks dbus-launch, which may leave a bus daemon running after the
    // program. Where no session bus is announced, point it at one that fails at once. The main
    // thread waits in win_open meanwhile, so changing the environment races with nothing.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 0);

    if (SDL_Init(SDL_INIT_VIDEO) != 0)
      return std::string("no display available (") + SDL_GetError() +
             "); run it in a desktop session or set DISPLAY";
    // With no display SDL quietly picks a driver that draws into memory; nobody would see it.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)
      return std::string("no display available (SDL video driver \"") +
             (driver ? driver : "none") + "\"); run it in a desktop session or set DISPLAY";

    window_ = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width_,
                               height_, SDL_WINDOW_SHOWN);
    if (!window_) return std::string("cannot create the window: ") + SDL_GetError();
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return std::string("cannot get the window surface: ") + SDL_GetError();
    if (surface->w != width_ || surface->h != height_)
      return "the window system gave a window of " + std::to_string(surface->w) + "x" +
             std::to_string(surface->h) + " instead of " + std::to_string(width_) + "x" +
             std::to_string(height_);

    shadow_ = SDL_CreateRGBSurfaceWithFormat(0, width_, height_, 8, SDL_PIXELFORMAT_INDEX8);
    if (!shadow_) return std::string("cannot create the canvas surface: ") + SDL_GetError();
    SDL_Color colours[256];
    const auto& palette = Canvas::palette();
    for (int i = 0; i < 256; ++i) colours[i] = {palette[i].r, palette[i].g, palette[i].b, 255};
    SDL_SetPaletteColors(shadow_->format->palette, colours, 0, 256);
    std::memset(shadow_->pixels, 0, static_cast<size_t>(shadow_->pitch) * height_);
    rects_.reserve(static_cast<size_t>(height_));
    changed_.assign(static_cast<size_t>(height_), 0);
    present_all();
    return {};
  }

  // Every 10 ms: take all pending events, copy what changed, sleep. SDL_WaitEventTimeout is
  // avoided on purpose: while it waits, SDL answers every event it queues with a wake-up
  // message sent over a second X connection, and one still in flight when the window is
  // destroyed at exit is a BadWindow error, which Xlib makes fatal.
  void run() {
    auto next = Clock::now();
    while (!s_.stop.load(std::memory_order_relaxed)) {
      SDL_Event ev;
      while (SDL_PollEvent(&ev)) handle(ev);
      copy_changed_rows();
      next += kCopyInterval;
      const auto now = Clock::now();
      if (next < now) next = now;  // fell behind (a stalled X server): no burst of catch-ups
      std::this_thread::sleep_until(next);
    }
  }

 private:
  void handle(const SDL_Event& ev) {
    switch (ev.type) {
      case SDL_KEYDOWN: {
        std::string key = lmsview::key_from_keysym(ev.key.keysym.sym, ev.key.keysym.mod);
        if (!key.empty()) {
          std::lock_guard lock(s_.mu);
          s_.keys.push(key);
        }
        break;
      }
      case SDL_MOUSEMOTION: {
        std::lock_guard lock(s_.mu);
        s_.mouse.x = ev.motion.x;
        s_.mouse.y = ev.motion.y;
        s_.mouse.buttons = sdl_buttons_to_pc(ev.motion.state);
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        std::lock_guard lock(s_.mu);
        s_.mouse.x = ev.button.x;
        s_.mouse.y = ev.button.y;
        s_.mouse.buttons = sdl_buttons_to_pc(SDL_GetMouseState(nullptr, nullptr));
        break;
      }
      case SDL_MOUSEWHEEL: {
        const int64_t steps =
            ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -ev.wheel.y : ev.wheel.y;
        std::lock_guard lock(s_.mu);
        s_.mouse.wheel += steps;
        break;
      }
      case SDL_WINDOWEVENT:
        handle_window(ev.window);
        break;
      default:
        break;
    }
  }

  void handle_window(const SDL_WindowEvent& w) {
    switch (w.event) {
      case SDL_WINDOWEVENT_CLOSE: {
        std::lock_guard lock(s_.mu);
        s_.keys.push(std::string{'\xff', 107});  // the code of Alt+F4
        break;
      }
      case SDL_WINDOWEVENT_FOCUS_GAINED:
      case SDL_WINDOWEVENT_FOCUS_LOST: {
        std::lock_guard lock(s_.mu);
        s_.mouse.focused = w.event == SDL_WINDOWEVENT_FOCUS_GAINED;
        break;
      }
      case SDL_WINDOWEVENT_ENTER:
      case SDL_WINDOWEVENT_LEAVE: {
        std::lock_guard lock(s_.mu);
        s_.mouse.inside = w.event == SDL_WINDOWEVENT_ENTER;
        break;
      }
      case SDL_WINDOWEVENT_EXPOSED:
        present_all();
        break;
      default:
        break;
    }
  }

  // Takes the rows the canvas marked, keeps those whose pixels really differ from what the
  // screen shows, and presents only them: a picture redrawn unchanged costs no presentation.
  void copy_changed_rows() {
    bool any = false;
    {
      std::lock_guard lock(s_.mu);
      if (s_.drawing_picture) return;  // the rows stay marked until the picture is complete
      int first = 0, last = -1;
      if (!s_.canvas->take_dirty_rows(first, last)) return;
      auto* dst = static_cast<uint8_t*>(shadow_->pixels);
      for (int y = first; y <= last; ++y) {
        uint8_t* d = dst + static_cast<size_t>(y) * shadow_->pitch;
        const uint8_t* src = s_.canvas->row(y);
        const bool differs = std::memcmp(d, src, static_cast<size_t>(width_)) != 0;
        if (differs) std::memcpy(d, src, static_cast<size_t>(width_));
        changed_[static_cast<size_t>(y)] = differs;
        any = any || differs;
      }
      if (any) {
        rects_.clear();
        for (int y = first; y <= last; ++y) {
          if (!changed_[static_cast<size_t>(y)]) continue;
          if (!rects_.empty() && rects_.back().y + rects_.back().h == y)
            ++rects_.back().h;
          else
            rects_.push_back(SDL_Rect{0, y, width_, 1});
        }
      }
    }
    if (!any) return;
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return;
    for (SDL_Rect r : rects_) SDL_BlitSurface(shadow_, &r, surface, &r);
    SDL_UpdateWindowSurfaceRects(window_, rects_.data(), static_cast<int>(rects_.size()));
  }

  void present_all() {
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (!surface) return;
    SDL_BlitSurface(shadow_, nullptr, surface, nullptr);
    SDL_UpdateWindowSurface(window_);
  }

  Shared& s_;
  const int width_;
  const int height_;
  SDL_Window* window_ = nullptr;
  SDL_Surface* shadow_ = nullptr;  // the 8-bit copy of the canvas the screen shows
  std::vector<SDL_Rect> rects_;
  std::vector<uint8_t> changed_;
};

void window_thread(Shared& s, int width, int height, std::string title, StartReport& report) {
  pthread_setname_np(pthread_self(), "window");
  Screen screen(s, width, height);
  std::string error = screen.open(title.c_str());
  const bool ok = error.empty();
  report.finish(std::move(error));  // report is gone after this when the open failed
  if (ok) screen.run();
}

class WindowTarget final : public lmsview::DrawTarget {
 public:
  void size(int64_t& width, int64_t& height) override { win_size(width, height); }
  void line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour, int mode,
            uint16_t style) override {
    draw_line(x1, y1, x2, y2, colour, mode, style);
  }
  void text(int64_t x, int64_t y, std::string_view text, int colour) override {
    draw_text(x, y, text, colour);
  }
};

}  // namespace

void win_title(const char* caption) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  std::strncpy(s.title, caption ? caption : "", sizeof s.title - 1);
  s.title[sizeof s.title - 1] = '\0';
}

bool win_open(int width, int height) {
  Shared& s = shared();
  if (s.thread.joinable()) {
    s.error = "the window is already open";
    return false;
  }
  if (width <= 0 || height <= 0) {
    s.error = "invalid window size " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  std::string title;
  {
    std::lock_guard lock(s.mu);
    s.canvas = std::make_unique<Canvas>(width, height);
    s.keys = KeyQueue{};
    s.mouse = Mouse{};
    s.drawing_picture = false;
    title = s.title;
  }
  s.stop = false;

  // The window thread and any thread SDL starts from it leave the process's signals to the
  // program's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  StartReport report;
  s.thread = std::thread(window_thread, std::ref(s), width, height, title, std::ref(report));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  std::unique_lock lock(report.mu);
  report.cv.wait(lock, [&] { return report.done; });
  if (!report.error.empty()) {
    lock.unlock();
    s.thread.join();
    std::lock_guard canvas_lock(s.mu);
    s.canvas.reset();
    s.error = report.error;
    return false;
  }
  s.error.clear();

  static bool at_exit_registered = false;
  if (!at_exit_registered) {
    std::atexit(win_close);
    at_exit_registered = true;
  }
  return true;
}

std::string win_error() { return shared().error; }

void win_size(int64_t& width, int64_t& height) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  width = s.canvas ? s.canvas->width() : 0;
  height = s.canvas ? s.canvas->height() : 0;
}

void draw_line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int colour, int mode,
               uint16_t style) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  if (s.canvas) s.canvas->line(x1, y1, x2, y2, colour, mode, style);
}

void draw_text(int64_t x, int64_t y, std::string_view text, int colour) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  if (s.canvas) s.canvas->text(x, y, text, colour);
}

void poll_mouse(int64_t& x, int64_t& y, int64_t& wheel, int64_t& buttons, int64_t& clip) {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  Mouse& m = s.mouse;
  if (!s.canvas || !m.focused || !m.inside) {
    x = y = wheel = buttons = clip = -1;
    m.wheel = 0;
    return;
  }
  x = m.x;
  y = m.y;
  wheel = m.wheel;
  m.wheel = 0;
  buttons = m.buttons;
  clip = 1;
}

std::string poll_key() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  return s.keys.pop();
}

void sleep_or_key(int64_t ms) {
  Shared& s = shared();
  lmsview::sleep_or_key_steps(
      ms,
      [&s] {
        std::lock_guard lock(s.mu);
        return s.keys.take_arrived();
      },
      [](int64_t step) { std::this_thread::sleep_for(std::chrono::milliseconds(step)); });
}

void win_begin_picture() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.drawing_picture = true;
}

void win_end_picture() {
  Shared& s = shared();
  std::lock_guard lock(s.mu);
  s.drawing_picture = false;
}

lmsview::DrawTarget& window_target() {
  static WindowTarget target;
  return target;
}

void win_close() {
  Shared& s = shared();
  if (!s.thread.joinable()) return;
  if (s.thread.get_id() == std::this_thread::get_id()) {
    // exit() called on the window thread itself (Xlib does so when the X connection breaks):
    // the process is ending and this thread cannot wait for itself.
    s.thread.detach();
    return;
  }
  s.stop = true;
  s.thread.join();
  std::lock_guard lock(s.mu);
  s.canvas.reset();
}
