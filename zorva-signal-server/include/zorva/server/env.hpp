// Reading the server's environment: the shared rule for ZORVA_ variables.
#pragma once

#include <zorva/core/utf8.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace zorva::server {

// True when `s` is well-formed UTF-8 (core's decoder).
using core::valid_utf8;

// `s` without Unicode white space at both ends (ASCII white space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
inline std::string_view trim_unicode(std::string_view s) { return core::trim_unicode_whitespace(s); }

// The variable's value exactly as written, or nothing when it is absent, not
// valid UTF-8, or empty after trimming.
std::optional<std::string> env_value(const char* name);

// The same value trimmed.
std::optional<std::string> env_trimmed(const char* name);

// A switch: on for "1", "on", "yes" or "true" (trimmed, ASCII case ignored).
bool env_switch(const char* name);
bool switch_value(std::string_view value);

// Decimal number forms of the command line and the environment. Unsigned:
// one optional "+", then digits, fitting 64 bits. Signed: optional "+" or "-".
std::optional<unsigned long long> parse_unsigned(std::string_view s);
std::optional<long long> parse_signed(std::string_view s);
// Decimal floating point (optional sign, digits, fraction, exponent) or
// inf/infinity/nan in any case; no white space.
std::optional<double> parse_float(std::string_view s);

}  // namespace zorva::server
