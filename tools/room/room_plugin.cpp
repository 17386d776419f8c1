// The virtual room as an ALSA I/O plugin (type "vroom"): the ioplug callbacks of one PCM (one
// direction) hand each call to the process's one Device (room_device.h), which the first open
// creates from the settings (room_settings.h) and the last close destroys. alsa-lib loads the
// plugin by path from the configuration that tools/virtual-room writes.
#include "room_plugin.h"

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "room_device.h"
#include "room_model.h"
#include "room_settings.h"

namespace {

using vroom::Device;
using vroom::Dir;
using vroom::kCapture;
using vroom::kPlayback;
using vroom::kWho;
using vroom::Settings;

// The process's one device, created by the first open and destroyed by the last close.
std::mutex g_device_mutex;
// Guarded by g_device_mutex, as is g_device_users. The count holds one use for each successful
// acquire_device, and the release that brings it back to 0 deletes the device.
Device* g_device = nullptr;
int g_device_users = 0;

// ---------------------------------------------------------------------------------------------
// One PCM (one direction) of the device.

struct Pcm {
  // The ioplug handle of this direction. Its private_data points back at this Pcm so that every
  // callback finds it through pcm_of. cb_close deletes the Pcm; the device itself is only
  // borrowed, and its count is managed by acquire_device and release_device.
  snd_pcm_ioplug_t io{};
  Device* device = nullptr;
  Dir dir = kPlayback;
};

// Valid only because the open function stores the Pcm in private_data before
// snd_pcm_ioplug_create, so no callback can run without it.
Pcm* pcm_of(snd_pcm_ioplug_t* io) { return static_cast<Pcm*>(io->private_data); }

// Once the device reports failed(), starting either direction gives -ENODEV, as an unplugged card
// would.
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

// One channel is all set_constraints allows, so only the first area is passed on. The whole
// request always counts as transferred; the only error is the device having failed.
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

// The device may choose to vanish at a prepare, so the application sees -ENODEV there instead of a
// prepared stream.
int cb_prepare(snd_pcm_ioplug_t* io) {
  if (pcm_of(io)->device->disconnect_on_prepare()) return -ENODEV;
  pcm_of(io)->device->prepare(pcm_of(io)->dir);
  return 0;
}

// The loudspeaker plays out what is left at once: a drain returns immediately instead of
// waiting on a clock that the other direction may be holding still.
int cb_drain(snd_pcm_ioplug_t*) { return 0; }

// The byte constraints already pin period and buffer, so this check only reports a mismatch in
// frames. The rate and format are then handed to the device, whose result becomes this callback's
// result.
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

// If a getter fails, the defaults stand: avail_min 1 and boundary 0.
int cb_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  snd_pcm_uframes_t avail_min = 1, boundary = 0;
  snd_pcm_sw_params_get_avail_min(params, &avail_min);
  snd_pcm_sw_params_get_boundary(params, &boundary);
  pcm_of(io)->device->set_sw(pcm_of(io)->dir, avail_min, boundary);
  return 0;
}

// Readiness comes from the device's own state, not from the descriptor. The descriptor contributes
// only POLLERR when alsa-lib saw an error or an invalid descriptor on it.
int cb_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfds, unsigned int nfds,
                    unsigned short* revents) {
  Pcm* p = pcm_of(io);
  unsigned short events = p->device->poll_events(p->dir);
  if (nfds > 0 && (pfds[0].revents & (POLLERR | POLLNVAL))) events |= POLLERR;
  *revents = events;
  return 0;
}

// Only a pointer equal to the current device lowers the count, so a pointer to a device already
// deleted and replaced changes nothing.
void release_device(Device* device) {
  std::lock_guard lock(g_device_mutex);
  if (device == g_device && --g_device_users == 0) {
    delete g_device;
    g_device = nullptr;
  }
}

// Detaching comes before releasing because the release may delete the device.
int cb_close(snd_pcm_ioplug_t* io) {
  Pcm* p = pcm_of(io);
  p->device->detach(p->dir, io);
  release_device(p->device);
  delete p;
  return 0;
}

// Built once, with every other callback left zero. Every Pcm points at this table, which lives as
// long as the library.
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
  // Both directions of a process share one device, so a second open must carry settings with the
  // same signature; otherwise it is refused and the count is left untouched.
  if (g_device != nullptr) {
    if (g_device->settings().signature() != s.signature()) {
      SNDERR("%s: playback and capture of one process must use the same settings", kWho);
      return -EINVAL;
    }
    ++g_device_users;
    out = g_device;
    return 0;
  }
  // Without an 'ir' file the room is the wire. The second response stays empty unless 'ir2' is
  // given, which parse_settings allows only together with 'change_at'.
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
  // errno is read before SNDERR and the delete, either of which may overwrite it.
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

// The values are pinned in bytes, with frames of one channel of 2 or 4 bytes. Example: s16 with
// period 256 and buffer 1024 gives 512 and 2048 bytes and 4 periods. Any rate in
// kMinRate..kMaxRate passes here; set_stream is what compares it with the responses.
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

// The order is parse, acquire, allocate, create, constrain, attach. Until snd_pcm_ioplug_create
// succeeds, failures undo by hand; after it, snd_pcm_ioplug_delete undoes everything through
// cb_close.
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
  // Both directions poll the device's one descriptor; which of them is ready is decided by
  // cb_poll_revents.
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
  // Each direction may be attached only once per process. The PCM just created is torn down
  // through cb_close, which also gives back the use taken by acquire_device.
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
