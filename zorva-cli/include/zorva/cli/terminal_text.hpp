// How untrusted and technical values reach a terminal: the escaping of text
// from other people or a server, ages of UNIX times, the identity-alarm box,
// the terminal text of a tag client failure, the check of a typed @tag, and
// padding by characters. Pure functions (the clock-reading forms excepted).
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include <zorva/core/result.hpp>

namespace zorva::tag {
struct TagError;
}

namespace zorva::cli {

// A copy in which every control character (U+0000-U+001F, U+007F-U+009F),
// zero-width character and mark (U+200B-U+200F, U+FEFF) and bidirectional
// format character (U+061C, U+202A-U+202E, U+2066-U+2069) becomes
// "\u{<lowercase hex>}"; all other text is copied unchanged.
std::string escape_for_terminal(std::string_view text);

// "—" for t <= 0; otherwise the distance to `now` rounded down in s, m, h or
// d, then " ago" (t <= now) or " from now": "0s ago", "1m from now".
std::string relative_time(std::int64_t t, std::int64_t now);
// The same against the system clock.
std::string relative_time(std::int64_t t);
// The system clock in whole UNIX seconds (0 before 1970).
std::int64_t unix_now();

// The boxed alarm for a peer whose identity key changed (`changed`) or
// vanished although its pin is verified; starts with a line feed, does not
// end with one.
std::string identity_alarm_text(std::string_view tag, bool changed);

// "not signed in — run `zorva login` first", "this signaling server has no
// zorvatag directory (...)", else the failure's display text escaped.
std::string tag_error_text(const ::zorva::tag::TagError& error);

// The normalised tag, or "'<typed, escaped>' is not a valid @tag (<reason>)
// — 3-32 characters, a-z 0-9 _, starting with a letter".
Result<std::string> parse_tag_arg(std::string_view typed);

// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);
// `text` with blanks added on the right (left) up to `width` characters.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace zorva::cli
