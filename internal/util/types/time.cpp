/*
 * Converts between Time values (Unix seconds plus nanoseconds kept in 0 to 999999999), system
 * clock points and two text forms, with every Time built through FromUnix so the nanoseconds are
 * normalized. Formatting splits seconds into days and time of day and lets the chrono calendar
 * turn days into a date. Parsing checks fixed character positions with digits, turns the fields
 * into seconds with civilSeconds, and then builds the result through FromUnix.
 */
#include "internal/util/types/time.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qn {
namespace {

using namespace std::chrono;

// Reads exactly n decimal digits at pos; on a short text or a non-digit it returns false and
// leaves out untouched.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Nullopt for an invalid date such as February 30 or a field past its range; 60 seconds passes
// here, so each caller decides on it.
std::optional<std::int64_t> civilSeconds(int y, int mo, int d, int h, int mi, int s) {
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto days = sys_days(ymd).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  // Carries whole seconds out of nanos and moves a negative remainder into range: seconds 5 with
  // nanos -1 gives 4 and 999999999, and nanos 1500000000 adds a second and leaves 500000000.
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  t.sec_ = seconds;
  t.nsec_ = nanos;
  return t;
}

Time Time::FromSystem(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  // Division truncates toward zero, so times before the epoch arrive with negative nanos, which
  // FromUnix normalizes.
  return FromUnix(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

system_clock::time_point Time::ToSystem() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec_) + nanoseconds(nsec_)));
}

std::string Time::Rfc3339() const {
  std::string out;
  AppendRfc3339(out);
  return out;
}

void Time::AppendRfc3339(std::string& out) const {
  // Floor division puts times before the epoch on the previous day: sec_ -1 gives days -1 and rem
  // 86399, printed as 23:59:59.
  auto days = sec_ >= 0 ? sec_ / 86400 : (sec_ - 86399) / 86400;
  auto rem = sec_ - days * 86400;
  year_month_day ymd{sys_days(std::chrono::days(days))};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  // snprintf returns the length it wanted, and the clamp keeps that count within the buffer.
  out.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    // Dot plus nine digits, with trailing zeros dropped, so 500000000 nanoseconds prints as .5; a
    // nonzero nsec_ stops the loop before the dot.
    std::size_t len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  out += 'Z';
}

std::optional<Time> Time::ParseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // YYYY-MM-DDThh:mm:ss fills 19 characters, and at least a zone letter must follow, hence the
  // 20-character minimum.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit counts a tenth of the one before: .25 gives 2 times 100000000 plus 5 times
    // 10000000, which is 250000000 nanoseconds, and a tenth digit fails.
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return std::nullopt;
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time ahead of UTC is subtracted below, so 12:00+02:00 becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto secs = civilSeconds(y, mo, d, h, mi, sec);
  // A leap second is rejected here although civilSeconds lets it through.
  if (!secs || sec == 60) return std::nullopt;
  // Only the years 1 to 9999 in UTC have a text form that reads back (earlier years would be
  // written with a sign, later ones with five digits), and the zero time is the earliest.
  std::int64_t unix = *secs - offset;
  // The check follows the offset, so 0001-01-01T00:30:00+01:00 falls before the zero time and
  // fails.
  if (unix < kZeroUnix || unix > kLastUnix) return std::nullopt;
  return FromUnix(unix, nanos);
}

std::optional<Time> Time::ParseRfc1123(std::string_view s) {
  // "Mon, 02 Jan 2006 15:04:05 MST"
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (s.size() < 29 || s[3] != ',' || s[4] != ' ') return std::nullopt;
  int d, y, h, mi, sec;
  if (!digits(s, 5, 2, d) || s[7] != ' ' || s[11] != ' ' || !digits(s, 12, 4, y) || s[16] != ' ' ||
      !digits(s, 17, 2, h) || s[19] != ':' || !digits(s, 20, 2, mi) || s[22] != ':' || !digits(s, 23, 2, sec) ||
      s[25] != ' ') {
    return std::nullopt;
  }
  int mo = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) mo = static_cast<int>(i) + 1;
  }
  if (mo == 0) return std::nullopt;
  // The zone must be letters only, but its value is not used: the fields are read as UTC.
  std::string_view zone = s.substr(26);
  if (zone.empty()) return std::nullopt;
  for (char c : zone) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  }
  auto secs = civilSeconds(y, mo, d, h, mi, sec);
  if (!secs) return std::nullopt;
  return FromUnix(*secs, 0);
}

}  // namespace qn
