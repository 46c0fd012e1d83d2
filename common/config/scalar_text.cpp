/*
 * Converts text to numbers and booleans, and floats back to text, reporting unusable input as an
 * empty optional. The integer parsers accumulate in an unsigned 64-bit value and apply the sign at
 * the end, which lets the lowest signed value through without overflow. Text must match in full:
 * surrounding spaces or trailing characters make a parse fail. Underscores are skipped or removed
 * while reading digits, and their placement is checked separately against the text with its base
 * prefix still on.
 */
#include "common/config/scalar_text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorvex::common::config {
namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOK(std::string_view s) {
  // `saw` holds the kind of the last character: '^' for none yet, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. So "1_000" and "0x_1f" pass, while "_1", "1__0",
  // "1_" and "1_.5" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters count as digits only after "0x"; in "1_e3" the "e" is an exponent, so the underscore
    // before it is refused.
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  // 99 is above every base in use, so the callers' range test rejects the character.
  return 99;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

}  // namespace

// Always base 10: "010" is 10 here but 8 in ParsePrefixedInt. A sign with no digits gives nothing.
std::optional<std::int64_t> ParseDecimalInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since unsigned arithmetic would wrap silently: n * 10 + d fits
    // exactly when n <= (max - d) / 10.
    if (n > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) {
      return std::nullopt;
    }
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (n > kMax) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  // The negative range reaches one further than the positive, so a magnitude of 2^63 is allowed
  // and 0 - n then yields the lowest int64.
  if (n > kMax + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - n);
}

std::optional<std::uint64_t> ParsePrefixedUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Kept because UnderscoresOK has to see the prefix that is stripped below.
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // Covers plain "0", which leaves no digits and gives 0, and "017", which gives 15. "08"
      // fails on its digit, as does a bare "0x" on its "x".
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    auto d = static_cast<unsigned>(DigitValue(c));
    if (d >= base) return std::nullopt;
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    n = n * base + d;
  }
  if (underscores && !UnderscoresOK(whole)) return std::nullopt;
  return n;
}

// Takes the sign off first, so "-0x80" gives -128; a second sign fails as a digit.
std::optional<std::int64_t> ParsePrefixedInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParsePrefixedUint(s);
  if (!u) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg) {
    if (*u > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (*u > kMax + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - *u);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (EqualsFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsFold(body, "inf") || EqualsFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  std::string digits;
  if (body.find('_') != std::string_view::npos) {
    if (!UnderscoresOK(s)) return std::nullopt;
    digits = WithoutUnderscores(body);
  } else {
    digits = std::string(body);
  }
  if (digits.empty()) return std::nullopt;
  auto fmt = std::chars_format::general;
  std::string_view text = digits;
  if (text.size() > 2 && text[0] == '0' && Lower(text[1]) == 'x') {
    // Hexadecimal floats need their binary exponent.
    if (text.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    // from_chars expects hexadecimal text without "0x", so the prefix goes: "0x1p4" is read from
    // "1p4" as 16.
    fmt = std::chars_format::hex;
    text.remove_prefix(2);
  }
  // from_chars would itself accept a minus sign, "inf" or "nan". Checking the first character
  // keeps out "--1" and "-nan", whose leading sign was already removed.
  if (text.empty() || !(text[0] == '.' || DigitValue(text[0]) < 16)) return std::nullopt;
  if (fmt == std::chars_format::general && !(text[0] == '.' || DigitValue(text[0]) < 10)) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, fmt);
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars leaves `v` unset in this case without saying which end was passed, so strtod
  // decides: "1e-400" becomes 0, while "1e400" becomes infinity and is refused.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as a (sub)normal or zero; overflow is an error.
    std::string z = (fmt == std::chars_format::hex ? "0x" : "") + std::string(text);
    errno = 0;
    v = std::strtod(z.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// Uses the shortest digits that read back as the same value. The exponent picks the layout: 123456
// has exponent 5 and stays "123456", 1234567 becomes "1.234567e+06", and 0.00001 becomes "1e-05".
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Scans from the end and cuts only when nothing but zeros follows the point: "8080.00" gives
// "8080", while "1.50", "100" and "8080." come back unchanged. The result is a view into the
// argument's text.
std::string_view TrimZeroDecimal(std::string_view s) {
  bool foundZero = false;
  for (size_t i = s.size(); i > 0; --i) {
    switch (s[i - 1]) {
      case '.':
        if (foundZero) return s.substr(0, i - 1);
        return s;
      case '0':
        foundZero = true;
        break;
      default:
        return s;
    }
  }
  return s;
}

}  // namespace quorvex::common::config
