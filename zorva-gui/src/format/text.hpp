// Unicode text helpers of the drawing code: counts are of Unicode scalar
// values, never bytes; case mappings are the full, locale-independent ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::gui {

// Scalar values in `text` (a bad byte counts as one).
std::size_t count_chars(std::string_view text);
// Full Unicode lower and upper case of the whole text.
std::string to_lower_unicode(std::string_view text);
std::string to_upper_unicode(std::string_view text);
// Up to two initials of a display name, upper-cased, or "?".
std::string avatar_initials(std::string_view name);
// At most `max_chars` (>= 1) characters, the last one "…" when shortened.
// `text` with the first `key` (a "{name}" placeholder) replaced by `value`.
std::string fill(std::string text, std::string_view key, std::string_view value);
std::string truncate_label_chars(std::string_view text, std::size_t max_chars);
// Lower-cased host of a "ws://" or "wss://" URL, without user information,
// port or IPv6 brackets; none for another scheme or an empty host.
std::optional<std::string> ws_url_host(std::string_view url);
// Label of the character counter under a length-limited field: the trimmed
// text's character count, " / ", the maximum; `over` when the count exceeds it.
struct CharCount {
  std::string label;
  bool over = false;
};
CharCount char_counter_text(std::string_view text, std::size_t max_chars);

}  // namespace zorva::gui
