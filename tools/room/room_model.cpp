// The acoustic path of the virtual room: impulse response files, the convolution with what the
// loudspeaker played, and the seeded sensor noise.
#include "room_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <utility>

namespace vroom {

ImpulseResponse unit_impulse() {
  ImpulseResponse ir;
  ir.length = 1;
  ir.taps.push_back({0, 1.0});
  return ir;
}

namespace {

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool load_impulse_response(const std::string& path, ImpulseResponse& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read impulse response file '" + path + "'";
    return false;
  }
  ImpulseResponse ir;
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    const std::string text = trim(line);
    if (!text.empty() && text[0] == '#') continue;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(value)) {
      error = "impulse response file '" + path + "' line " + std::to_string(line_no) +
              ": not a coefficient: '" + text + "'";
      return false;
    }
    if (ir.length == kMaxTaps) {
      error = "impulse response file '" + path + "' has more than " +
              std::to_string(kMaxTaps) + " taps";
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

std::int16_t round_and_clip(double value) {
  const double r = std::round(value);  // halves away from zero
  if (r >= 32767.0) return 32767;
  if (r <= -32768.0) return -32768;
  return static_cast<std::int16_t>(r);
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

Room::Room(ImpulseResponse ir, ImpulseResponse after, RoomPath path, std::size_t lookahead)
    : ir_(std::move(ir)),
      after_(std::move(after)),
      path_(path),
      noise_(path.seed),
      // Holds the oldest sample a tap of either response still reaches up to the newest one
      // already written.
      line_(ring_size_for(lookahead + path.delay +
                          static_cast<std::size_t>(path.slip < 0 ? -path.slip : path.slip) +
                          std::max(ir_.length, after_.length) + 1),
            0),
      mask_(line_.size() - 1) {}

std::int16_t Room::hear(std::uint64_t t) {
  const ImpulseResponse& h = path_.change_at != 0 && t >= path_.change_at ? after_ : ir_;
  const std::uint64_t lag_t = lag(t);
  double acc = 0.0;
  for (const Tap& tap : h.taps) {
    const std::uint64_t back = lag_t + tap.index;
    if (back > t) break;  // taps are ascending: every later one reaches before time 0 too
    acc += tap.gain * static_cast<double>(line_[(t - back) & mask_]);
  }
  acc = path_.gain * acc + path_.dc;
  if (path_.noise_rms > 0.0) acc += path_.noise_rms * noise_.next();
  return round_and_clip(acc);
}

}  // namespace vroom
