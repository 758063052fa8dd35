// UTF-8 encoding and decoding shared by the JSON reader and the text helpers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorva::core {

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// One code point from `s` at `i`, advancing `i`. A bad, overlong or surrogate
// sequence gives U+FFFD and advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);

// Whether `cp` has the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// `s` without Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view s);
// `s` without Unicode white space and "/" at both ends, taken until neither
// is left there ("/ a/ " is "a"): a path of cloud storage as its server
// keeps it.
std::string_view trim_path_ends(std::string_view s);

}  // namespace zorva::core
