// The virtual room's device: one per process, shared by its playback and capture PCMs.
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
#ifndef LMSVIEW_ROOM_DEVICE_H
#define LMSVIEW_ROOM_DEVICE_H

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "room_model.h"
#include "room_settings.h"

namespace vroom {

enum Dir { kPlayback = 0, kCapture = 1 };

// Every method takes the device mutex. The application's setup thread calls the constructor,
// open_poll_fd, set_stream, attach, detach, set_sw and prepare; its audio thread calls the
// rest (poll_events, start, stop, pointer, write, read, failed, disconnect_on_prepare).
class Device {
 public:
  Device(Settings s, ImpulseResponse ir, ImpulseResponse ir2);

  // The stream's rate and format, from the hw_params of either PCM: both must agree, and
  // agree with the responses' rate. Called from the application's thread that sets up the
  // stream. Returns 0 or a negative error after an ALSA message.
  int set_stream(Dir d, unsigned rate, snd_pcm_format_t format);

  ~Device();

  // The poll descriptor both PCMs hand out, a timerfd: free-running it expires once and is
  // never read, so it stays readable; paced (and once halted) it ticks every millisecond and
  // the ticks are taken as they are seen. One descriptor for both directions keeps a paced
  // application at 1000 wake-ups per second.
  bool open_poll_fd();

  int poll_fd() const { return poll_fd_; }

  // Poll events for one PCM after the descriptor woke the application.
  unsigned short poll_events(Dir d);

  const Settings& settings() const { return s_; }
  bool partitioned() const { return room_.partitioned(); }

  // One loudspeaker and one microphone: a second PCM of the same direction finds it busy.
  bool attach(Dir d, snd_pcm_ioplug_t* io);

  void detach(Dir d, snd_pcm_ioplug_t* io);

  void set_sw(Dir d, snd_pcm_uframes_t avail_min, snd_pcm_uframes_t boundary);

  // The PCM's frame 0 is the device time now; alsa-lib has just reset its pointers.
  void prepare(Dir d);

  // Whether the device has gone away: start and transfer then fail.
  bool failed();

  // The application tries to recover a failed device: the card is disconnected now.
  bool disconnect_on_prepare();

  void start(Dir d);

  void stop(Dir d);

  snd_pcm_sframes_t pointer(Dir d);


  // Playback: the application hands over `size` frames starting at its pointer.
  void write(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset,
             snd_pcm_uframes_t size);

  // Capture: the application takes `size` frames at ring offset `offset`, which lies at or
  // after its pointer (alsa-lib may ask for the part after the buffer's end separately).
  void read(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t offset,
            snd_pcm_uframes_t size);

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

  bool arm_poll_fd(bool ticking);

  static RoomPath path_of(const Settings& s);

  // The device time at which the clock halts, for a frame limit or a failure; 0: never.
  std::uint64_t stop_time() const;

  bool halted() const { return stop_time() != 0 && now_ >= stop_time(); }

  // Whether the PCM has at least its wake-up threshold to transfer (an open one only).
  bool can_take(Dir d) const;

  void report_halt();

  template <class T>
  static T* sample_at(const snd_pcm_channel_area_t* area, snd_pcm_uframes_t frame) {
    char* base = static_cast<char*>(area->addr);
    return reinterpret_cast<T*>(base + (area->first + frame * area->step) / 8);
  }

  // The capture pointer is read only from the capture PCM's own callbacks; the playback side
  // works with the last value seen, which can only hold the clock back, never overrun.
  void refresh_capture_appl();

  bool clock_runs() const;

  void advance();

  void produce();

  // Writes the frames the application has taken since the last call to the capture record,
  // before the ring slots they occupy are reused.
  void record_consumed();

  template <class T>
  void record(int which, const T* samples, std::size_t n);

  void open_records();

  void write_done(std::uint64_t frames_taken);

  void announce();

  // At the xrun time both PCMs go into the XRUN state, as a device does whose transfers came
  // too late; the application's recovery (prepare, start) then runs as on real hardware.
  bool xrun_due() const { return s_.xrun_at != 0 && !xrun_done_; }
  void maybe_xrun();

  std::mutex m_;
  unsigned ir_rate_[2];  // of the responses (0: any rate, the wire or none)
  Settings s_;
  Room room_;
  std::uint64_t now_ = 0;      // device clock
  std::uint64_t written_ = 0;  // device time up to which the loudspeaker has samples
  Direction dir_[2];
  // Microphone samples by device time, in the stream's format.
  std::vector<std::int16_t> capture_s16_;
  std::vector<float> capture_float_;
  unsigned rate_ = kMinRate;  // of the stream (set before the clock first runs)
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

}  // namespace vroom

#endif  // LMSVIEW_ROOM_DEVICE_H
