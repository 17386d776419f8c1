// The virtual room's settings from its ALSA configuration node: numbers given as ALSA numbers
// or as strings, each checked for its range, and the settings that need one another checked
// together.
#include "room_settings.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vroom {

namespace {

// In frames. It bounds 'delay', the size of 'slip' in either direction and 'drift_delay'.
constexpr long kMaxDelay = 1000000;
// 65536 frames, the largest 'period' and 'buffer'.
constexpr long kMaxBuffer = 1L << 16;
constexpr double kMaxGain = 1000.0;
// The analog stage's ceiling: from far below full scale to beyond it (a float stream carries
// values over 1.0).
constexpr double kMinSoftClipDb = -60.0;
// Together with kMinSoftClipDb, this is the range of 'soft_clip' in dB.
constexpr double kMaxSoftClipDb = 20.0;
// The second player's longest period: 2^21 frames (21.8 s at 96 kHz), 16 MB of samples.
constexpr long kMaxPlayerPeriod = 1L << 21;
// Clock differences: a tenth of a percent is already far beyond any converter's.
constexpr double kMaxDriftPpm = 2000.0;
constexpr double kMaxWanderPpm = 1000.0;

// Logs the reason and returns -EINVAL, so a caller can return its result at once.
int bad(const char* key, const char* what) {
  SNDERR("%s: setting '%s': %s", kWho, key, what);
  return -EINVAL;
}

// The value as written, for numbers given either as ALSA numbers or as strings.
bool value_text(snd_config_t* node, std::string& text) {
  // Integers, reals and strings are all read back as text, so "100" and 100 parse alike. Compound
  // and other nodes fail. The text from snd_config_get_ascii is allocated and is freed here.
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

// std::from_chars reads base 10 and must consume the whole text, so "12k", " 12" and "+12" are
// rejected, and a value beyond long long fails with result_out_of_range. Both bounds are
// inclusive.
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

// errno is cleared first because strtod sets it only on error. Overflowing text gives ERANGE, and
// text such as "inf" or "nan" parses but is refused by isfinite. Trailing characters are refused
// by the end check.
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

// Both bounds are inclusive.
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

// Only string nodes are accepted, and the empty string is refused, so an empty field in Settings
// means the key was not given.
int get_string(snd_config_t* node, const char* key, std::string& out) {
  const char* s = nullptr;
  if (snd_config_get_string(node, &s) < 0 || s == nullptr) return bad(key, "expected a string");
  if (*s == '\0') return bad(key, "empty");
  out = s;
  return 0;
}

// snd_config_get_bool returns a negative value for anything that is not a recognised boolean.
int get_bool(snd_config_t* node, const char* key, bool& out) {
  const int b = snd_config_get_bool(node);
  if (b < 0) return bad(key, "expected a boolean (true/false, yes/no, on/off, 1/0)");
  out = b != 0;
  return 0;
}

}  // namespace

// One pass over the node's children. Keys not given leave s as it was, and any unknown key fails
// the whole parse. Settings that depend on one another are checked only after the loop, because
// the keys may come in any order.
int parse_settings(snd_config_t* conf, Settings& s) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* node = snd_config_iterator_entry(i);
    const char* id = nullptr;
    // A child without an id cannot be matched to a setting, so it is skipped.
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
        // No lower bound is set here, only at most 0.
        if (db > 0.0) return bad(id, "must be at most 0 dBFS");
        s.noise_db = db;
      }
    } else if (key == "seed") {
      // Any nonnegative seed is accepted, 0 included.
      err = get_integer(node, id, 0, std::numeric_limits<long long>::max(), s.seed);
    } else if (key == "paced") {
      err = get_bool(node, id, s.paced);
    } else if (key == "period") {
      // 'buffer' has a floor of 2 frames; its relation to 'period' is checked after the loop.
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
      // The lower bound is 1 because a change_at of 0 means "never" in the room's path.
      err = get_integer(node, id, 1, std::numeric_limits<long long>::max(), s.change_at);
    } else if (key == "slip") {
      if ((err = get_integer(node, id, -kMaxDelay, kMaxDelay, v)) == 0) {
        // 0 is refused because it marks "no slip" in the pairing checks below.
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
    } else if (key == "float_clip") {
      err = get_bool(node, id, s.float_clip);
    } else if (key == "soft_clip") {
      double db = 0.0;
      if ((err = get_real_in(node, id, kMinSoftClipDb, kMaxSoftClipDb, db)) == 0)
        s.soft_clip_db = db;
    } else if (key == "second_player") {
      if ((err = get_integer(node, id, 1, kMaxPlayerPeriod, v)) == 0)
        s.player_period = static_cast<long>(v);
    } else if (key == "second_player_db") {
      double db = 0.0;
      if ((err = get_real(node, id, db)) == 0) {
        if (db > 0.0) return bad(id, "must be at most 0 dBFS");
        s.player_db = db;
      }
    } else if (key == "second_player_seed") {
      err = get_integer(node, id, 0, std::numeric_limits<long long>::max(), s.player_seed);
    } else if (key == "drift") {
      double ppm = 0.0;
      if ((err = get_real_in(node, id, -kMaxDriftPpm, kMaxDriftPpm, ppm)) == 0) s.drift_ppm = ppm;
    } else if (key == "drift_wander") {
      err = get_real_in(node, id, 0.0, kMaxWanderPpm, s.drift_wander_ppm);
    } else if (key == "drift_wander_period") {
      err = get_integer(node, id, 2, std::numeric_limits<long long>::max(), s.drift_wander_period);
    } else if (key == "drift_delay") {
      // The lower bound is the interpolator's half width.
      if ((err = get_integer(node, id, SincInterpolator::kHalfWidth, kMaxDelay, v)) == 0)
        s.drift_delay = static_cast<long>(v);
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
  // Example: buffer 1024 with period 256 gives 4 periods and passes. Buffer 256 with period 256 is
  // one period and fails, and buffer 1000 with period 256 is no multiple and fails.
  if (s.buffer % s.period != 0 || s.buffer / s.period < 2) {
    SNDERR("%s: buffer (%ld) must be a multiple of period (%ld), at least two periods", kWho,
           s.buffer, s.period);
    return -EINVAL;
  }
  // A drift counts as a limit because a clock difference gives the room a last frame it can hear.
  if (!s.done.empty() && s.frames == 0 && s.fail_after == 0 && !s.drift_ppm)
    return bad("done", "needs a frame limit ('frames' or 'fail_after', or a 'drift')");
  if (s.fail_stuck && s.fail_after == 0)
    return bad("fail_stuck", "needs a failure ('fail_after')");
  // These settings come in pairs, each checked in both directions, so neither half is ever set
  // alone.
  if (!s.ir2.empty() && s.change_at == 0)
    return bad("ir2", "needs the time of the change ('change_at')");
  if (s.change_at != 0 && s.ir2.empty()) return bad("change_at", "needs the new response ('ir2')");
  if (s.slip != 0 && s.slip_at == 0) return bad("slip", "needs the time of the slip ('slip_at')");
  if (s.slip_at != 0 && s.slip == 0) return bad("slip_at", "needs the frames it slips ('slip')");
  // Either half of the wander makes it count here, so a half given alone reaches the pairing
  // checks below rather than passing as no wander.
  const bool wanders = s.drift_wander_ppm != 0.0 || s.drift_wander_period != 0;
  if (s.drift_wander_ppm != 0.0 && s.drift_wander_period == 0)
    return bad("drift_wander", "needs its period ('drift_wander_period')");
  if (s.drift_wander_period != 0 && s.drift_wander_ppm == 0.0)
    return bad("drift_wander_period", "needs its amplitude ('drift_wander')");
  // A wander or a start delay only means something on top of a clock difference.
  if ((wanders || s.drift_delay != 0) && !s.drift_ppm)
    return bad(wanders ? "drift_wander" : "drift_delay", "needs the clock difference ('drift')");
  if (s.float_clip && !s.float_samples)
    return bad("float_clip", "needs float samples ('format' float; int16 always clips)");
  // A player_db of exactly 0.0 counts as unset, so a second player needs a level below 0 dBFS.
  if (s.player_period != 0 && !s.player_db)
    return bad("second_player", "needs its level ('second_player_db')");
  if (s.player_db && s.player_period == 0)
    return bad("second_player_db", "needs the period ('second_player')");
  return 0;
}

}  // namespace vroom
