// The distortion table's reader: see distortion_table.h for the format and what is refused.
#include "distortion_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <sys/stat.h>

namespace lmsview::report {

namespace {

// Stands for an empty cell in the parsed columns, and is what seconds_before returns when either
// file cannot be looked at.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The one '#' line that is read rather than skipped; spaces between the colon and the number are
// allowed.
constexpr std::string_view kRatePrefix = "# sample_rate_hz:";

// A whole cell as a finite number; nullopt for anything else. from_chars never depends on the
// locale, so "1.5" is read the same under a decimal-comma locale.
std::optional<double> number(std::string_view cell) {
  double v = 0.0;
  const char* end = cell.data() + cell.size();
  const auto [stop, err] = std::from_chars(cell.data(), end, v);
  // Refused: a partial read such as "1.5x" (stop short of end), an empty cell, a value out of
  // range, and the "inf" or "nan" that from_chars accepts. A leading space or '+' is also refused,
  // because from_chars takes neither.
  if (err != std::errc() || stop != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Each separator starts a new part, so n separators always give n + 1 parts, empty ones included:
// "a,,b" gives three parts, "" gives one empty part, and a trailing separator gives a trailing
// empty part.
std::vector<std::string_view> split(std::string_view line, char by) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t at = line.find(by, from);
    parts.push_back(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// Shows at most 40 bytes, with each byte outside printable ASCII as '?', so a binary file cannot
// put control bytes into a message.
std::string quoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out + (s.size() > 40 ? "...'" : "'");
}

// The columns the panel draws, each with where its values go.
struct Wanted {
  std::string name;
  std::vector<double>* values;
  // The header cell that named this column; it only means something once found is set.
  size_t index = 0;
  bool found = false;
};

// Ten names in a fixed order: frequency_hz, thd_db, then for k = 2..5 hk_db and hk_noise_db. The
// frequency cell is quoted through wanted[0], so frequency_hz must stay first.
std::vector<Wanted> wanted_columns(DistortionTable& t) {
  std::vector<Wanted> w{{"frequency_hz", &t.frequency_hz}, {"thd_db", &t.thd_db}};
  for (int k = kLowestHarmonic; k <= kHighestHarmonic; ++k) {
    const std::string h = std::string(1, 'h').append(std::to_string(k));
    w.push_back({h + "_db", &t.harmonic_db[k]});
    w.push_back({h + "_noise_db", &t.noise_db[k]});
  }
  return w;
}

}  // namespace

double seconds_before(const std::string& table, const std::string& response) {
  struct stat t, r;
  if (::stat(table.c_str(), &t) != 0 || ::stat(response.c_str(), &r) != 0) return kNaN;
  const auto seconds = [](const struct timespec& ts) { return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec); };
  // st_mtim is the POSIX modification time with nanoseconds; a response changed at 100.5 s and a
  // table at 90.0 s give 10.5.
  return seconds(r.st_mtim) - seconds(t.st_mtim);
}

DistortionRead parse_distortion_csv(std::string_view bytes, const std::string& name, double rate_hz) {
  DistortionRead out;
  DistortionTable& t = out.table;
  t.rate_hz = rate_hz;
  // Every refusal goes through here and drops the partly filled table. With line == 0 the message
  // names only the file, as in "x.csv: no rows"; otherwise it reads like "x.csv:7: an empty line".
  const auto fail = [&](size_t line, const std::string& why) {
    out.table = DistortionTable{};
    // Appends, not "x" + std::string: g++ 12's hardened -O2 raises a false -Wrestrict on that.
    out.error = name;
    if (line > 0) {
      out.error += ':';
      out.error += std::to_string(line);
    }
    out.error += ": ";
    out.error += why;
    return out;
  };
  std::vector<Wanted> wanted = wanted_columns(t);
  bool have_header = false;
  bool have_rate = false;
  size_t header_cells = 0;

  std::vector<std::string_view> lines = split(bytes, '\n');
  // A file ending in '\n' leaves one empty last part, and dropping it keeps that newline from
  // being refused as an empty line. With "a\n\n" one empty part is left and is refused.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the last line's end
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t line_number = i + 1;
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // re-saved with CR LF
    // '#' lines may come anywhere: before the header, after it, or between rows.
    if (line.starts_with('#')) {
      if (!line.starts_with(kRatePrefix)) continue;
      std::string_view value = line.substr(kRatePrefix.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      const std::optional<double> rate = number(value);
      if (!rate) return fail(line_number, "the sample rate " + quoted(value) + " is not a number");
      // The value is checked first, so a second rate line that is not a number is reported as not
      // a number.
      if (have_rate) return fail(line_number, "a second sample rate line");
      have_rate = true;
      // The tolerance is relative: at 48000 Hz, a table rate more than 0.000048 Hz away is
      // refused.
      if (std::fabs(*rate - rate_hz) > 1e-9 * rate_hz) {
        char why[160];
        std::snprintf(why, sizeof why, "the table was measured at %.10g Hz, the response is at %.10g Hz: not its table",
                      *rate, rate_hz);
        return fail(line_number, why);
      }
      continue;
    }
    if (line.empty()) return fail(line_number, "an empty line");
    const std::vector<std::string_view> cells = split(line, ',');
    if (!have_header) {
      have_header = true;
      // Columns that are not wanted are ignored by name but still count here, so every row must
      // match the header's full width.
      header_cells = cells.size();
      for (size_t c = 0; c < cells.size(); ++c) {
        for (Wanted& w : wanted) {
          // The match is exact, so " thd_db" with a leading space does not count as thd_db.
          if (cells[c] != w.name) continue;
          if (w.found) return fail(line_number, "the column " + w.name + " is named twice");
          w.found = true;
          w.index = c;
        }
      }
      for (const Wanted& w : wanted) {
        if (!w.found) return fail(line_number, "no column " + w.name + ": not a harmonic distortion table");
      }
      continue;
    }
    // For example, a 12-cell header followed by an 11-cell row gives "11 cells where the header
    // names 12".
    if (cells.size() != header_cells) {
      return fail(line_number, std::to_string(cells.size()) + " cells where the header names " +
                                   std::to_string(header_cells));
    }
    for (const Wanted& w : wanted) {
      const std::string_view cell = cells[w.index];
      if (cell.empty()) {
        // An empty frequency cell also becomes NaN here; the row check below refuses it.
        w.values->push_back(kNaN);
        continue;
      }
      const std::optional<double> v = number(cell);
      if (!v) return fail(line_number, w.name + " " + quoted(cell) + " is not a finite number");
      w.values->push_back(*v);
    }
    // Each wanted column has just received one value, so back() is this row's frequency.
    const double f = t.frequency_hz.back();
    if (std::isnan(f)) return fail(line_number, "no frequency_hz");
    // At 48000 Hz, only frequencies strictly between 0 and 24000 Hz pass.
    if (f <= 0.0 || f >= rate_hz / 2.0) {
      return fail(line_number, "the frequency " + quoted(cells[wanted[0].index]) +
                                   " Hz lies outside 0 to the response's Nyquist frequency");
    }
    // An equal frequency is refused as well: the frequencies must rise strictly.
    if (t.frequency_hz.size() > 1 && f <= t.frequency_hz[t.frequency_hz.size() - 2]) {
      return fail(line_number, "the frequency " + quoted(cells[wanted[0].index]) + " Hz does not rise");
    }
  }
  // These checks come after the loop, in this order, so an empty file is reported as missing its
  // rate line.
  if (!have_rate) return fail(0, "no '# sample_rate_hz:' line: the table's rate cannot be matched to the response's");
  if (!have_header) return fail(0, "no header line: not a harmonic distortion table");
  if (t.frequency_hz.empty()) return fail(0, "no rows");
  return out;
}

DistortionRead read_distortion_csv(const std::string& path, double rate_hz) {
  // The unique_ptr closes the file on every return below.
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  DistortionRead out;
  if (!file) {
    out.error = path + ": " + std::strerror(errno);
    return out;
  }
  // One byte more than the limit is asked for, so a single fread shows whether the file is too
  // long: at exactly 1048576 bytes got equals the limit and the file is parsed, while any larger
  // file fills the extra byte.
  std::string bytes(kLongestDistortionFile + 1, '\0');
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (std::ferror(file.get())) {
    // fread need not set errno, so EIO stands in when errno is 0.
    out.error = path + ": " + std::strerror(errno != 0 ? errno : EIO);
    return out;
  }
  if (got > kLongestDistortionFile) {
    out.error = path + ": over " + std::to_string(kLongestDistortionFile) + " bytes: not a harmonic distortion table";
    return out;
  }
  bytes.resize(got);
  return parse_distortion_csv(bytes, path, rate_hz);
}

}  // namespace lmsview::report
