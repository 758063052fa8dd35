/*
 * Reads environment variables and parses setting text into switches, integers and floating-point
 * numbers. Lookups go through env_value, which treats an unset, blank or non-UTF-8 variable as
 * absent; env_trimmed and env_switch build on it. The number parsers take any text, refuse
 * surrounding whitespace, and answer nullopt rather than a partial or wrapped integer.
 */
#include <zorva/server/env.hpp>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zorva::server {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  // Trimming here only decides whether the value is blank; the text is returned with its outer
  // whitespace intact.
  if (!valid_utf8(s) || trim_unicode(s).empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> env_trimmed(const char* name) {
  auto v = env_value(name);
  if (!v) return std::nullopt;
  return std::string(trim_unicode(*v));
}

// Case and outer whitespace don't matter, so " On " is true; any other word, or empty text, is
// false.
bool switch_value(std::string_view value) {
  std::string t(trim_unicode(value));
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool env_switch(const char* name) {
  auto v = env_value(name);
  return v && switch_value(*v);
}

std::optional<unsigned long long> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. With 64 bits, v =
    // 1844674407370955161 still takes the digit 5 but not 6.
    if (v > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<long long> parse_signed(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto mag = parse_unsigned(s);
  // parse_unsigned accepts a plus of its own, so without this test "-+5" would pass as -5.
  if (!mag || (!s.empty() && s[0] == '+')) return std::nullopt;
  constexpr unsigned long long kMaxPos = std::numeric_limits<long long>::max();
  if (neg) {
    if (*mag > kMaxPos + 1) return std::nullopt;
    // The minimum's magnitude is one above the largest positive value, so it can't be cast and
    // negated like the others.
    return *mag == kMaxPos + 1 ? std::numeric_limits<long long>::min()
                               : -static_cast<long long>(*mag);
  }
  if (*mag > kMaxPos) return std::nullopt;
  return static_cast<long long>(*mag);
}

std::optional<double> parse_float(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "inf" || lower == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Grammar: digits [ "." digits ] | "." digits, then optional exponent.
  std::size_t i = 0, n = body.size();
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) { ++i; ++int_digits; }
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) { ++i; ++frac_digits; }
  }
  // "5." and ".5" both pass; a lone "." or a bare sign has no digits and is refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) { ++i; ++exp_digits; }
    if (exp_digits == 0) return std::nullopt;
  }
  // strtod alone would accept hexadecimal such as "0x10" and stop quietly at trailing text;
  // requiring the scan to reach the end refuses "1.5x" too.
  if (i != n) return std::nullopt;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return v;
}

}  // namespace zorva::server
