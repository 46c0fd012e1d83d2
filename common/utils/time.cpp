/*
 * Converts between points in time and their text. The formatters share one path: Split breaks the
 * time into calendar fields, nanoseconds and zone offset, DateTime writes the fields, and the
 * formatter adds the fraction and zone its form calls for. The parser goes the other way, checking
 * fixed positions first, then the optional fraction and the zone, and turns the fields into
 * seconds with timegm before it subtracts the offset.
 */
#include "common/utils/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace quorvex::common {
namespace {

struct Parts {
  std::tm tm{};
  long nanos = 0;
  long offset_seconds = 0;
};

Parts Split(SystemTime t, bool local) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder. One
  // nanosecond before the epoch gives secs 0 and rem -1, corrected to -1 and 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  Parts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  if (local) {
    localtime_r(&tt, &p.tm);
    p.offset_seconds = p.tm.tm_gmtoff;
  } else {
    gmtime_r(&tt, &p.tm);
  }
  p.nanos = static_cast<long>(rem);
  return p;
}

std::string DateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Offset(long off, bool colon) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first, so that both parts divide as positive numbers: -5400 gives
  // "-01:30".
  if (off < 0) off = -off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, off / 3600, (off / 60) % 60);
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(SystemTime t) {
  auto p = Split(t, false);
  std::string out = DateTime(p.tm);
  if (p.nanos != 0) {
    auto frac = fmt::format("{:09}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Local(SystemTime t) {
  auto p = Split(t, true);
  return DateTime(p.tm) + Offset(p.offset_seconds, true);
}

std::string FormatISO8601Millis(SystemTime t) {
  auto p = Split(t, true);
  return fmt::format("{}.{:03}{}", DateTime(p.tm), p.nanos / 1'000'000,
                     Offset(p.offset_seconds, false));
}

std::optional<SystemTime> ParseRFC3339(std::string_view s) {
  int year, mon, day, hour, min, sec;
  // The length check comes before the first direct index: 19 characters of date and time plus at
  // least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, min) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is let in for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // ".25" adds 2 × 100000000 and 5 × 10000000; from the tenth digit on scale is 0, so further
      // digits are read but add nothing.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // The fields are local to the written offset, so it is subtracted to reach UTC: 12:00+01:00
  // becomes 11:00.
  auto secs = static_cast<long long>(timegm(&tm)) - offset;
  // Points in time are held as nanoseconds since the epoch, which span the years 1678 to 2261.
  // Every year RFC 3339 can write (0000 to 9999) is still read: a time beyond that span becomes
  // the nearest one held, which orders the same against any real time (a heartbeat from year 1
  // is still the oldest, one from year 9999 still the newest), so a stored record with such a
  // time stays readable.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(SystemTime::duration::max()).count() - 1;
  // The limit stays a second short of the largest time held, which leaves room for the fraction
  // added below.
  if (secs > kLimit) return SystemTime::max();
  if (secs < -kLimit) return SystemTime::min();
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace quorvex::common
