// A calendar time with nanoseconds that also holds the zero time (January 1 of the year 1),
// which the system's records use for "never".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn {

class Time {
 public:
  constexpr Time() = default;  // the zero time
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // RFC 3339 in UTC with "Z" and fractional seconds only as far as needed.
  std::string Rfc3339() const;
  void AppendRfc3339(std::string& out) const;
  // Any RFC 3339 date-time with a zone offset ("Z" or ±hh:mm), up to nine fraction digits,
  // that falls in the years 1 to 9999 in UTC.
  static std::optional<Time> ParseRfc3339(std::string_view text);
  // "Mon, 02 Jan 2006 15:04:05 MST" with a zone abbreviation (taken as UTC unless it is a
  // numeric offset); nullopt when it does not parse.
  static std::optional<Time> ParseRfc1123(std::string_view text);

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  static constexpr std::int64_t kLastUnix = 253402300799;  // 9999-12-31T23:59:59Z
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
};

}  // namespace qn
