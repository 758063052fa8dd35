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
#include <zorva/core/terminal_text.hpp>

namespace zorva::tag {
struct TagError;
}

namespace zorva::cli {

// Text of other people or a server escaped for the terminal.
using core::escape_for_terminal;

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
// zorvatag directory (...)" for a server without the directory that gave no
// words of its own, else the failure's display text escaped (the server's
// words when it said why it has no directory).
std::string tag_error_text(const ::zorva::tag::TagError& error);
// The failure as an Error: `tag_error_text`, with its class
// (`tag::tag_error_code`) as the code.
Error tag_failure(const ::zorva::tag::TagError& error);

// The normalised tag, or "'<typed, escaped>' is not a valid @tag (<reason>)
// — 3-32 characters, a-z 0-9 _, starting with a letter".
Result<std::string> parse_tag_arg(std::string_view typed);

// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);
// `text` with blanks added on the right (left) up to `width` characters.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace zorva::cli
