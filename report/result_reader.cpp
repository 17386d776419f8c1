// The strict reader. Each line is checked field by field for a helpful message, and the
// coefficient finally by writing the parsed value back with the programs' own formatter:
// a line is accepted only when it is byte for byte what a program would have written.
#include "result_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <sndfile.h>

#include <algorithm>

#include "model.h"
#include "rate_line.h"
#include "result_file.h"
#include "text_format.h"

namespace lmsview::report {

namespace {

// A piece of the file for a message: printable ASCII as it is, other bytes as \xNN, cut short.
std::string shown(std::string_view text) {
  constexpr size_t kMaxShown = 40;
  std::string out = "'";
  for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > kMaxShown) out += "...";
  return out + "'";
}

// The index field the programs write for tap i: a blank, i, blanks up to 14 characters.
std::string index_field(int64_t i) {
  // Appended rather than `" " + std::to_string(i)`: g++ 12 at -O3 sees a possible overlap in
  // the inlined insert-at-front of that operator+ (a false -Wrestrict, GCC bug 105329).
  std::string f(1, ' ');
  f += std::to_string(i);
  f.resize(14, ' ');
  return f;
}

// The coefficient field (without the line end) the programs write for v.
std::string coefficient_field(float v) {
  const std::string line = lmsview::format_result(&v, 1);
  return line.substr(14, line.size() - 14 - 2);
}

bool mentions_non_finite(std::string_view text) {
  for (const char* word : {"nan", "NAN", "NaN", "inf", "INF", "Inf"}) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Parses one coefficient field; returns an empty string and sets `value`, or the complaint.
std::string parse_coefficient(std::string_view field, float& value) {
  if (field.empty()) return "no coefficient after the index field";
  // The programs put one blank before a value that does not start with '-'.
  std::string_view number = field;
  if (number.front() == ' ') number.remove_prefix(1);
  if (mentions_non_finite(number)) return "non-finite coefficient " + shown(field);

  float v = 0.0f;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return "coefficient " + shown(field) + " is outside the range of a float";
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return "coefficient " + shown(field) + " is not a number";
  }
  if (!std::isfinite(v)) return "non-finite coefficient " + shown(field);

  // Seven significant digits do not always name one float: the value written may be either
  // neighbour of the nearest float to the text when the text lies on a rounding tie.
  for (const float candidate : {v, std::nextafter(v, -INFINITY), std::nextafter(v, INFINITY)}) {
    if (std::isfinite(candidate) && coefficient_field(candidate) == field) {
      value = candidate;
      return {};
    }
  }
  return "coefficient " + shown(field) + " is not written as the programs write it (they write " +
         shown(coefficient_field(v)) + " for that value)";
}

std::string at_line(const std::string& name, int64_t line, const std::string& what) {
  return name + ":" + std::to_string(line) + ": " + what;
}

}  // namespace

ReadResult parse_result(std::string_view bytes, const std::string& name) {
  ReadResult result;
  std::vector<float> taps;
  taps.reserve(lmsview::N);
  size_t pos = 0;
  int64_t i = 0;
  for (; pos < bytes.size(); ++i) {
    const int64_t line_number = i + 1;
    if (i == lmsview::N) {
      result.error = at_line(name, line_number, "more than " + std::to_string(lmsview::N) +
                                                    " lines; a result has exactly " +
                                                    std::to_string(lmsview::N));
      return result;
    }
    const size_t lf = bytes.find('\n', pos);
    const size_t stop = lf == std::string_view::npos ? bytes.size() : lf + 1;
    const std::string_view line = bytes.substr(pos, stop - pos);
    pos = stop;

    // The index field first: it says most about a line that is not a result line at all.
    const std::string expected_index = index_field(i);
    if (line.substr(0, 14) != expected_index) {
      result.error = at_line(name, line_number,
                             "the index field should be " + shown(expected_index) + ", found " +
                                 shown(line.substr(0, 14)));
      return result;
    }
    if (line.size() > kLongestLine) {
      result.error = at_line(name, line_number,
                             std::to_string(line.size()) + " bytes, longer than any line the programs write (" +
                                 std::to_string(kLongestLine) + ")");
      return result;
    }
    if (lf == std::string_view::npos) {
      result.error = at_line(name, line_number, "the file ends inside this line (no CR LF)");
      return result;
    }
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
      result.error = at_line(name, line_number, "the line ends in LF without CR");
      return result;
    }
    const std::string_view content = line.substr(0, line.size() - 2);
    float value = 0.0f;
    const std::string complaint = parse_coefficient(content.substr(14), value);
    if (!complaint.empty()) {
      result.error = at_line(name, line_number, complaint);
      return result;
    }
    taps.push_back(value);
  }
  if (i < lmsview::N) {
    result.error = at_line(name, i + 1,
                           i == 0 ? std::string("the file is empty; a result has ") +
                                        std::to_string(lmsview::N) + " lines"
                                  : "the file ends after " + std::to_string(i) +
                                        " lines; a result has " + std::to_string(lmsview::N));
    return result;
  }
  result.taps = std::move(taps);
  result.rate_hz = lmsview::kSampleRateHz;
  result.what = "result file";
  return result;
}

namespace {

// A file opened for reading, closed when the handle goes.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens PATH, or says in `result` why it cannot (and returns no file).
OpenFile open_for_reading(const std::string& path, ReadResult& result) {
  OpenFile file(std::fopen(path.c_str(), "rb"));
  if (!file) result.error = path + ": cannot open: " + std::strerror(errno);
  return file;
}

}  // namespace

ReadResult read_result_file(const std::string& path) {
  ReadResult result;
  const OpenFile file = open_for_reading(path, result);
  if (!file) return result;
  // One byte more than the largest possible result: a longer file then shows as a too-long
  // or a 4001st line at the place where it goes wrong, and a huge file is never slurped.
  std::string bytes(lmsview::N * kLongestLine + 1, '\0');
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) {
    result.error = path + ": cannot read: " + std::strerror(errno);
    return result;
  }
  bytes.resize(got);
  return parse_result(bytes, path);
}

}  // namespace lmsview::report

namespace lmsview::report {

namespace {

// A text response rather than a result file: a comment first, or a first line of one field
// (a result file's lines hold an index and a coefficient).
bool looks_like_text_response(std::string_view head) {
  const std::string_view first = trimmed(head.substr(0, head.find('\n')));
  return !first.empty() && (first[0] == '#' || first.find_first_of(" \t") == std::string_view::npos);
}

bool has_sound_file_magic(std::string_view head) {
  for (const char* magic : {"RIFF", "RIFX", "RF64", "FORM", "fLaC", "OggS", ".snd", "caff", "wvpk"}) {
    if (head.substr(0, 4) == magic) return true;
  }
  return false;
}

uint32_t little_endian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A RIFF WAVE file whose data chunk claims more bytes than the file holds was cut short
// (libsndfile would quietly read what is there). Returns the complaint, or an empty string.
std::string riff_truncation(std::FILE* file, long long size) {
  unsigned char h[12];
  if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(h, 1, 12, file) != 12) return {};
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return {};
  long long offset = 12;
  while (offset + 8 <= size) {
    unsigned char c[8];
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0 || std::fread(c, 1, 8, file) != 8) return {};
    const long long chunk = little_endian(c + 4);
    if (std::memcmp(c, "data", 4) == 0) {
      const long long there = size - offset - 8;
      if (chunk > there) {
        return "truncated: the data chunk declares " + std::to_string(chunk) + " bytes, the file holds " +
               std::to_string(there);
      }
      return {};
    }
    offset += 8 + chunk + (chunk & 1);
  }
  return {};
}

std::string sample_format(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_U8: return "8-bit integer";
    case SF_FORMAT_PCM_S8: return "8-bit integer";
    case SF_FORMAT_PCM_16: return "16-bit integer";
    case SF_FORMAT_PCM_24: return "24-bit integer";
    case SF_FORMAT_PCM_32: return "32-bit integer";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    default: return "encoded";
  }
}

ReadResult read_sound_file(const std::string& path, std::FILE* file, long long size, int channel) {
  ReadResult r;
  const auto fail = [&](const std::string& what) {
    r.error = path + ": " + what;
    return r;
  };
  if (size == 0) return fail("the file is empty");
  if (const std::string cut = riff_truncation(file, size); !cut.empty()) return fail(cut);

  SF_INFO info = {};
  struct Closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
  };
  const std::unique_ptr<SNDFILE, Closer> sound(sf_open(path.c_str(), SFM_READ, &info));
  if (!sound) return fail(std::string("not a sound file libsndfile can read (") + sf_strerror(nullptr) + ")");
  if (info.channels < 1) return fail("the file has no channels");
  if (channel > info.channels) {
    return fail("the file has " + std::to_string(info.channels) + (info.channels == 1 ? " channel" : " channels") +
                "; there is no channel " + std::to_string(channel));
  }
  if (info.samplerate < kLowestRateHz || info.samplerate > kHighestRateHz) {
    return fail("sample rate " + std::to_string(info.samplerate) + " Hz; the report reads " +
                std::to_string(kLowestRateHz) + " Hz to " + std::to_string(kHighestRateHz) + " Hz");
  }
  if (info.frames <= 0) return fail("the file holds no samples");
  if (static_cast<double>(info.frames) > kLongestSeconds * info.samplerate) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f s long; the report reads responses up to %.0f s",
                  static_cast<double>(info.frames) / info.samplerate, kLongestSeconds);
    return fail(buf);
  }
  std::vector<float> taps;
  taps.reserve(static_cast<size_t>(info.frames));
  constexpr sf_count_t kChunk = 8192;
  std::vector<float> frames(static_cast<size_t>(kChunk * info.channels));
  while (static_cast<sf_count_t>(taps.size()) < info.frames) {
    const sf_count_t got = sf_readf_float(sound.get(), frames.data(), kChunk);
    if (got <= 0) break;
    for (sf_count_t k = 0; k < got; ++k) taps.push_back(frames[static_cast<size_t>(k * info.channels + channel - 1)]);
  }
  if (static_cast<sf_count_t>(taps.size()) < info.frames) {
    return fail("the file ends after " + std::to_string(taps.size()) + " of " + std::to_string(info.frames) +
                " frames");
  }
  for (size_t i = 0; i < taps.size(); ++i) {
    if (!std::isfinite(taps[i])) {
      return fail(std::string(std::isnan(taps[i]) ? "NaN" : "infinite") + " sample at frame " + std::to_string(i) +
                  " of channel " + std::to_string(channel));
    }
  }
  SF_FORMAT_INFO major = {};
  major.format = info.format & SF_FORMAT_TYPEMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
  std::string type = major.name != nullptr ? major.name : "sound file";
  if (const size_t space = type.find(' '); space != std::string::npos) type.resize(space);  // "WAV (Microsoft)"
  r.taps = std::move(taps);
  r.rate_hz = info.samplerate;
  r.channels = info.channels;
  r.what = type + ", " + sample_format(info.format) + ", channel " + std::to_string(channel) + " of " +
           std::to_string(info.channels);
  return r;
}

}  // namespace

ReadResult read_response(const std::string& path, int channel) {
  ReadResult result;
  const OpenFile file = open_for_reading(path, result);
  if (!file) return result;
  char head[64] = {};
  const size_t got = std::fread(head, 1, sizeof head, file.get());
  if (std::ferror(file.get())) {
    result.error = path + ": cannot read: " + std::strerror(errno);
    return result;
  }
  if (has_sound_file_magic(std::string_view(head, got)) || has_extension(path, ".wav")) {
    std::fseek(file.get(), 0, SEEK_END);
    const long long size = std::ftell(file.get());
    return read_sound_file(path, file.get(), size, channel);
  }
  if (channel != 1) {
    result.error = path + ": a text file has one channel; there is no channel " + std::to_string(channel);
    return result;
  }
  if (looks_like_text_response(std::string_view(head, got))) {
    // At most kLongestSeconds at the highest rate, some 30 characters a line.
    const auto limit = static_cast<size_t>(kLongestSeconds * kHighestRateHz * 32.0);
    std::string bytes;
    std::fseek(file.get(), 0, SEEK_SET);
    char chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
      bytes.append(chunk, n);
      if (bytes.size() > limit) {
        result.error = path + ": too long for a text response";
        return result;
      }
    }
    if (std::ferror(file.get())) {
      result.error = path + ": cannot read: " + std::strerror(errno);
      return result;
    }
    return parse_text_response(bytes, path);
  }
  return read_result_file(path);
}

ReadResult parse_text_response(std::string_view bytes, const std::string& name) {
  ReadResult r;
  r.rate_hz = lmsview::kSampleRateHz;
  bool rate_given = false;
  size_t line_no = 0;
  const auto fail = [&](const std::string& what) {
    r.taps.clear();
    r.error = name + ":" + std::to_string(line_no) + ": " + what;
    return r;
  };
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = std::min(bytes.find('\n', at), bytes.size());
    const std::string_view line = trimmed(bytes.substr(at, end - at));
    at = end + 1;
    ++line_no;
    if (line.empty()) continue;
    if (line[0] == '#') {
      long long rate = 0;
      const lmsview::RateLine kind = lmsview::rate_line(line, rate);
      if (kind == lmsview::RateLine::kComment) continue;
      if (kind == lmsview::RateLine::kMalformed || rate < kLowestRateHz || rate > kHighestRateHz) {
        return fail("the rate must be a whole number of Hz from " + std::to_string(kLowestRateHz) + " to " +
                    std::to_string(kHighestRateHz) + ": " + shown(line));
      }
      if (rate_given || !r.taps.empty()) return fail("the rate must come once, before the first coefficient");
      r.rate_hz = static_cast<double>(rate);
      rate_given = true;
      continue;
    }
    const std::string text(line);
    char* stop = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &stop);
    if (stop != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v) ||
        std::fabs(v) > std::numeric_limits<float>::max()) {
      return fail("not a coefficient: " + shown(line));
    }
    if (static_cast<double>(r.taps.size()) >= kLongestSeconds * r.rate_hz) {
      return fail("more than " + std::to_string(static_cast<int>(kLongestSeconds)) + " s of coefficients");
    }
    r.taps.push_back(static_cast<float>(v));
  }
  if (r.taps.empty()) {
    r.error = name + ": no coefficient";
    return r;
  }
  r.what = rate_given ? std::string("text, its \"# rate\" line") : std::string("text, at the programs' rate");
  return r;
}

}  // namespace lmsview::report
