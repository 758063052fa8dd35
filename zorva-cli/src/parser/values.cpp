/*
 * Turns the raw texts of command-line arguments into typed values. parse_value is the way in: it
 * checks the text's encoding, picks a reader by the argument's form and returns either a filled
 * value or an error with its reason. The readers cover integers, floats, IP addresses and byte
 * sizes, and each must consume the whole text, so trailing characters are refused. They share no
 * state and report failure through return values.
 */
#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "parser/internal.hpp"

#include <zorva/core/utf8.hpp>

namespace zorva::cli {

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress ip;
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // inet_pton takes exactly the dotted quad (leading zeros refused) and the
  // IPv6 text forms; brackets, ports and zone indices do not parse.
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  // IPv4 was tried first and leaves v6 unset. Here inet_pton writes 16 bytes, so the buffer must
  // hold at least that many even though an IPv4 address fills only four.
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  // INET6_ADDRSTRLEN has room for the longest form and its NUL. The zeroed buffer makes the result
  // an empty string if inet_ntop fails.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace detail {

namespace {

enum class IntError { None, Empty, InvalidDigit, PosOverflow, NegOverflow };

// Decimal integer with the rules of the standard library integer reader the
// command line's texts come from: optional sign, digits only, checked range.
IntError parse_unsigned(const std::string& s, std::uint64_t& out) {
  // Empty has its own reason text, while a lone sign further down counts as an invalid digit.
  if (s.empty()) return IntError::Empty;
  std::size_t i = 0;
  if (s[0] == '+') {
    if (s.size() == 1) return IntError::InvalidDigit;
    i = 1;
  }
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return IntError::InvalidDigit;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes; the digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return IntError::PosOverflow;
    v = v * 10 + d;
  }
  // Written only on success; after an error the caller's variable keeps its old value.
  out = v;
  return IntError::None;
}

IntError parse_signed(const std::string& s, std::int64_t& out) {
  if (s.empty()) return IntError::Empty;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    if (s.size() == 1) return IntError::InvalidDigit;
    neg = s[0] == '-';
    i = 1;
  }
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return IntError::InvalidDigit;
    int d = c - '0';
    if (neg) {
      // The division truncates toward zero, which makes the bound exact. With v =
      // -922337203685477580, the digit 8 reaches INT64_MIN and passes, while 9 moves the bound to
      // -922337203685477579 and is refused.
      if (v < (INT64_MIN + d) / 10) return IntError::NegOverflow;
      v = v * 10 - d;
    } else {
      if (v > (INT64_MAX - d) / 10) return IntError::PosOverflow;
      v = v * 10 + d;
    }
  }
  out = v;
  return IntError::None;
}

std::string int_reason(IntError e) {
  switch (e) {
    case IntError::Empty: return "cannot parse integer from empty string";
    case IntError::InvalidDigit: return "invalid digit found in string";
    case IntError::PosOverflow: return "number too large to fit in target type";
    case IntError::NegOverflow: return "number too small to fit in target type";
    case IntError::None: break;
  }
  return {};
}

// Only a is lowered, so b must be given in lower case.
bool ieq(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Decimal floating-point syntax: [sign] (digits [. digits] | . digits) [e [sign] digits],
// or inf / infinity / nan in any letter case.
std::optional<double> parse_float(const std::string& s) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // The words are compared without their sign, which is put back on the result: "-inf" becomes
  // -HUGE_VAL.
  std::string rest = s.substr(i);
  if (ieq(rest, "inf") || ieq(rest, "infinity")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (ieq(rest, "nan")) return neg ? -NAN : NAN;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and a bare sign do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The scan above has already fixed the syntax, since strtod alone would also take leading
  // blanks, hexadecimal and trailing text. An exponent beyond the range is no error here: "1e999"
  // yields infinity.
  return std::strtod(s.c_str(), nullptr);
}

// Unicode white space as UTF-8 at position i: its byte length, or 0.
std::size_t space_at(const std::string& s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static const char* const kSpaces[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (const char* sp : kSpaces) {
    std::size_t n = std::strlen(sp);
    // compare stops at the end of s, so a sequence cut short there does not match.
    if (s.compare(i, n, sp) == 0) return n;
  }
  // U+2000 to U+200A
  if (i + 2 < s.size() && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8a) return 3;
  }
  return 0;
}

std::string trim_unicode(const std::string& s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back over one UTF-8 character and test it.
    std::size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) & 0xc0) == 0x80) --p;
    std::size_t n = space_at(s, p);
    // The character must end exactly at e. In a space followed by a stray continuation byte, the
    // step back lands on the space, whose length 1 does not reach e, and trimming stops.
    if (n == 0 || p + n != e) break;
    e = p;
  }
  return s.substr(b, e - b);
}

}  // namespace

// Splits the text into a leading run of digits and points and a unit, then multiplies. "10 GiB"
// gives "10" and "gib", the unit shrinks to "g", and the result is 10 * 2^30 = 10737418240.
SizeResult parse_size(const std::string& raw) {
  const std::string v = trim_unicode(raw);
  const std::string give = "'" + v + "': give a number with K, M, G or T (binary units), e.g. 10G or 500M";
  const std::string too_large = "'" + v + "': too large";
  std::size_t n = 0;
  while (n < v.size() && (std::isdigit(static_cast<unsigned char>(v[n])) || v[n] == '.')) ++n;
  std::string number = v.substr(0, n);
  std::string unit = trim_unicode(v.substr(n));
  // After lowering, "ib" is stripped before "b"; the other way round "gib" would end as "gi",
  // which no unit matches. K, KB and KiB therefore all mean 1024.
  for (char& c : unit) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "ib") == 0) unit.resize(unit.size() - 2);
  while (!unit.empty() && unit.back() == 'b') unit.pop_back();
  std::uint64_t factor = 0;
  if (unit.empty()) factor = 1;
  else if (unit == "k") factor = 1ull << 10;
  else if (unit == "m") factor = 1ull << 20;
  else if (unit == "g") factor = 1ull << 30;
  else if (unit == "t") factor = 1ull << 40;
  else return {std::nullopt, give};
  if (number.empty()) return {std::nullopt, give};
  if (number.find('.') != std::string::npos) {
    if (number.find('.') != number.rfind('.') || number == ".") return {std::nullopt, give};
    double d = std::strtod(number.c_str(), nullptr) * static_cast<double>(factor);
    // The bound is 2^64, because UINT64_MAX has no exact double. Converting a double at or above
    // it to uint64_t would be undefined.
    if (!std::isfinite(d) || d >= 18446744073709551616.0) return {std::nullopt, too_large};
    // Fractions of a byte are rounded: "1.5K" is exactly 1536, and "0.5" becomes 1.
    return {static_cast<std::uint64_t>(std::round(d)), {}};
  }
  std::uint64_t whole = 0;
  if (parse_unsigned(number, whole) != IntError::None) return {std::nullopt, give};
  // Keeps the product below from wrapping: 16777215T still fits, 16777216T would be 2^64.
  if (factor != 1 && whole > UINT64_MAX / factor) return {std::nullopt, too_large};
  return {whole * factor, {}};
}

ParsedValue parse_value(const ArgSpec& a, const std::string& raw) {
  ParsedValue r;
  Value v;
  v.text = raw;
  // Returns a copy of r that carries only the error; r.value is still unset whenever this is
  // called.
  auto fail = [&](ValueError::Kind k, std::string reason = {}) {
    r.error = ValueError{k, std::move(reason)};
    return r;
  };
  // Paths are exempt, since a file name may hold bytes that are not UTF-8.
  if (a.form != ValueForm::Path && !core::valid_utf8(raw)) return fail(ValueError::Kind::InvalidUtf8);
  switch (a.form) {
    case ValueForm::Text:
      break;
    case ValueForm::Path:
      if (raw.empty()) return fail(ValueError::Kind::Empty);
      break;
    case ValueForm::Choice: {
      bool ok = false;
      // The match is exact, letter case included; an empty list of choices refuses every text.
      for (const std::string& c : a.choices) ok = ok || c == raw;
      if (!ok) return fail(ValueError::Kind::InvalidValue);
      break;
    }
    case ValueForm::U64:
    case ValueForm::Usize: {
      IntError e = parse_unsigned(raw, v.u);
      if (e != IntError::None) return fail(ValueError::Kind::Validation, int_reason(e));
      v.kind = Value::Kind::U64;
      break;
    }
    case ValueForm::I64: {
      IntError e = parse_signed(raw, v.i);
      if (e != IntError::None) return fail(ValueError::Kind::Validation, int_reason(e));
      v.kind = Value::Kind::I64;
      break;
    }
    case ValueForm::F64: {
      std::optional<double> d = parse_float(raw);
      if (!d) return fail(ValueError::Kind::Validation, "invalid float literal");
      v.f = *d;
      v.kind = Value::Kind::F64;
      break;
    }
    case ValueForm::Ip: {
      std::optional<IpAddress> ip = IpAddress::parse(raw);
      if (!ip) return fail(ValueError::Kind::Validation, "invalid IP address syntax");
      v.ip = *ip;
      v.kind = Value::Kind::Ip;
      break;
    }
    case ValueForm::Size: {
      SizeResult s = parse_size(raw);
      // The reason from parse_size already quotes the trimmed text.
      if (!s.bytes) return fail(ValueError::Kind::Validation, s.error);
      v.u = *s.bytes;
      v.kind = Value::Kind::U64;
      break;
    }
  }
  // Text, Path and Choice get here with the default kind and the raw text only; the other forms
  // have also set a typed field and its kind.
  r.value = std::move(v);
  return r;
}

}  // namespace detail
}  // namespace zorva::cli
