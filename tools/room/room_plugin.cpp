// The virtual room: an ALSA I/O plugin that closes the loop from the loudspeaker to the
// microphone through an impulse response, so that full-duplex audio programs run without a
// sound card and their data path can be checked sample for sample.
//
// One device per process. Its playback and capture PCMs (opened separately by the
// application) share one device clock `now_`, counted in frames of device time. Both PCMs
// map their frame 0 to the device time at which they were prepared (`base`). The clock
// advances only while every open PCM runs, and never past
//   - what playback has been given (the loudspeaker never runs dry), nor
//   - the free space of the capture buffer (the microphone never overruns),
// so no xrun ever happens and what the application reads is an exact function of what it
// wrote: identical on every run. Free-running, the clock moves as far as those limits allow
// whenever the application looks; paced, it also stays behind wall time x the stream's rate.
//
// The device runs at the rate the application asks for, any rate from vroom::kMinRate to
// vroom::kMaxRate, with int16 samples or, set so, float ones (both directions alike; a
// PortAudio client asking for the other format gets PortAudio's conversion). One format per
// device because the ioplug API constrains the period and buffer in bytes only: offering both
// formats admits twice the period in int16 as well, and PortAudio takes it at high rates. The
// impulse responses carry their own rate (the programs' rate for a plain text file): a stream
// at another rate is refused when its parameters are set, with a message naming both rates;
// the room never resamples.
//
// Period and buffer sizes are fixed by the settings, so the loop delay the application sees
// is fixed too: what it had written ahead when the clock started (PortAudio fills the whole
// playback buffer with silence before it starts) plus the extra delay.
//
// A frame limit halts the clock at that device time, so that the application's state after
// exactly that many frames can be examined. A halted device must not hang the application's
// stop: once the application has taken everything it can, the poll descriptor keeps ticking
// and both PCMs report POLLERR while staying in the RUNNING state. PortAudio's ALSA back end
// treats that as an xrun it need not recover from and goes back round its loop, where it sees
// a stop request; the drain that follows returns at once (the drain callback), even though
// the clock no longer moves. The done file is written at that moment and holds the number of
// frames the application took from the microphone.
//
// A failure limit makes the device go away after that many frames, in the two steps a USB
// interface takes when it is unplugged: its transfers fail, so the running stream stops with
// an xrun; then the card is disconnected. Here the clock halts at that device time as for a
// frame limit, and once the application has taken every frame it can, both PCMs report
// POLLERR and the position cannot be read (pointer returns -ENODEV, which alsa-lib turns into
// the XRUN state). The application's recovery fails: prepare returns -ENODEV and leaves both
// PCMs DISCONNECTED, with the position frozen; start and transfer fail with -ENODEV from then
// on. PortAudio's ALSA back end (19.6) handles that as it does a real unplugged card: its
// xrun recovery fails once, its audio thread ends with an error, the stream-finished callback
// runs and the stream is no longer active. The application has been given exactly that many
// frames, so its state can be compared with a run that halted there.
//
// With fail_stuck the card never gets as far as disconnected: it stays in its xrun and every
// recovery fails the same way (pointer and prepare -ENODEV), as reported for power-cycled USB
// interfaces. PortAudio 19.6 has no way out of that: its audio thread retries for ever, the
// stream stays active without callbacks and Pa_StopStream never returns (Pa_AbortStream
// cancels the thread). A test device for the programs' defence against that library fault.
//
// This is the "hardware" side of the audio thread: its callbacks run on the application's
// audio thread, take the device mutex (uncontended: one thread drives both PCMs) and, only
// when recording is asked for, write the recorded samples with plain write(2) calls.
#include "room_plugin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "room_model.h"

namespace {

constexpr long kMaxDelay = 1000000;
constexpr long kMaxBuffer = 1L << 16;
constexpr double kMaxGain = 1000.0;
constexpr const char* kWho = "virtual room";

enum Dir { kPlayback = 0, kCapture = 1 };

// ---------------------------------------------------------------------------------------------
// Settings: the keys of the pcm's configuration node. Every value is checked; anything unknown
// or malformed fails the open with an ALSA error rather than falling back to a default.

struct Settings {
  std::string ir;  // empty: a wire (one tap 1.0)
  long delay = 0;
  std::optional<double> noise_db;  // RMS in dB relative to full scale (32768); none: no noise
  long long seed = 1;
  bool paced = false;
  long period = 64;
  long buffer = 256;
  long long frames = 0;  // 0: no frame limit
  long long fail_after = 0;  // 0: the device never fails
  bool fail_stuck = false;   // every recovery of the failed device fails alike
  double gain = 1.0;
  double dc = 0.0;
  std::string ir2;            // the response from change_at on
  long long change_at = 0;    // 0: the room never changes
  long slip = 0;              // frames the loop delay changes by at slip_at (dropped: < 0)
  long long slip_at = 0;      // 0: the path never slips
  long long xrun_at = 0;      // 0: the device never reports an xrun
  std::string done;
  std::string record;
  bool announce = false;
  vroom::Convolution convolution = vroom::Convolution::kAuto;
  bool float_samples = false;  // the device's sample format: float, else int16

  // Both PCMs of a process must describe the same room.
  std::string signature() const {
    return ir + '\n' + std::to_string(delay) + '\n' +
           (noise_db ? std::to_string(*noise_db) : "off") + '\n' + std::to_string(seed) +
           '\n' + std::to_string(paced) + '\n' + std::to_string(period) + '\n' +
           std::to_string(buffer) + '\n' + std::to_string(frames) + '\n' +
           std::to_string(fail_after) + '\n' + std::to_string(fail_stuck) + '\n' +
           std::to_string(gain) + '\n' +
           std::to_string(dc) + '\n' + ir2 + '\n' + std::to_string(change_at) + '\n' +
           std::to_string(slip) + '\n' + std::to_string(slip_at) + '\n' +
           std::to_string(xrun_at) + '\n' + done +
           '\n' + record + '\n' + std::to_string(announce) + '\n' +
           std::to_string(static_cast<int>(convolution)) + '\n' +
           std::to_string(float_samples);
  }
};

int bad(const char* key, const char* what) {
  SNDERR("%s: setting '%s': %s", kWho, key, what);
  return -EINVAL;
}

// The value as written, for numbers given either as ALSA numbers or as strings.
bool value_text(snd_config_t* node, std::string& text) {
  switch (snd_config_get_type(node)) {
    case SND_CONFIG_TYPE_INTEGER:
    case SND_CONFIG_TYPE_INTEGER64:
    case SND_CONFIG_TYPE_REAL:
    case SND_CONFIG_TYPE_STRING: {
      char* ascii = nullptr;
      if (snd_config_get_ascii(node, &ascii) < 0 || ascii == nullptr) return false;
      text = ascii;
      std::free(ascii);
      return true;
    }
    default:
      return false;
  }
}

int get_integer(snd_config_t* node, const char* key, long long lo, long long hi,
                long long& out) {
  std::string text;
  if (!value_text(node, text)) return bad(key, "expected an integer");
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    SNDERR("%s: setting '%s': not an integer: '%s'", kWho, key, text.c_str());
    return -EINVAL;
  }
  if (value < lo || value > hi) {
    SNDERR("%s: setting '%s': %lld is outside %lld..%lld", kWho, key, value, lo, hi);
    return -EINVAL;
  }
  out = value;
  return 0;
}

int get_real(snd_config_t* node, const char* key, double& out) {
  std::string text;
  if (!value_text(node, text)) return bad(key, "expected a number");
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
      !std::isfinite(value)) {
    SNDERR("%s: setting '%s': not a number: '%s'", kWho, key, text.c_str());
    return -EINVAL;
  }
  out = value;
  return 0;
}

int get_real_in(snd_config_t* node, const char* key, double lo, double hi, double& out) {
  double value = 0.0;
  if (const int err = get_real(node, key, value); err < 0) return err;
  if (value < lo || value > hi) {
    SNDERR("%s: setting '%s': %g is outside %g..%g", kWho, key, value, lo, hi);
    return -EINVAL;
  }
  out = value;
  return 0;
}

int get_string(snd_config_t* node, const char* key, std::string& out) {
  const char* s = nullptr;
  if (snd_config_get_string(node, &s) < 0 || s == nullptr) return bad(key, "expected a string");
  if (*s == '\0') return bad(key, "empty");
  out = s;
  return 0;
}

int get_bool(snd_config_t* node, const char* key, bool& out) {
  const int b = snd_config_get_bool(node);
  if (b < 0) return bad(key, "expected a boolean (true/false, yes/no, on/off, 1/0)");
  out = b != 0;
  return 0;
}

int parse_settings(snd_config_t* conf, Settings& s) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* node = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(node, &id) < 0) continue;
    const std::string key = id;
    if (key == "comment" || key == "type" || key == "hint") continue;  // ALSA's own keys
    int err = 0;
    long long v = 0;
    if (key == "ir") {
      err = get_string(node, id, s.ir);
    } else if (key == "delay") {
      if ((err = get_integer(node, id, 0, kMaxDelay, v)) == 0) s.delay = static_cast<long>(v);
    } else if (key == "noise_db") {
      double db = 0.0;
      if ((err = get_real(node, id, db)) == 0) {
        if (db > 0.0) return bad(id, "must be at most 0 dBFS");
        s.noise_db = db;
      }
    } else if (key == "seed") {
      err = get_integer(node, id, 0, std::numeric_limits<long long>::max(), s.seed);
    } else if (key == "paced") {
      err = get_bool(node, id, s.paced);
    } else if (key == "period") {
      if ((err = get_integer(node, id, 1, kMaxBuffer, v)) == 0) s.period = static_cast<long>(v);
    } else if (key == "buffer") {
      if ((err = get_integer(node, id, 2, kMaxBuffer, v)) == 0) s.buffer = static_cast<long>(v);
    } else if (key == "frames") {
      err = get_integer(node, id, 1, std::numeric_limits<long long>::max(), s.frames);
    } else if (key == "fail_after") {
      err = get_integer(node, id, 1, std::numeric_limits<long long>::max(), s.fail_after);
    } else if (key == "fail_stuck") {
      err = get_bool(node, id, s.fail_stuck);
    } else if (key == "gain") {
      err = get_real_in(node, id, -kMaxGain, kMaxGain, s.gain);
    } else if (key == "dc") {
      err = get_real_in(node, id, -32768.0, 32767.0, s.dc);
    } else if (key == "ir2") {
      err = get_string(node, id, s.ir2);
    } else if (key == "change_at") {
      err = get_integer(node, id, 1, std::numeric_limits<long long>::max(), s.change_at);
    } else if (key == "slip") {
      if ((err = get_integer(node, id, -kMaxDelay, kMaxDelay, v)) == 0) {
        if (v == 0) return bad(id, "must not be 0");
        s.slip = static_cast<long>(v);
      }
    } else if (key == "slip_at") {
      err = get_integer(node, id, 1, std::numeric_limits<long long>::max(), s.slip_at);
    } else if (key == "xrun_at") {
      err = get_integer(node, id, 1, std::numeric_limits<long long>::max(), s.xrun_at);
    } else if (key == "done") {
      err = get_string(node, id, s.done);
    } else if (key == "record") {
      err = get_string(node, id, s.record);
    } else if (key == "announce") {
      err = get_bool(node, id, s.announce);
    } else if (key == "format") {
      std::string format;
      if ((err = get_string(node, id, format)) == 0) {
        if (format == "s16") s.float_samples = false;
        else if (format == "float") s.float_samples = true;
        else return bad(id, "expected s16 or float");
      }
    } else if (key == "convolution") {
      std::string how;
      if ((err = get_string(node, id, how)) == 0) {
        if (how == "auto") s.convolution = vroom::Convolution::kAuto;
        else if (how == "direct") s.convolution = vroom::Convolution::kDirect;
        else if (how == "partitioned") s.convolution = vroom::Convolution::kPartitioned;
        else return bad(id, "expected auto, direct or partitioned");
      }
    } else {
      SNDERR("%s: unknown setting '%s'", kWho, id);
      return -EINVAL;
    }
    if (err < 0) return err;
  }
  if (s.buffer % s.period != 0 || s.buffer / s.period < 2) {
    SNDERR("%s: buffer (%ld) must be a multiple of period (%ld), at least two periods", kWho,
           s.buffer, s.period);
    return -EINVAL;
  }
  if (!s.done.empty() && s.frames == 0 && s.fail_after == 0)
    return bad("done", "needs a frame limit ('frames' or 'fail_after')");
  if (s.fail_stuck && s.fail_after == 0)
    return bad("fail_stuck", "needs a failure ('fail_after')");
  if (!s.ir2.empty() && s.change_at == 0)
    return bad("ir2", "needs the time of the change ('change_at')");
  if (s.change_at != 0 && s.ir2.empty()) return bad("change_at", "needs the new response ('ir2')");
  if (s.slip != 0 && s.slip_at == 0) return bad("slip", "needs the time of the slip ('slip_at')");
  if (s.slip_at != 0 && s.slip == 0) return bad("slip_at", "needs the frames it slips ('slip')");
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The device shared by the playback and capture PCMs of the process.

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool write_all(int fd, const void* data, std::size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, p, bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens the record files truncated the first time this process records, appended after that
// (a program that closes and reopens its stream keeps one continuous record).
bool g_record_started = false;

class Device {
 public:
  Device(Settings s, vroom::ImpulseResponse ir, vroom::ImpulseResponse ir2)
      : ir_rate_{ir.rate, s.ir2.empty() ? 0 : ir2.rate},
        s_(std::move(s)),
        room_(std::move(ir), std::move(ir2), path_of(s_), static_cast<std::size_t>(s_.buffer),
              s_.convolution) {
    std::size_t ring = 1;
    while (ring < static_cast<std::size_t>(s_.buffer)) ring <<= 1;
    capture_s16_.assign(ring, 0);
    capture_float_.assign(ring, 0.0f);
    capture_mask_ = ring - 1;
  }

  // The stream's rate and format, from the hw_params of either PCM: both must agree, and
  // agree with the responses' rate. Called from the application's thread that sets up the
  // stream. Returns 0 or a negative error after an ALSA message.
  int set_stream(Dir d, unsigned rate, snd_pcm_format_t format) {
    std::lock_guard lock(m_);
    for (int k = 0; k < 2; ++k) {
      if (ir_rate_[k] == 0 || ir_rate_[k] == rate) continue;
      SNDERR("%s: the impulse response '%s' is at %u Hz but the stream opens at %u Hz; the "
             "room does not resample: give a response at %u Hz (\"# rate %u\" in a text "
             "file, or a sound file at that rate)",
             kWho, (k == 0 ? s_.ir : s_.ir2).c_str(), ir_rate_[k], rate, rate, rate);
      return -EINVAL;
    }
    const Direction& other = dir_[d == kPlayback ? kCapture : kPlayback];
    if (other.io != nullptr && other.configured &&
        (other.rate != rate || other.format != format)) {
      SNDERR("%s: playback and capture must run at one rate and format (%u Hz %s against "
             "%u Hz %s)", kWho, rate, snd_pcm_format_name(format), other.rate,
             snd_pcm_format_name(other.format));
      return -EINVAL;
    }
    dir_[d].configured = true;
    dir_[d].rate = rate;
    dir_[d].format = format;
    rate_ = rate;
    float_ = format == SND_PCM_FORMAT_FLOAT;
    return 0;
  }

  ~Device() {
    for (int fd : record_fd_)
      if (fd >= 0) ::close(fd);
    if (poll_fd_ >= 0) ::close(poll_fd_);
  }

  // The poll descriptor both PCMs hand out, a timerfd: free-running it expires once and is
  // never read, so it stays readable; paced (and once halted) it ticks every millisecond and
  // the ticks are taken as they are seen. One descriptor for both directions keeps a paced
  // application at 1000 wake-ups per second.
  bool open_poll_fd() {
    poll_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    return poll_fd_ >= 0 && arm_poll_fd(s_.paced);
  }

  int poll_fd() const { return poll_fd_; }

  // Poll events for one PCM after the descriptor woke the application.
  unsigned short poll_events(Dir d) {
    std::lock_guard lock(m_);
    if (ticking_) {
      std::uint64_t ticks = 0;
      while (::read(poll_fd_, &ticks, sizeof ticks) > 0) {
      }
    }
    if (d == kCapture) refresh_capture_appl();
    advance();
    if (xrun_due() && now_ >= static_cast<std::uint64_t>(s_.xrun_at)) {
      maybe_xrun();
      return POLLERR;
    }
    if (halted() && !can_take(kPlayback) && !can_take(kCapture)) {
      if (!halt_reported_) report_halt();
      return POLLERR;  // a halted device keeps RUNNING; a failed one fails what comes next
    }
    if (!can_take(d)) return 0;
    return d == kPlayback ? POLLOUT : POLLIN;
  }

  const Settings& settings() const { return s_; }
  bool partitioned() const { return room_.partitioned(); }

  // One loudspeaker and one microphone: a second PCM of the same direction finds it busy.
  bool attach(Dir d, snd_pcm_ioplug_t* io) {
    std::lock_guard lock(m_);
    if (dir_[d].io != nullptr) return false;
    dir_[d] = Direction{};
    dir_[d].io = io;
    dir_[d].base = now_;
    if (d == kPlayback) written_ = now_;
    return true;
  }

  void detach(Dir d, snd_pcm_ioplug_t* io) {
    std::lock_guard lock(m_);
    if (dir_[d].io != io) return;
    if (d == kCapture) {
      refresh_capture_appl();
      record_consumed();
    }
    dir_[d] = Direction{};
  }

  void set_sw(Dir d, snd_pcm_uframes_t avail_min, snd_pcm_uframes_t boundary) {
    std::lock_guard lock(m_);
    dir_[d].avail_min = std::max<snd_pcm_uframes_t>(avail_min, 1);
    dir_[d].boundary = boundary;
  }

  // The PCM's frame 0 is the device time now; alsa-lib has just reset its pointers.
  void prepare(Dir d) {
    std::lock_guard lock(m_);
    if (!s_.record.empty() && record_fd_[0] < 0) open_records();
    dir_[d].base = now_;
    dir_[d].appl = 0;
    if (d == kPlayback) written_ = now_;
    if (d == kCapture) recorded_ = now_;
  }

  // Whether the device has gone away: start and transfer then fail.
  bool failed() {
    std::lock_guard lock(m_);
    return failure_ != Failure::kNone;
  }

  // The application tries to recover a failed device: the card is disconnected now.
  bool disconnect_on_prepare() {
    std::lock_guard lock(m_);
    if (failure_ == Failure::kNone) return false;
    if (s_.fail_stuck) return true;  // still in the xrun: the next recovery fails the same way
    failure_ = Failure::kDisconnected;
    for (Direction& x : dir_)
      if (x.io != nullptr) snd_pcm_ioplug_set_state(x.io, SND_PCM_STATE_DISCONNECTED);
    return true;
  }

  void start(Dir d) {
    std::lock_guard lock(m_);
    dir_[d].running = true;
    if (clock_runs()) {
      pace_origin_ns_ = monotonic_ns();
      pace_origin_frames_ = static_cast<std::int64_t>(now_);
      if (s_.announce && !announced_) announce();
    }
  }

  void stop(Dir d) {
    std::lock_guard lock(m_);
    if (d == kCapture) {
      refresh_capture_appl();
      record_consumed();
    }
    dir_[d].running = false;
  }

  snd_pcm_sframes_t pointer(Dir d) {
    std::lock_guard lock(m_);
    if (failure_ == Failure::kStopped) return -ENODEV;
    if (d == kCapture) refresh_capture_appl();
    advance();
    std::uint64_t hw = now_ - dir_[d].base;
    if (dir_[d].boundary > 0) hw %= dir_[d].boundary;
    return static_cast<snd_pcm_sframes_t>(hw);
  }


  // Playback: the application hands over `size` frames starting at its pointer.
  void write(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset,
             snd_pcm_uframes_t size) {
    std::lock_guard lock(m_);
    Direction& p = dir_[kPlayback];
    const std::uint64_t first = p.base + p.io->appl_ptr;
    std::size_t chunk = 0;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
      if (float_) {
        const float sample = *sample_at<float>(area, offset + i);
        room_.play(first + i, vroom::speaker_value(sample));
        record_float_[chunk++] = sample;
      } else {
        const std::int16_t sample = *sample_at<std::int16_t>(area, offset + i);
        room_.play(first + i, sample);
        record_s16_[chunk++] = sample;
      }
      if (chunk == kRecordChunk || i + 1 == size) {
        if (record_fd_[0] >= 0) {
          if (float_) record(0, record_float_, chunk);
          else record(0, record_s16_, chunk);
        }
        chunk = 0;
      }
    }
    written_ = std::max(written_, first + size);
  }

  // Capture: the application takes `size` frames at ring offset `offset`, which lies at or
  // after its pointer (alsa-lib may ask for the part after the buffer's end separately).
  void read(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset,
            snd_pcm_uframes_t size) {
    std::lock_guard lock(m_);
    refresh_capture_appl();
    const Direction& c = dir_[kCapture];
    const std::uint64_t buffer = static_cast<std::uint64_t>(s_.buffer);
    const std::uint64_t appl = c.appl;
    const std::uint64_t ahead = (offset + buffer - appl % buffer) % buffer;
    const std::uint64_t first = c.base + appl + ahead;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
      const std::uint64_t t = first + i;
      if (float_)
        *sample_at<float>(area, offset + i) = t < now_ ? capture_float_[t & capture_mask_] : 0;
      else
        *sample_at<std::int16_t>(area, offset + i) =
            t < now_ ? capture_s16_[t & capture_mask_] : std::int16_t{0};
    }
  }

 private:
  static constexpr std::size_t kRecordChunk = 256;

  struct Direction {
    snd_pcm_ioplug_t* io = nullptr;  // the open PCM, or none
    bool running = false;
    std::uint64_t base = 0;  // device time of the PCM's frame 0
    std::uint64_t appl = 0;  // capture: frames the application has taken (last seen)
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_uframes_t boundary = 0;
    bool configured = false;  // hw_params done: rate and format known
    unsigned rate = 0;
    snd_pcm_format_t format = SND_PCM_FORMAT_S16;
  };

  bool arm_poll_fd(bool ticking) {
    itimerspec when{};
    when.it_value.tv_nsec = 1000000;
    if (ticking) when.it_interval.tv_nsec = 1000000;
    ticking_ = ticking;
    return ::timerfd_settime(poll_fd_, 0, &when, nullptr) == 0;
  }

  static vroom::RoomPath path_of(const Settings& s) {
    vroom::RoomPath path;
    path.delay = static_cast<std::uint32_t>(s.delay);
    path.gain = s.gain;
    path.dc = s.dc;
    path.noise_rms = s.noise_db ? std::pow(10.0, *s.noise_db / 20.0) * 32768.0 : 0.0;
    path.seed = static_cast<std::uint64_t>(s.seed);
    path.change_at = static_cast<std::uint64_t>(s.change_at);
    path.slip = s.slip;
    path.slip_at = static_cast<std::uint64_t>(s.slip_at);
    return path;
  }

  // The device time at which the clock halts, for a frame limit or a failure; 0: never.
  std::uint64_t stop_time() const {
    std::uint64_t t = 0;
    for (const long long limit : {s_.frames, s_.fail_after})
      if (limit != 0 && (t == 0 || static_cast<std::uint64_t>(limit) < t))
        t = static_cast<std::uint64_t>(limit);
    return t;
  }

  bool halted() const { return stop_time() != 0 && now_ >= stop_time(); }

  // Whether the PCM has at least its wake-up threshold to transfer (an open one only).
  bool can_take(Dir d) const {
    const Direction& x = dir_[d];
    if (x.io == nullptr) return false;
    std::uint64_t avail = 0;
    if (d == kCapture)
      avail = now_ - x.base - x.appl;
    else
      avail = static_cast<std::uint64_t>(s_.buffer) - (written_ - now_);
    return avail >= x.avail_min;
  }

  void report_halt() {
    halt_reported_ = true;
    if (!s_.paced) arm_poll_fd(true);  // no busy loop while the application waits
    const Direction& c = dir_[kCapture];
    const std::uint64_t taken = c.io != nullptr ? c.base + c.appl : now_;
    if (s_.fail_after != 0 && now_ >= static_cast<std::uint64_t>(s_.fail_after)) {
      failure_ = Failure::kStopped;
      if (s_.announce)
        std::fprintf(stderr, "%s: the device failed after %llu frames (unplugged)\n", kWho,
                     static_cast<unsigned long long>(taken));
    }
    if (!s_.done.empty()) write_done(taken);
  }

  template <class T>
  static T* sample_at(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t frame) {
    char* base = static_cast<char*>(area->addr);
    return reinterpret_cast<T*>(base + (area->first + frame * area->step) / 8);
  }

  // The capture pointer is read only from the capture PCM's own callbacks; the playback side
  // works with the last value seen, which can only hold the clock back, never overrun.
  void refresh_capture_appl() {
    Direction& c = dir_[kCapture];
    if (c.io != nullptr) c.appl = c.io->appl_ptr;
  }

  bool clock_runs() const {
    bool any = false;
    for (const Direction& d : dir_) {
      if (d.io == nullptr) continue;
      if (!d.running) return false;
      any = true;
    }
    return any;
  }

  void advance() {
    if (!clock_runs()) return;
    std::uint64_t target = std::numeric_limits<std::uint64_t>::max();
    if (dir_[kPlayback].io != nullptr) target = std::min(target, written_);
    const Direction& c = dir_[kCapture];
    if (c.io != nullptr) {
      record_consumed();
      target = std::min(target, c.base + c.appl + static_cast<std::uint64_t>(s_.buffer));
    }
    if (stop_time() != 0) target = std::min(target, stop_time());
    if (xrun_due()) target = std::min(target, static_cast<std::uint64_t>(s_.xrun_at));
    std::int64_t wall = 0;
    if (s_.paced) {
      const std::uint64_t elapsed = monotonic_ns() - pace_origin_ns_;
      // Whole frames of wall time at the stream's rate, exact (no product overflows).
      const std::uint64_t frames = elapsed / 1000000000u * rate_ +
                                   elapsed % 1000000000u * rate_ / 1000000000u;
      wall = pace_origin_frames_ + static_cast<std::int64_t>(frames);
      target = std::min(target, static_cast<std::uint64_t>(std::max<std::int64_t>(wall, 0)));
    }
    while (now_ < target) produce();
    // An application that falls behind by more than a buffer would have overrun a real
    // device; here the clock waits for it and forgets the debt beyond one buffer.
    if (s_.paced) {
      const std::int64_t lag = wall - static_cast<std::int64_t>(now_);
      if (lag > s_.buffer) pace_origin_frames_ -= lag - s_.buffer;
    }
  }

  void produce() {
    if (dir_[kPlayback].io == nullptr) room_.play(now_, 0);
    const double v = room_.hear_value(now_);
    if (float_)
      capture_float_[now_ & capture_mask_] = vroom::float_sample(v);
    else
      capture_s16_[now_ & capture_mask_] = vroom::round_and_clip(v);
    ++now_;
  }

  // Writes the frames the application has taken since the last call to the capture record,
  // before the ring slots they occupy are reused.
  void record_consumed() {
    const Direction& c = dir_[kCapture];
    if (c.io == nullptr) return;
    const std::uint64_t upto = c.base + c.appl;
    if (record_fd_[1] < 0) {
      recorded_ = upto;
      return;
    }
    while (recorded_ < upto) {
      const std::uint64_t slot = recorded_ & capture_mask_;
      const std::uint64_t n = std::min(upto - recorded_, capture_s16_.size() - slot);
      if (float_) record(1, &capture_float_[slot], n);
      else record(1, &capture_s16_[slot], n);
      recorded_ += n;
    }
  }

  template <class T>
  void record(int which, const T* samples, std::size_t n) {
    if (!write_all(record_fd_[which], samples, n * sizeof(T)) && !record_failed_) {
      record_failed_ = true;
      SNDERR("%s: writing the record files under '%s' failed", kWho, s_.record.c_str());
    }
  }

  void open_records() {
    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (g_record_started ? O_APPEND : O_TRUNC);
    const std::string names[2] = {s_.record + ".played.raw", s_.record + ".captured.raw"};
    for (int k = 0; k < 2; ++k) {
      record_fd_[k] = ::open(names[k].c_str(), mode, 0644);
      if (record_fd_[k] < 0) SNDERR("%s: cannot create '%s'", kWho, names[k].c_str());
    }
    if (record_fd_[0] < 0 || record_fd_[1] < 0) {
      for (int& fd : record_fd_)
        if (fd >= 0) ::close(fd), fd = -1;
      s_.record.clear();
      return;
    }
    g_record_started = true;
  }

  void write_done(std::uint64_t frames_taken) {
    const std::string tmp = s_.done + ".tmp";
    const std::string text = std::to_string(frames_taken) + "\n";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write_all(fd, text.data(), text.size());
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(tmp.c_str(), s_.done.c_str()) != 0)
      SNDERR("%s: cannot write the done file '%s'", kWho, s_.done.c_str());
  }

  void announce() {
    announced_ = true;
    const Direction& c = dir_[kCapture];
    if (dir_[kPlayback].io == nullptr || c.io == nullptr) return;
    const std::uint64_t ahead = written_ - (c.base + c.appl);
    const std::uint64_t lag = room_.lag(now_);
    std::fprintf(stderr, "%s: loop delay %llu frames (output buffer %llu + delay %llu)\n", kWho,
                 static_cast<unsigned long long>(ahead + lag),
                 static_cast<unsigned long long>(ahead), static_cast<unsigned long long>(lag));
    std::fprintf(stderr, "%s: %u Hz, %s samples, %s convolution\n", kWho, rate_,
                 float_ ? "float" : "int16", room_.partitioned() ? "partitioned" : "direct");
    if (s_.slip != 0)
      std::fprintf(stderr, "%s: the loop delay changes by %+ld frames at frame %lld\n", kWho,
                   s_.slip, s_.slip_at);
  }

  // At the xrun time both PCMs go into the XRUN state, as a device does whose transfers came
  // too late; the application's recovery (prepare, start) then runs as on real hardware.
  bool xrun_due() const { return s_.xrun_at != 0 && !xrun_done_; }
  void maybe_xrun() {
    if (!xrun_due() || now_ < static_cast<std::uint64_t>(s_.xrun_at)) return;
    xrun_done_ = true;
    for (Direction& x : dir_)
      if (x.io != nullptr) snd_pcm_ioplug_set_state(x.io, SND_PCM_STATE_XRUN);
    if (s_.announce)
      std::fprintf(stderr, "%s: xrun at frame %lld\n", kWho, s_.xrun_at);
  }

  std::mutex m_;
  unsigned ir_rate_[2];  // of the responses (0: any rate, the wire or none)
  Settings s_;
  vroom::Room room_;
  std::uint64_t now_ = 0;      // device clock
  std::uint64_t written_ = 0;  // device time up to which the loudspeaker has samples
  Direction dir_[2];
  // Microphone samples by device time, in the stream's format.
  std::vector<std::int16_t> capture_s16_;
  std::vector<float> capture_float_;
  unsigned rate_ = vroom::kMinRate;  // of the stream (set before the clock first runs)
  bool float_ = false;               // float samples, else int16
  std::uint64_t capture_mask_ = 0;
  std::uint64_t pace_origin_ns_ = 0;
  std::int64_t pace_origin_frames_ = 0;
  bool announced_ = false;
  int record_fd_[2] = {-1, -1};  // played, captured
  std::int16_t record_s16_[kRecordChunk] = {};
  float record_float_[kRecordChunk] = {};
  std::uint64_t recorded_ = 0;  // device time up to which the capture record is written
  bool record_failed_ = false;
  int poll_fd_ = -1;
  bool ticking_ = false;
  bool halt_reported_ = false;
  bool xrun_done_ = false;
  // After the failure limit: first the stream stops (xrun), then the card is disconnected.
  enum class Failure { kNone, kStopped, kDisconnected };
  Failure failure_ = Failure::kNone;
};

// The process's one device, created by the first open and destroyed by the last close.
std::mutex g_device_mutex;
Device* g_device = nullptr;
int g_device_users = 0;

// ---------------------------------------------------------------------------------------------
// One PCM (one direction) of the device.

struct Pcm {
  snd_pcm_ioplug_t io{};
  Device* device = nullptr;
  Dir dir = kPlayback;
};

Pcm* pcm_of(snd_pcm_ioplug_t* io) { return static_cast<Pcm*>(io->private_data); }

int cb_start(snd_pcm_ioplug_t* io) {
  if (pcm_of(io)->device->failed()) return -ENODEV;
  pcm_of(io)->device->start(pcm_of(io)->dir);
  return 0;
}

int cb_stop(snd_pcm_ioplug_t* io) {
  pcm_of(io)->device->stop(pcm_of(io)->dir);
  return 0;
}

snd_pcm_sframes_t cb_pointer(snd_pcm_ioplug_t* io) {
  return pcm_of(io)->device->pointer(pcm_of(io)->dir);
}

snd_pcm_sframes_t cb_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  Pcm* p = pcm_of(io);
  if (p->device->failed()) return -ENODEV;
  if (p->dir == kPlayback)
    p->device->write(&areas[0], offset, size);
  else
    p->device->read(&areas[0], offset, size);
  return static_cast<snd_pcm_sframes_t>(size);
}

int cb_prepare(snd_pcm_ioplug_t* io) {
  if (pcm_of(io)->device->disconnect_on_prepare()) return -ENODEV;
  pcm_of(io)->device->prepare(pcm_of(io)->dir);
  return 0;
}

// The loudspeaker plays out what is left at once: a drain returns immediately instead of
// waiting on a clock that the other direction may be holding still.
int cb_drain(snd_pcm_ioplug_t*) { return 0; }

int cb_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  const Settings& s = pcm_of(io)->device->settings();
  if (io->buffer_size != static_cast<snd_pcm_uframes_t>(s.buffer) ||
      io->period_size != static_cast<snd_pcm_uframes_t>(s.period)) {
    SNDERR("%s: period/buffer %lu/%lu instead of %ld/%ld", kWho, io->period_size,
           io->buffer_size, s.period, s.buffer);
    return -EINVAL;
  }
  return pcm_of(io)->device->set_stream(pcm_of(io)->dir, io->rate, io->format);
}

int cb_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  snd_pcm_uframes_t avail_min = 1, boundary = 0;
  snd_pcm_sw_params_get_avail_min(params, &avail_min);
  snd_pcm_sw_params_get_boundary(params, &boundary);
  pcm_of(io)->device->set_sw(pcm_of(io)->dir, avail_min, boundary);
  return 0;
}

int cb_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfds, unsigned int nfds,
                    unsigned short* revents) {
  Pcm* p = pcm_of(io);
  unsigned short events = p->device->poll_events(p->dir);
  if (nfds > 0 && (pfds[0].revents & (POLLERR | POLLNVAL))) events |= POLLERR;
  *revents = events;
  return 0;
}

void release_device(Device* device) {
  std::lock_guard lock(g_device_mutex);
  if (device == g_device && --g_device_users == 0) {
    delete g_device;
    g_device = nullptr;
  }
}

int cb_close(snd_pcm_ioplug_t* io) {
  Pcm* p = pcm_of(io);
  p->device->detach(p->dir, io);
  release_device(p->device);
  delete p;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t cb{};
  cb.start = cb_start;
  cb.stop = cb_stop;
  cb.pointer = cb_pointer;
  cb.transfer = cb_transfer;
  cb.close = cb_close;
  cb.hw_params = cb_hw_params;
  cb.sw_params = cb_sw_params;
  cb.prepare = cb_prepare;
  cb.drain = cb_drain;
  cb.poll_revents = cb_poll_revents;
  return cb;
}();

// Finds or creates the process's device for these settings.
int acquire_device(const Settings& s, Device*& out) {
  std::lock_guard lock(g_device_mutex);
  if (g_device != nullptr) {
    if (g_device->settings().signature() != s.signature()) {
      SNDERR("%s: playback and capture of one process must use the same settings", kWho);
      return -EINVAL;
    }
    ++g_device_users;
    out = g_device;
    return 0;
  }
  vroom::ImpulseResponse ir = vroom::unit_impulse();
  vroom::ImpulseResponse ir2;
  std::string error;
  if ((!s.ir.empty() && !vroom::load_impulse_response(s.ir, ir, error)) ||
      (!s.ir2.empty() && !vroom::load_impulse_response(s.ir2, ir2, error))) {
    SNDERR("%s: %s", kWho, error.c_str());
    return -EINVAL;
  }
  g_device = new (std::nothrow) Device(s, std::move(ir), std::move(ir2));
  if (g_device == nullptr) return -ENOMEM;
  if (!g_device->open_poll_fd()) {
    const int err = -errno;
    SNDERR("%s: cannot create the poll descriptor", kWho);
    delete g_device;
    g_device = nullptr;
    return err;
  }
  g_device_users = 1;
  out = g_device;
  return 0;
}

int set_constraints(snd_pcm_ioplug_t* io, const Settings& s) {
  static const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED,
                                        SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned int format[] = {
      static_cast<unsigned int>(s.float_samples ? SND_PCM_FORMAT_FLOAT : SND_PCM_FORMAT_S16)};
  const unsigned int frame_bytes = s.float_samples ? 4 : 2;
  const unsigned int period_bytes = static_cast<unsigned int>(s.period) * frame_bytes;
  const unsigned int buffer_bytes = static_cast<unsigned int>(s.buffer) * frame_bytes;
  const unsigned int periods = static_cast<unsigned int>(s.buffer / s.period);
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 1)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, vroom::kMinRate,
                                             vroom::kMaxRate)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, period_bytes,
                                             period_bytes)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, buffer_bytes,
                                             buffer_bytes)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, periods,
                                             periods)) < 0)
    return err;
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(vroom) {
  (void)root;
  Settings settings;
  int err = parse_settings(conf, settings);
  if (err < 0) return err;

  Device* device = nullptr;
  if ((err = acquire_device(settings, device)) < 0) return err;

  auto* p = new (std::nothrow) Pcm;
  if (p == nullptr) {
    release_device(device);
    return -ENOMEM;
  }
  p->device = device;
  p->dir = stream == SND_PCM_STREAM_PLAYBACK ? kPlayback : kCapture;

  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "lmsview virtual room";
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  p->io.poll_fd = device->poll_fd();
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  p->io.callback = &kCallbacks;
  p->io.private_data = p;

  if ((err = snd_pcm_ioplug_create(&p->io, name, stream, mode)) < 0) {
    release_device(device);
    delete p;
    return err;
  }
  // From here on closing the PCM runs cb_close, which releases everything.
  if ((err = set_constraints(&p->io, settings)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  if (!device->attach(p->dir, &p->io)) {
    SNDERR("%s: the %s side is already open in this process", kWho,
           p->dir == kPlayback ? "playback" : "capture");
    snd_pcm_ioplug_delete(&p->io);
    return -EBUSY;
  }
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(vroom)

}  // extern "C"
