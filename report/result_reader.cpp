// The strict reader. Each line is checked field by field for a helpful message, and the
// coefficient finally by writing the parsed value back with the programs' own formatter:
// a line is accepted only when it is byte for byte what a program would have written.
#include "result_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "result_file.h"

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
  taps.reserve(kTapCount);
  size_t pos = 0;
  int64_t i = 0;
  for (; pos < bytes.size(); ++i) {
    const int64_t line_number = i + 1;
    if (i == kTapCount) {
      result.error = at_line(name, line_number, "more than " + std::to_string(kTapCount) +
                                                    " lines; a result has exactly " +
                                                    std::to_string(kTapCount));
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
  if (i < kTapCount) {
    result.error = at_line(name, i + 1,
                           i == 0 ? std::string("the file is empty; a result has ") +
                                        std::to_string(kTapCount) + " lines"
                                  : "the file ends after " + std::to_string(i) +
                                        " lines; a result has " + std::to_string(kTapCount));
    return result;
  }
  result.taps = std::move(taps);
  return result;
}

ReadResult read_result_file(const std::string& path) {
  ReadResult result;
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  const std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    result.error = path + ": cannot open: " + std::strerror(errno);
    return result;
  }
  // One byte more than the largest possible result: a longer file then shows as a too-long
  // or a 4001st line at the place where it goes wrong, and a huge file is never slurped.
  std::string bytes(kTapCount * kLongestLine + 1, '\0');
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) {
    result.error = path + ": cannot read: " + std::strerror(errno);
    return result;
  }
  bytes.resize(got);
  return parse_result(bytes, path);
}

}  // namespace lmsview::report
