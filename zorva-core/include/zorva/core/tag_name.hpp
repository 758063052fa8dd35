// Tag names: the canonical form every program compares, stores and sends, the
// names nobody may claim, and the shortening of suggested names. Pure
// functions; any thread.
#pragma once

#include <zorva/core/result.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zorva::core {

// Length limits of a canonical tag, in characters (ASCII, so bytes).
inline constexpr std::size_t kTagMinLen = 3;
inline constexpr std::size_t kTagMaxLen = 32;

// Names nobody may claim, compared ignoring ASCII case.
inline constexpr std::array<std::string_view, 28> kReservedTags = {
    "admin", "root",  "zorva", "zorvatag", "support", "help", "system",    "official",  "security", "staff",
    "team",  "info",  "abuse", "api",      "www",     "mail", "noreply",   "all",       "everyone", "here",
    "me",    "self",  "null",  "void",     "unknown", "anonymous", "moderator", "bot"};

// The canonical tag of what a user typed: one leading "@" dropped, ASCII
// capitals lowered; then 3 to 32 of [a-z0-9_], beginning with a letter. The
// first rule broken gives the error text, in this order: "empty",
// "invalid character" (checked over the whole text before the length),
// "too short", "too long", "must start with a letter".
Result<std::string> normalize_tag(std::string_view text);

// True when `text` is one of the reserved names, ignoring ASCII case.
bool is_reserved_tag(std::string_view text);

// `base` followed by `suffix`, at most 32 bytes when the suffix is at most 32:
// a base that does not fit is cut to the room left and loses its trailing
// underscores.
std::string truncate_to_fit(std::string_view base, std::string_view suffix);

}  // namespace zorva::core
