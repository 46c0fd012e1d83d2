/*
 * Turns durations into text and text into durations. The formatter fills a fixed buffer from its
 * end towards its start, because digits come off a number lowest first: unit letter, fraction,
 * whole part, then larger units and the sign. The parser reads number and unit pairs from left to
 * right and adds them up as unsigned nanoseconds, with overflow checks that keep the sum within
 * the signed range.
 */
#include "common/utils/duration.hpp"

#include <cstdint>
#include <limits>

namespace quorvex::common {
namespace {

// Writes the fraction of v with prec digits, without trailing zeros, right to left.
// Returns the new write position and v divided by 10^prec.
int FormatFraction(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Nanos d) {
  char buf[40];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because the smallest int64 has no positive counterpart in that type.
  std::uint64_t u = neg ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // For 1500 ns the fraction step drops the two zeros, writes ".5" and leaves 1: "1.5µs".
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // For 90 s, 90 % 60 writes 30 and 90 / 60 leaves 1 minute: "1m30s".
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::optional<Nanos> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanos(0);
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    std::uint64_t whole = 0;
    bool any_digits = false;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Checked before the multiplication, so whole never passes kMax.
      if (whole > (kMax - static_cast<std::uint64_t>(s[i] - '0')) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      ++i;
      any_digits = true;
    }
    std::uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond what frac can hold are skipped without an error, and scale stays
        // in step with those kept.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
        any_digits = true;
      }
    }
    if (!any_digits) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1'000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = 1'000'000'000ULL;
    else if (unit == "m")
      mult = 60'000'000'000ULL;
    else if (unit == "h")
      mult = 3'600'000'000'000ULL;
    else
      return std::nullopt;
    if (whole > kMax / mult) return std::nullopt;
    std::uint64_t v = whole * mult;
    // In "1.5h", frac 5 and scale 10 add 5 × 360000000000 ns, which is 30 minutes.
    if (frac > 0)
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(mult) / scale));
    if (v > kMax) return std::nullopt;
    // Both terms are at most kMax, so the unsigned sum cannot wrap before the check.
    total += v;
    if (total > kMax) return std::nullopt;
  }
  // total is at most kMax here, so it can be negated.
  auto n = static_cast<std::int64_t>(total);
  return Nanos(neg ? -n : n);
}

}  // namespace quorvex::common
