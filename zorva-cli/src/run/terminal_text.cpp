/*
 * Builds the wording the command line shows for tag operations: ages and expiries, the identity
 * alarm, error messages and padded table cells. The functions keep no shared state; apart from the
 * clock read behind the one-argument `relative_time`, the texts follow from the arguments. Server
 * messages and typed tags quoted in errors go through `escape_for_terminal`, while the padding
 * helpers add only spaces and leave escaping to their callers.
 */
#include <zorva/cli/terminal_text.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/tag_name.hpp>
#include <zorva/core/terminal_text.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/tag/client.hpp>

namespace zorva::cli {

namespace {

const char* const kBar = "  \xe2\x94\x82  ";  // "  │  "

// Takes a string, not a char, because the box-drawing dash is three bytes in UTF-8. Zero or
// negative `n` gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 reads as 0, which keeps `now` non-negative for the unsigned
  // subtraction in `relative_time`.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string relative_time(std::int64_t t, std::int64_t now) {
  if (t <= 0) return "\xe2\x80\x94";
  // |now - t| without overflow: both are at least 0 here.
  const std::uint64_t d = t <= now ? static_cast<std::uint64_t>(now - t) : static_cast<std::uint64_t>(t) -
                                                                               static_cast<std::uint64_t>(now);
  std::string n;
  // Division truncates, so only the largest whole unit shows: 119 s gives "1m" and 7199 s gives
  // "1h".
  if (d < 60) n = std::to_string(d) + "s";
  else if (d < 3600) n = std::to_string(d / 60) + "m";
  else if (d < 86400) n = std::to_string(d / 3600) + "h";
  else n = std::to_string(d / 86400) + "d";
  // A moment equal to `now` counts as past: "0s ago".
  return n + (t <= now ? " ago" : " from now");
}

std::string relative_time(std::int64_t t) { return relative_time(t, unix_now()); }

// The result has no trailing newline; a caller that prints it must end the line.
std::string identity_alarm_text(std::string_view tag, bool changed) {
  const std::string t(tag);
  const std::string bar = kBar;
  std::string reason;
  if (changed) {
    reason = bar + "@" + t + "'s identity key CHANGED since you verified it.\n" + bar +
             "Either they reset their key (new device, wiped keyring),\n" + bar + "or someone is impersonating them.";
  } else {
    reason = bar + "@" + t + " presented NO identity key, but you hold a VERIFIED\n" + bar +
             "pin for them. A key that vanishes is as loud as one that\n" + bar +
             "changes: it is what a tampering hub would look like.";
  }
  const std::string line = "\xe2\x94\x80";  // ─
  return "\n  \xe2\x94\x8c\xe2\x94\x80 zorvatag identity alarm " + repeat(line, 28) + "\n" + reason + "\n" + bar +
         "The transfer was ABORTED. Nothing was sent or saved.\n" + bar +
         "Confirm out of band that it really was them, then run:\n" + bar + "    zorva tag pins forget @" + t + "\n" +
         bar + "and try again \xe2\x80\x94 the next session pins the new key.\n  \xe2\x94\x94" + repeat(line, 58);
}

std::string tag_error_text(const ::zorva::tag::TagError& error) {
  using K = ::zorva::tag::TagError::Kind;
  if (error.kind == K::NotSignedIn) return "not signed in \xe2\x80\x94 run `zorva login` first";
  // A server that said why it cannot serve the directory is shown in its
  // own words.
  if (error.kind == K::Unsupported && error.text.empty())
    return "this signaling server has no zorvatag directory (self-hosted without it, or an older build)";
  // Escaped last, so control characters in a server's message cannot act on the terminal.
  return escape_for_terminal(::zorva::tag::tag_error_message(error));
}

// Keeps the error's code beside the readable text, so callers can still branch on it.
Error tag_failure(const ::zorva::tag::TagError& error) {
  return Error(tag_error_text(error), ::zorva::tag::tag_error_code(error));
}

Result<std::string> parse_tag_arg(std::string_view typed) {
  auto tag = core::normalize_tag(typed);
  if (tag) return std::move(*tag);
  return core::fail_usage("'" + escape_for_terminal(typed) + "' is not a valid @tag (" + tag.error().text +
              ") \xe2\x80\x94 3-32 characters, a-z 0-9 _, starting with a letter");
}

// Counts code points, not bytes: "é" as two UTF-8 bytes counts 1. `next_code_point` moves `i`
// forward, which ends the loop.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0, i = 0;
  while (i < text.size()) {
    (void)core::next_code_point(text, i);
    ++n;
  }
  return n;
}

// Text already at or over `width` is returned whole, never cut.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n) out.push_back(' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t n = char_count(text);
  // The comparison guards the unsigned subtraction: width 5 with 2 characters gives 3 spaces, but
  // with 7 characters `width - n` would wrap to a huge count.
  return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

}  // namespace zorva::cli
