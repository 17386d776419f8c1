// The main thread: open the window, start the audio, redraw the model five times a second with
// what the path watch and the audio watchdog say, and on ESC or Ctrl-C (in the window or as a
// signal) stop the audio and save the result. A run whose device failed ends with status 1; one
// whose callbacks had only stopped coming (PortAudio reported nothing) is said so at the end,
// with the status of a clean run, as a device halted on purpose (the test rooms) ends.
#include "measurement.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_session.h"
#include "display_pass.h"
#include "display_share.h"
#include "frame_log.h"
#include "pa_session.h"
#include "path_watch.h"
#include "result_file.h"
#include "stop_signals.h"
#include "watch_messages.h"
#include "window.h"

namespace lmsview {

namespace {

constexpr char kResultPath[] = "out.txt";
constexpr int64_t kPauseMs = 200;
constexpr int kCtrlC = 3;
constexpr int kEscape = 27;

void say(const Program& program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program.name, message.c_str());
}

int key_code(const std::string& key) {
  return key.empty() ? 0 : static_cast<unsigned char>(key[0]);
}

// The window's message lines, the first under the peak readout: what went wrong with the
// audio, whether its callbacks have stopped coming (the watchdog), then what the path watch and
// the callback's flags say about the measurement, why the watch cannot arm, and a clock
// difference between loudspeaker and microphone.
std::string message_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

int run(const Program& program) {
  install_stop_signals();
  win_title(kCaption);
  if (!win_open(static_cast<int>(kCanvasWidth), static_cast<int>(kCanvasHeight))) {
    say(program, win_error());
    return 1;
  }

  PaSession audio;
  start_default_stream(audio, program.callback, program.reset_model);
  // An open failure comes with lines that say what to do: each its own line on stderr.
  for (size_t begin = 0; begin < audio.error().size();) {
    size_t end = audio.error().find('\n', begin);
    if (end == std::string::npos) end = audio.error().size();
    say(program, audio.error().substr(begin, end - begin));
    begin = end + 1;
  }

  PathWatch watch;
  MessageEcho echo;
  float y_scale = 1.0f;
  for (;;) {
    int64_t x = 0, y = 0, wheel = 0, buttons = 0, clip = 0;
    poll_mouse(x, y, wheel, buttons, clip);
    y_scale = next_y_scale(y_scale, buttons);

    const bool was_cut_short = audio.cut_short();
    audio.check();
    if (audio.cut_short() && !was_cut_short) say(program, audio.error());

    std::vector<std::string> lines;  // the watches' lines for this pass
    {
      DisplayReadLock reading;
      watch.update(frame_log, w_disp);
      const AudioFlow& flow = audio.watch(frame_log.frames());
      const PathVerdict path = watch.verdict();
      // Once the stream is known to have stopped, its error says it all.
      lines = {audio.cut_short() ? std::string() : audio_flow_line(flow),
               path_change_line(path), flags_line(frame_log.flags()),
               never_settled_line(path), drift_line(path)};
      std::vector<std::string> shown = {audio.error()};
      shown.insert(shown.end(), lines.begin(), lines.end());
      win_begin_picture();
      if (audio.started()) {
        draw_pass(window_target(), w_disp, N, y_scale, message_lines(shown));
      } else {
        draw_without_audio(window_target(), audio.error());
      }
      win_end_picture();
    }
    for (const std::string& line : echo.news(lines)) say(program, line);

    const int key = key_code(poll_key());
    if (key == kCtrlC || key == kEscape || stop_requested()) break;
    sleep_or_key(kPauseMs);
  }

  audio.check();
  const AudioFlow flow = audio.watch(frame_log.frames());
  // Returns after the last callback: w_disp is final. Given up as hung, the stream runs no
  // callback either (its thread is stuck in PortAudio), and the reading lock below keeps any
  // late refresh out of the copy written.
  audio.stop();

  int status = 0;
  if (!audio.started()) {
    say(program, std::string("no measurement was made; ") + kResultPath + " left unchanged");
    status = 1;
  } else {
    std::string failure;
    {
      DisplayReadLock reading;
      watch.update(frame_log, w_disp);  // the frames since the last pass
      failure = write_result_file(kResultPath, w_disp, N);
    }
    for (const std::string& line : watch_summary(watch.verdict(), frame_log.flags(),
                                                 flow, frame_log.frames()))
      say(program, line);
    if (!failure.empty()) {
      say(program, failure);
      status = 1;
    } else if (audio.cut_short()) {
      say(program, "the measurement was cut short (" + audio.error() +
                       "); the coefficients measured until then are in " + kResultPath);
      status = 1;
    }
  }
  win_close();
  if (audio.hung()) exit_leaving_audio(status);
  return status;
}

}  // namespace lmsview
