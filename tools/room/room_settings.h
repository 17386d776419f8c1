// The virtual room's settings: the keys of the ALSA configuration node that tools/virtual-room
// writes ("pcm.!default { type vroom ... }"), one struct that the device and the tests read.
// Every value is checked; anything unknown or malformed fails the open with an ALSA error
// naming the setting rather than falling back to a default.
#ifndef LMSVIEW_ROOM_SETTINGS_H
#define LMSVIEW_ROOM_SETTINGS_H

#include <alsa/asoundlib.h>

#include <optional>
#include <string>

#include "room_model.h"

namespace vroom {

// Prefix of every message the device prints (stderr, ALSA errors).
inline constexpr const char* kWho = "virtual room";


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
  bool float_clip = false;     // a float microphone clips at full scale (1.0)
  std::optional<double> soft_clip_db;  // the analog stage's ceiling, dBFS; none: no stage
  long player_period = 0;              // the second player's period in frames; 0: none
  std::optional<double> player_db;     // its RMS at the microphone, dBFS
  long long player_seed = 2;
  std::optional<double> drift_ppm;  // the microphone's clock difference; none: one clock
  double drift_wander_ppm = 0.0;
  long long drift_wander_period = 0;  // frames; 0: no wander
  long drift_delay = 0;               // the start delay in frames; 0: the default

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
           std::to_string(float_samples) + '\n' + std::to_string(float_clip) + '\n' +
           (soft_clip_db ? std::to_string(*soft_clip_db) : "off") + '\n' +
           std::to_string(player_period) + '\n' +
           (player_db ? std::to_string(*player_db) : "off") + '\n' +
           std::to_string(player_seed) + '\n' +
           (drift_ppm ? std::to_string(*drift_ppm) : "off") + '\n' +
           std::to_string(drift_wander_ppm) + '\n' + std::to_string(drift_wander_period) +
           '\n' + std::to_string(drift_delay);
  }
};

// Reads the node's keys into `s` (defaults for those not given) and checks them together.
// Returns 0, or a negative error code after an ALSA message (SNDERR) naming the setting.
int parse_settings(snd_config_t* conf, Settings& s);

}  // namespace vroom

#endif  // LMSVIEW_ROOM_SETTINGS_H
