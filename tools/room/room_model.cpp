// The acoustic path of the virtual room: impulse response files (text, or sound files through
// libsndfile), the convolution with what the loudspeaker played (direct form or partitioned),
// and the seeded sensor noise.
#include "room_model.h"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <utility>

#include "rate_line.h"
#include "text_format.h"

namespace vroom {

ImpulseResponse unit_impulse() {
  ImpulseResponse ir;
  ir.length = 1;
  ir.taps.push_back({0, 1.0});
  ir.rate = 0;
  return ir;
}

namespace {

bool rate_in_range(long long rate) { return rate >= kMinRate && rate <= kMaxRate; }

std::string rate_range_text() {
  return std::to_string(kMinRate) + ".." + std::to_string(kMaxRate) + " Hz";
}

bool load_text(const std::string& path, std::ifstream& in, ImpulseResponse& out,
               std::string& error) {
  ImpulseResponse ir;
  ir.rate = static_cast<unsigned>(lmsview::kSampleRate);
  bool rate_given = false;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    const std::string text(lmsview::trimmed(line));
    if (!text.empty() && text[0] == '#') {
      long long rate = 0;
      const lmsview::RateLine kind = lmsview::rate_line(text, rate);
      if (kind == lmsview::RateLine::kComment) continue;
      const std::string where =
          "impulse response file '" + path + "' line " + std::to_string(line_no) + ": ";
      if (kind == lmsview::RateLine::kMalformed || !rate_in_range(rate)) {
        error = where + "the rate must be a whole number of Hz in " + rate_range_text() +
                ": '" + text + "'";
        return false;
      }
      if (rate_given || ir.length > 0) {
        error = where + "the rate must come once, before the first coefficient";
        return false;
      }
      ir.rate = static_cast<unsigned>(rate);
      rate_given = true;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(value)) {
      error = "impulse response file '" + path + "' line " + std::to_string(line_no) +
              ": not a coefficient: '" + text + "'";
      return false;
    }
    if (ir.length == max_taps(ir.rate)) {
      error = "impulse response file '" + path + "' has more than " +
              std::to_string(max_taps(ir.rate)) + " taps (" +
              std::to_string(kMaxSeconds) + " s at " + std::to_string(ir.rate) + " Hz)";
      return false;
    }
    if (value != 0.0) ir.taps.push_back({static_cast<std::uint32_t>(ir.length), value});
    ++ir.length;
  }
  if (in.bad()) {
    error = "cannot read impulse response file '" + path + "'";
    return false;
  }
  if (ir.length == 0) {
    error = "impulse response file '" + path + "' holds no coefficient";
    return false;
  }
  out = std::move(ir);
  return true;
}

// A sound file: true when libsndfile recognises it (the result in `out` or `error`), false
// when it is not one.
bool load_sound_file(const std::string& path, ImpulseResponse& out, std::string& error,
                     bool& recognised) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  recognised = file != nullptr;
  if (file == nullptr) return false;
  const std::string what = "impulse response file '" + path + "'";
  bool ok = false;
  if (info.channels != 1) {
    error = what + " has " + std::to_string(info.channels) + " channels, not one";
  } else if (!rate_in_range(info.samplerate)) {
    error = what + " is at " + std::to_string(info.samplerate) + " Hz, outside " +
            rate_range_text();
  } else if (info.frames <= 0) {
    error = what + " holds no coefficient";
  } else if (static_cast<unsigned long long>(info.frames) >
             max_taps(static_cast<unsigned>(info.samplerate))) {
    error = what + " has more than " +
            std::to_string(max_taps(static_cast<unsigned>(info.samplerate))) + " taps (" +
            std::to_string(kMaxSeconds) + " s at " + std::to_string(info.samplerate) + " Hz)";
  } else {
    std::vector<double> h(static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_double(file, h.data(), info.frames);
    if (got != info.frames) {
      error = "cannot read " + what + ": " + sf_strerror(file);
    } else if (!std::all_of(h.begin(), h.end(), [](double v) { return std::isfinite(v); })) {
      error = what + " holds a coefficient that is not a finite number";
    } else {
      ImpulseResponse ir;
      ir.rate = static_cast<unsigned>(info.samplerate);
      ir.length = h.size();
      for (std::size_t k = 0; k < h.size(); ++k)
        if (h[k] != 0.0) ir.taps.push_back({static_cast<std::uint32_t>(k), h[k]});
      out = std::move(ir);
      ok = true;
    }
  }
  sf_close(file);
  return ok;
}

}  // namespace

bool load_impulse_response(const std::string& path, ImpulseResponse& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read impulse response file '" + path + "'";
    return false;
  }
  bool recognised = false;
  const bool ok = load_sound_file(path, out, error, recognised);
  if (recognised) return ok;
  return load_text(path, in, out, error);
}

std::int16_t round_and_clip(double value) {
  const double r = std::round(value);  // halves away from zero
  if (r >= 32767.0) return 32767;
  if (r <= -32768.0) return -32768;
  return static_cast<std::int16_t>(r);
}

float float_sample(double value, bool clip) {
  const double full_scale = value / 32768.0;
  return static_cast<float>(clip ? std::clamp(full_scale, -1.0, 1.0) : full_scale);
}

double soft_clip(double value, double ceiling) {
  return ceiling > 0.0 ? ceiling * std::tanh(value / ceiling) : value;
}

std::vector<double> player_period(std::uint32_t frames, double rms, std::uint64_t seed) {
  std::vector<double> p(frames);
  GaussianNoise noise(seed);
  double energy = 0.0;
  for (double& v : p) {
    v = noise.next();
    energy += v * v;
  }
  const double scale = energy > 0.0 ? rms / std::sqrt(energy / frames) : 0.0;
  for (double& v : p) v *= scale;
  return p;
}

float speaker_value(float sample) {
  if (std::isnan(sample)) return 0.0f;
  return std::clamp(sample, -1.0f, 1.0f) * 32768.0f;
}

double GaussianNoise::uniform() {
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double GaussianNoise::next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  const double u1 = 1.0 - uniform();  // (0, 1]: the logarithm stays finite
  const double u2 = uniform();
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return radius * std::cos(angle);
}

namespace {

std::size_t ring_size_for(std::size_t span) {
  std::size_t size = 1;
  while (size < span) size <<= 1;
  return size;
}

}  // namespace

namespace {

bool direct_suits(const ImpulseResponse& h) {
  return h.rate == lmsview::kSampleRate || h.taps.size() <= kDirectTaps;
}

std::vector<double> dense(const ImpulseResponse& h) {
  std::vector<double> d(std::max<std::size_t>(h.length, 1), 0.0);
  for (const Tap& tap : h.taps) d[tap.index] = tap.gain;
  return d;
}

std::size_t max_lag(const RoomPath& path) {
  return path.delay + static_cast<std::size_t>(path.slip < 0 ? -path.slip : path.slip);
}

}  // namespace

Room::Room(ImpulseResponse ir, ImpulseResponse after, RoomPath path, std::size_t lookahead,
           Convolution convolution)
    : ir_(std::move(ir)), after_(std::move(after)), path_(path), noise_(path.seed) {
  if (path_.player_period != 0)
    player_ = player_period(path_.player_period, path_.player_rms, path_.player_seed);
  if (path_.clock.start_delay != 0) set_up_clock();
  const bool changes = path_.change_at != 0;
  const bool partitioned =
      convolution == Convolution::kPartitioned ||
      (convolution == Convolution::kAuto &&
       !(direct_suits(ir_) && (!changes || direct_suits(after_))));
  if (partitioned) {
    // The loudspeaker ring holds what is written ahead and what the lag has not reached.
    line_.assign(ring_size_for(lookahead + max_lag(path_) + 1), 0.0f);
    convolver_ = std::make_unique<PartitionedConvolver>(dense(ir_));
    z_.assign(ring_size_for(max_lag(path_) + 1), 0.0);
    if (changes) {
      convolver_after_ = std::make_unique<PartitionedConvolver>(dense(after_));
      z_after_.assign(z_.size(), 0.0);
    }
    z_mask_ = z_.size() - 1;
  } else {
    // Holds the oldest sample a tap of either response still reaches up to the newest one
    // already written.
    line_.assign(ring_size_for(lookahead + max_lag(path_) +
                               std::max(ir_.length, after_.length) + 1),
                 0.0f);
  }
  mask_ = line_.size() - 1;
  if (path_.speaker.distorts()) {
    shaper_ = std::make_unique<OversampledShaper>(path_.speaker);
    driven_.assign(line_.size(), 0.0f);
    source_ = &driven_;
  }
}

void Room::set_up_clock() {
  const ClockDifference& c = path_.clock;
  const double h = SincInterpolator::kHalfWidth;
  const double d = static_cast<double>(c.start_delay);
  // The wander's part of the drift lies in [0, wander]; the mean's grows with time.
  const double wander = c.wander_period != 0
                            ? 1e-6 * c.wander_ppm * static_cast<double>(c.wander_period) /
                                  std::numbers::pi
                            : 0.0;
  // The ring holds a from the oldest sample the window reaches up to the newest: D + drift + H
  // + 1 frames back; a growing delay gets 2^21 frames of room.
  const std::size_t span = static_cast<std::size_t>(d + h + 3.0 + std::ceil(wander));
  acoustic_.assign(ring_size_for(c.ppm > 0.0 ? span + (std::size_t{1} << 21) : span), 0.0);
  acoustic_mask_ = acoustic_.size() - 1;
  interpolator_ = std::make_unique<SincInterpolator>();
  // Causality: D + drift(n) >= H while the mean shrinks the delay (the wander only adds).
  if (c.ppm < 0.0) last_frame_ = static_cast<std::uint64_t>((d - h) / (-1e-6 * c.ppm));
  // The ring: D + drift(n) + H + 3 <= its size while the mean grows the delay.
  if (c.ppm > 0.0) {
    const double room = static_cast<double>(acoustic_.size()) - d - h - 3.0 - wander;
    last_frame_ = static_cast<std::uint64_t>(room / (1e-6 * c.ppm));
  }
}

double Room::direct(const ImpulseResponse& h, std::uint64_t t, std::uint64_t lag_t) const {
  double acc = 0.0;
  for (const Tap& tap : h.taps) {
    const std::uint64_t back = lag_t + tap.index;
    if (back > t) break;  // taps are ascending: every later one reaches before time 0 too
    acc += tap.gain * static_cast<double>((*source_)[(t - back) & mask_]);
  }
  return acc;
}

double Room::hear_value(std::uint64_t t) {
  const bool changed = path_.change_at != 0 && t >= path_.change_at;
  const std::uint64_t lag_t = lag(t);
  // The distorting loudspeaker plays everything up to t - lag now, in order (a drop takes
  // several samples at once, a repeat none).
  if (shaper_ != nullptr && lag_t <= t)
    for (; shaped_ <= t - lag_t; ++shaped_)
      driven_[shaped_ & mask_] = static_cast<float>(shaper_->push(line_[shaped_ & mask_]));
  double acc = 0.0;
  if (convolver_ != nullptr) {
    // The loudspeaker up to t - lag is heard now, as by the direct form: both responses take
    // it, whichever is heard (a drop takes several samples at once, a repeat none).
    if (lag_t <= t) {
      const std::uint64_t v = t - lag_t;
      for (; pushed_ <= v; ++pushed_) {
        const double x = (*source_)[pushed_ & mask_];
        z_[pushed_ & z_mask_] = convolver_->push(x);
        if (convolver_after_ != nullptr) z_after_[pushed_ & z_mask_] = convolver_after_->push(x);
      }
      acc = (changed ? z_after_ : z_)[v & z_mask_];
    }
  } else {
    acc = direct(changed ? after_ : ir_, t, lag_t);
  }
  acc *= path_.gain;
  if (interpolator_ != nullptr) {
    // The microphone's clock reads the loop between the loudspeaker's samples.
    acoustic_[t & acoustic_mask_] = acc;
    const double tau = static_cast<double>(t) - static_cast<double>(path_.clock.start_delay) -
                       drift_frames(path_.clock, t);
    acc = tau > -SincInterpolator::kHalfWidth
              ? interpolator_->at(tau, [this](std::int64_t u) {
                  return acoustic_[static_cast<std::uint64_t>(u) & acoustic_mask_];
                })
              : 0.0;
  }
  if (!player_.empty()) acc += player_[t % player_.size()];
  acc = soft_clip(acc, path_.soft_clip) + path_.dc;
  if (path_.noise_rms > 0.0) acc += path_.noise_rms * noise_.next();
  return acc;
}

}  // namespace vroom
