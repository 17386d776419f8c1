// The virtual room's device clock and its two directions: see room_device.h.
#include "room_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>

namespace vroom {

namespace {

// Reads CLOCK_MONOTONIC as one nanosecond count, so the pacing in advance() takes differences that
// system time changes do not disturb.
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Loops until every byte is written, because write() may take only part of the buffer; it retries
// on EINTR and gives up on any other error.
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

}  // namespace

// ir_rate_ holds 0 in place of the second response's rate when no second response is named;
// set_stream() then skips that check.
Device::Device(Settings s, ImpulseResponse ir, ImpulseResponse ir2)
    : ir_rate_{ir.rate, s.ir2.empty() ? 0 : ir2.rate},
      s_(std::move(s)),
      room_(std::move(ir), std::move(ir2), path_of(s_), static_cast<std::size_t>(s_.buffer),
            s_.convolution) {
  // The capture ring is the smallest power of two at least one buffer long, so a frame's slot is t
  // & capture_mask_; for example, a buffer of 1000 gives a ring of 1024 and a mask of 1023.
  std::size_t ring = 1;
  while (ring < static_cast<std::size_t>(s_.buffer)) ring <<= 1;
  capture_s16_.assign(ring, 0);
  capture_float_.assign(ring, 0.0f);
  capture_mask_ = ring - 1;
}

// Returns -EINVAL when the stream's rate differs from any loaded response, or when the other
// direction is attached and configured at another rate or format; rate_ and float_ are shared by
// both directions.
int Device::set_stream(Dir d, unsigned rate, snd_pcm_format_t format) {
  std::lock_guard lock(m_);
  for (int k = 0; k < 2; ++k) {
    if (ir_rate_[k] == 0 || ir_rate_[k] == rate) continue;
    SNDERR("%s: the impulse response '%s' is at %u Hz but the stream opens at %u Hz; the "
           "room does not resample: give a response at %u Hz (\"# rate %u\" in a text "
           "file, or a sound file at that rate)",
           kWho, (k == 0 ? s_.ir : s_.ir2).c_str(), ir_rate_[k], rate, rate, rate);
    return -EINVAL;
  }
  // An unattached or unconfigured other direction sets no constraint, so whichever direction is
  // configured first decides the rate and format.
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

Device::~Device() {
  for (int fd : record_fd_)
    if (fd >= 0) ::close(fd);
  if (poll_fd_ >= 0) ::close(poll_fd_);
}

bool Device::open_poll_fd() {
  poll_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return poll_fd_ >= 0 && arm_poll_fd(s_.paced);
}

// Drains any pending timer ticks so a ticking timerfd stops reading as ready, then moves the clock
// before judging readiness; the xrun and halt checks come before the plain avail check.
unsigned short Device::poll_events(Dir d) {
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

// Only one stream per direction; a new stream starts at the current device frame, and for playback
// written_ = now_ means nothing is queued yet.
bool Device::attach(Dir d, snd_pcm_ioplug_t* io) {
  std::lock_guard lock(m_);
  if (dir_[d].io != nullptr) return false;
  dir_[d] = Direction{};
  dir_[d].io = io;
  dir_[d].base = now_;
  if (d == kPlayback) written_ = now_;
  return true;
}

void Device::detach(Dir d, snd_pcm_ioplug_t* io) {
  std::lock_guard lock(m_);
  if (dir_[d].io != io) return;
  if (d == kCapture) {
    refresh_capture_appl();
    record_consumed();
  }
  dir_[d] = Direction{};
}

// avail_min is raised to at least 1, so can_take() never reports a direction ready with zero
// frames available.
void Device::set_sw(Dir d, snd_pcm_uframes_t avail_min, snd_pcm_uframes_t boundary) {
  std::lock_guard lock(m_);
  dir_[d].avail_min = std::max<snd_pcm_uframes_t>(avail_min, 1);
  dir_[d].boundary = boundary;
}

// The record files are opened lazily on the first prepare. If opening fails, s_.record is cleared
// and later prepares do not retry.
void Device::prepare(Dir d) {
  std::lock_guard lock(m_);
  if (!s_.record.empty() && record_fd_[0] < 0) open_records();
  dir_[d].base = now_;
  dir_[d].appl = 0;
  if (d == kPlayback) written_ = now_;
  if (d == kCapture) recorded_ = now_;
}

bool Device::failed() {
  std::lock_guard lock(m_);
  return failure_ != Failure::kNone;
}

// Returns true while any failure stands. With fail_stuck, the failure and the streams' states are
// left as they are; otherwise the failure becomes kDisconnected and every attached stream is set
// to DISCONNECTED.
bool Device::disconnect_on_prepare() {
  std::lock_guard lock(m_);
  if (failure_ == Failure::kNone) return false;
  if (s_.fail_stuck) return true;  // still in the xrun: the next recovery fails the same way
  failure_ = Failure::kDisconnected;
  for (Direction& x : dir_)
    if (x.io != nullptr) snd_pcm_ioplug_set_state(x.io, SND_PCM_STATE_DISCONNECTED);
  return true;
}

// The pacing origin is set only once every attached direction is running, so wall time counts from
// the moment the device clock actually starts.
void Device::start(Dir d) {
  std::lock_guard lock(m_);
  dir_[d].running = true;
  if (clock_runs()) {
    pace_origin_ns_ = monotonic_ns();
    pace_origin_frames_ = static_cast<std::int64_t>(now_);
    if (s_.announce && !announced_) announce();
  }
}

// Captured frames the application has already read are written to the record before the stream
// stops counting as running.
void Device::stop(Dir d) {
  std::lock_guard lock(m_);
  if (d == kCapture) {
    refresh_capture_appl();
    record_consumed();
  }
  dir_[d].running = false;
}

// The hardware pointer is frames produced since the direction's base, wrapped at the boundary;
// with base 1000, now_ 6000 and boundary 4096 it is 904.
snd_pcm_sframes_t Device::pointer(Dir d) {
  std::lock_guard lock(m_);
  if (failure_ == Failure::kStopped) return -ENODEV;
  if (d == kCapture) refresh_capture_appl();
  advance();
  std::uint64_t hw = now_ - dir_[d].base;
  if (dir_[d].boundary > 0) hw %= dir_[d].boundary;
  return static_cast<snd_pcm_sframes_t>(hw);
}

template <class T>
void Device::record(int which, const T* samples, std::size_t n) {
  if (!write_all(record_fd_[which], samples, n * sizeof(T)) && !record_failed_) {
    record_failed_ = true;
    SNDERR("%s: writing the record files under '%s' failed", kWho, s_.record.c_str());
  }
}

// The first frame written lands at device frame base + appl_ptr. Each sample is played into the
// room at its own frame, and the played record is flushed every kRecordChunk samples and at the
// end.
void Device::write(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset,
           snd_pcm_uframes_t size) {
  std::lock_guard lock(m_);
  Direction& p = dir_[kPlayback];
  const std::uint64_t first = p.base + p.io->appl_ptr;
  std::size_t chunk = 0;
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    if (float_) {
      const float sample = *sample_at<float>(area, offset + i);
      room_.play(first + i, speaker_value(sample));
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

// offset is a ring position in the buffer, and ahead is its distance past appl's ring position;
// with buffer 1024, appl 3000 and offset 10, ahead is 82 and the first frame is base + 3082.
void Device::read(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset,
          snd_pcm_uframes_t size) {
  std::lock_guard lock(m_);
  refresh_capture_appl();
  const Direction& c = dir_[kCapture];
  const std::uint64_t buffer = static_cast<std::uint64_t>(s_.buffer);
  const std::uint64_t appl = c.appl;
  const std::uint64_t ahead = (offset + buffer - appl % buffer) % buffer;
  const std::uint64_t first = c.base + appl + ahead;
  // Frames not yet produced (t >= now_) read as silence. Produced frames are still in the ring
  // because advance() keeps now_ within one buffer of the frames the application has consumed.
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    const std::uint64_t t = first + i;
    if (float_)
      *sample_at<float>(area, offset + i) = t < now_ ? capture_float_[t & capture_mask_] : 0;
    else
      *sample_at<std::int16_t>(area, offset + i) =
          t < now_ ? capture_s16_[t & capture_mask_] : std::int16_t{0};
  }
}

// The first expiry comes after 1 ms; with ticking the timer repeats every 1 ms, and without it the
// timer fires once and stays readable.
bool Device::arm_poll_fd(bool ticking) {
  itimerspec when{};
  when.it_value.tv_nsec = 1000000;
  if (ticking) when.it_interval.tv_nsec = 1000000;
  ticking_ = ticking;
  return ::timerfd_settime(poll_fd_, 0, &when, nullptr) == 0;
}

RoomPath Device::path_of(const Settings& s) {
  RoomPath path;
  path.delay = static_cast<std::uint32_t>(s.delay);
  path.gain = s.gain;
  path.dc = s.dc;
  // dBFS becomes linear int16 units: 10^(dB/20) x 32768, so -20 dB gives 3276.8. An absent option
  // gives 0.
  path.noise_rms = s.noise_db ? std::pow(10.0, *s.noise_db / 20.0) * 32768.0 : 0.0;
  path.seed = static_cast<std::uint64_t>(s.seed);
  path.change_at = static_cast<std::uint64_t>(s.change_at);
  path.slip = s.slip;
  path.slip_at = static_cast<std::uint64_t>(s.slip_at);
  path.soft_clip = s.soft_clip_db ? std::pow(10.0, *s.soft_clip_db / 20.0) * 32768.0 : 0.0;
  path.player_period = static_cast<std::uint32_t>(s.player_period);
  path.player_rms = s.player_db ? std::pow(10.0, *s.player_db / 20.0) * 32768.0 : 0.0;
  path.player_seed = static_cast<std::uint64_t>(s.player_seed);
  if (s.drift_ppm) {
    path.clock.ppm = *s.drift_ppm;
    path.clock.wander_ppm = s.drift_wander_ppm;
    path.clock.wander_period = static_cast<std::uint64_t>(s.drift_wander_period);
    // The default start delay is kHalfWidth + ceil(max(0, -ppm) x 1e-6 x 2^22). At -20 ppm this is
    // 32 + 84 = 116 frames; any ppm of zero or above gives 32.
    path.clock.start_delay = static_cast<std::uint64_t>(s.drift_delay);
    // By default the start delay covers 2^22 frames (87 s at 48 kHz, 524 s at 8000 Hz) of a
    // shrinking loop delay.
    if (path.clock.start_delay == 0)
      path.clock.start_delay =
          SincInterpolator::kHalfWidth +
          static_cast<std::uint64_t>(std::ceil(std::max(0.0, -path.clock.ppm) * 1e-6 * (1 << 22)));
  }
  return path;
}

// Returns the smallest non-zero limit among the frame count, fail_after and the room's last frame,
// or 0 when none is set.
std::uint64_t Device::stop_time() const {
  std::uint64_t t = 0;
  for (const long long limit : {s_.frames, s_.fail_after})
    if (limit != 0 && (t == 0 || static_cast<std::uint64_t>(limit) < t))
      t = static_cast<std::uint64_t>(limit);
  // The microphone's clock difference runs out of start delay (or history) there.
  if (room_.last_frame() != 0 && (t == 0 || room_.last_frame() < t)) t = room_.last_frame();
  return t;
}

// For capture, avail is frames produced minus frames consumed. For playback, it is the buffer
// minus the frames queued; with buffer 1024, written_ 5000 and now_ 4500, avail is 524.
bool Device::can_take(Dir d) const {
  const Direction& x = dir_[d];
  if (x.io == nullptr) return false;
  std::uint64_t avail = 0;
  if (d == kCapture)
    avail = now_ - x.base - x.appl;
  else
    avail = static_cast<std::uint64_t>(s_.buffer) - (written_ - now_);
  return avail >= x.avail_min;
}

// taken counts the frames the application consumed when capture is attached, and otherwise the
// frames produced.
void Device::report_halt() {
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

void Device::refresh_capture_appl() {
  Direction& c = dir_[kCapture];
  if (c.io != nullptr) c.appl = c.io->appl_ptr;
}

// Returns false when no stream is attached or when any attached stream is not running.
bool Device::clock_runs() const {
  bool any = false;
  for (const Direction& d : dir_) {
    if (d.io == nullptr) continue;
    if (!d.running) return false;
    any = true;
  }
  return any;
}

// The clock stops at the first of these: the last frame played, one buffer past the consumed
// capture (so unread frames are not overwritten), the stop time, the xrun frame, and wall time
// when paced.
void Device::advance() {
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
    // With a buffer of 1024 and a lag of 3000, the origin moves back 1976 frames, so the next wall
    // time leads now_ by 1024 frames.
    const std::int64_t lag = wall - static_cast<std::int64_t>(now_);
    if (lag > s_.buffer) pace_origin_frames_ -= lag - s_.buffer;
  }
}

void Device::produce() {
  // Without a playback stream the loudspeaker plays silence, so the room still has an input at
  // every frame it is asked to hear.
  if (dir_[kPlayback].io == nullptr) room_.play(now_, 0);
  const double v = room_.hear_value(now_);
  if (float_)
    capture_float_[now_ & capture_mask_] = float_sample(v, s_.float_clip);
  else
    capture_s16_[now_ & capture_mask_] = round_and_clip(v);
  ++now_;
}

// Without a record file, recorded_ only follows the consumed position. With one, the captured
// frames are written in pieces that stop at the end of the ring, so each write reads one
// contiguous run.
void Device::record_consumed() {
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

void Device::open_records() {
  // Records are truncated on the first open in this process and appended to after that.
  const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (g_record_started ? O_APPEND : O_TRUNC);
  const std::string names[2] = {s_.record + ".played.raw", s_.record + ".captured.raw"};
  for (int k = 0; k < 2; ++k) {
    record_fd_[k] = ::open(names[k].c_str(), mode, 0644);
    if (record_fd_[k] < 0) SNDERR("%s: cannot create '%s'", kWho, names[k].c_str());
  }
  // Both files or neither: a half-open pair is closed, and recording is switched off for this
  // device.
  if (record_fd_[0] < 0 || record_fd_[1] < 0) {
    for (int& fd : record_fd_)
      if (fd >= 0) ::close(fd), fd = -1;
    s_.record.clear();
    return;
  }
  g_record_started = true;
}

// The count is written to a temporary file and then renamed, so a reader finds either no done file
// or a complete one.
void Device::write_done(std::uint64_t frames_taken) {
  const std::string tmp = s_.done + ".tmp";
  const std::string text = std::to_string(frames_taken) + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && write_all(fd, text.data(), text.size());
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(tmp.c_str(), s_.done.c_str()) != 0)
    SNDERR("%s: cannot write the done file '%s'", kWho, s_.done.c_str());
}

// announced_ is set even when one direction is missing, so the loop delay is reported at most
// once, and only when both streams exist.
void Device::announce() {
  announced_ = true;
  const Direction& c = dir_[kCapture];
  if (dir_[kPlayback].io == nullptr || c.io == nullptr) return;
  // ahead is the number of frames written but not yet consumed from capture; together with the
  // room's lag and the start delay it gives the loop delay in frames.
  const std::uint64_t ahead = written_ - (c.base + c.appl);
  const std::uint64_t lag = room_.lag(now_);
  const std::uint64_t start = room_.start_delay();
  if (start == 0)
    std::fprintf(stderr, "%s: loop delay %llu frames (output buffer %llu + delay %llu)\n", kWho,
                 static_cast<unsigned long long>(ahead + lag),
                 static_cast<unsigned long long>(ahead), static_cast<unsigned long long>(lag));
  else
    std::fprintf(stderr,
                 "%s: loop delay %llu frames (output buffer %llu + delay %llu + the "
                 "microphone clock's start delay %llu) at the start\n",
                 kWho, static_cast<unsigned long long>(ahead + lag + start),
                 static_cast<unsigned long long>(ahead), static_cast<unsigned long long>(lag),
                 static_cast<unsigned long long>(start));
  std::fprintf(stderr, "%s: %u Hz, %s samples, %s convolution\n", kWho, rate_,
               float_ ? "float" : "int16", room_.partitioned() ? "partitioned" : "direct");
  if (s_.slip != 0)
    std::fprintf(stderr, "%s: the loop delay changes by %+ld frames at frame %lld\n", kWho,
                 s_.slip, s_.slip_at);
  if (s_.soft_clip_db)
    std::fprintf(stderr, "%s: the microphone's analog stage saturates at %g dBFS\n", kWho,
                 *s_.soft_clip_db);
  if (s_.player_period != 0)
    std::fprintf(stderr,
                 "%s: a second player: periodic noise of %ld frames at %g dBFS RMS (seed %lld)\n",
                 kWho, s_.player_period, *s_.player_db, s_.player_seed);
  if (s_.drift_ppm) {
    std::fprintf(stderr,
                 "%s: the microphone's clock runs %+g ppm (the loop delay grows %+g frames a "
                 "second at %u Hz)", kWho, *s_.drift_ppm, *s_.drift_ppm * 1e-6 * rate_, rate_);
    if (s_.drift_wander_period != 0)
      std::fprintf(stderr, ", wandering by +-%g ppm with a period of %lld frames",
                   s_.drift_wander_ppm, s_.drift_wander_period);
    if (room_.last_frame() != 0)
      std::fprintf(stderr, "; the device halts at frame %llu, where the start delay no longer "
                   "covers it", static_cast<unsigned long long>(room_.last_frame()));
    std::fprintf(stderr, "\n");
  }
}

// Every attached stream is set to XRUN together, and xrun_done_ is recorded before that.
void Device::maybe_xrun() {
  if (!xrun_due() || now_ < static_cast<std::uint64_t>(s_.xrun_at)) return;
  xrun_done_ = true;
  for (Direction& x : dir_)
    if (x.io != nullptr) snd_pcm_ioplug_set_state(x.io, SND_PCM_STATE_XRUN);
  if (s_.announce)
    std::fprintf(stderr, "%s: xrun at frame %lld\n", kWho, s_.xrun_at);
}
}  // namespace vroom
