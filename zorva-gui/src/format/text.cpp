/*
 * Maps letter case, counts and shortens text, picks initials and takes the host out of a WebSocket
 * URL. Case mapping goes through UTF-16, the form the ICU functions used here work on: `map_case`
 * converts, calls ICU and converts back. The counting and cutting helpers walk the UTF-8 bytes
 * with core::next_code_point, which advances the position itself, so their loops must not add to
 * it.
 */
#include "format/text.hpp"

#include <zorva/core/utf8.hpp>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace zorva::gui {
namespace {

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = core::next_code_point(s, i);
    if (cp >= 0x10000) {
      // Splits a code point above U+FFFF into a surrogate pair: U+1F600 leaves 0xF600, giving
      // 0xD83D and 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // Joins a high surrogate with the low one after it. The length test comes first so that a high
    // surrogate at the end reads nothing beyond the text.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    core::append_utf8(out, cp);
  }
  return out;
}

template <class F>
std::string map_case(std::string_view text, F convert) {
  const std::u16string src = to_utf16(text);
  // Mapping can lengthen text: "ß" becomes "SS", and some letters become three units. Three times
  // the length leaves room for that in a single call.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = convert(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                            reinterpret_cast<const UChar*>(src.data()),
                            static_cast<int32_t>(src.size()), "", &err);
  // On failure the caller gets its text back with the case unchanged.
  if (U_FAILURE(err)) return std::string(text);
  dst.resize(static_cast<std::size_t>(n));
  return from_utf16(dst);
}

bool is_alphanumeric(char32_t cp) {
  if (u_isUAlphabetic(static_cast<UChar32>(cp))) return true;
  // Digits are not alphabetic, so the number categories are added: "7" and "½" count too.
  const auto type = u_charType(static_cast<UChar32>(cp));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(core::next_code_point(s, i));
  return out;
}

std::string upper_of(char32_t cp) {
  std::string one;
  core::append_utf8(one, cp);
  return to_upper_unicode(one);
}

}  // namespace

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) core::next_code_point(text, i);
  return n;
}

std::string to_lower_unicode(std::string_view text) { return map_case(text, u_strToLower); }
std::string to_upper_unicode(std::string_view text) { return map_case(text, u_strToUpper); }

std::string avatar_initials(std::string_view name) {
  const auto cps = code_points(name);
  std::string collected;
  int words = 0;
  std::size_t i = 0;
  while (i < cps.size() && words < 2) {
    while (i < cps.size() && core::is_unicode_space(cps[i])) ++i;
    if (i == cps.size()) break;
    ++words;
    bool taken = false;
    // Runs to the end of the word even after its initial is taken. A word without letters or
    // digits still uses one of the two places: "* Ann Lee" gives "A".
    for (; i < cps.size() && !core::is_unicode_space(cps[i]); ++i) {
      if (!taken && is_alphanumeric(cps[i])) {
        collected += upper_of(cps[i]);
        taken = true;
      }
    }
  }
  // Reached when the first two words had nothing usable; "- - bob" gives "B".
  if (collected.empty()) {
    for (char32_t cp : cps) {
      if (is_alphanumeric(cp)) {
        collected = upper_of(cp);
        break;
      }
    }
  }
  if (collected.empty()) return "?";
  std::string out;
  std::size_t pos = 0;
  // Upper-casing can turn one letter into two, so the limit is applied again: "ß b" collects "SSB"
  // and returns "SS".
  for (int n = 0; n < 2 && pos < collected.size(); ++n)
    core::append_utf8(out, core::next_code_point(collected, pos));
  return out;
}

std::string truncate_label_chars(std::string_view text, std::size_t max_chars) {
  if (max_chars == 0) max_chars = 1;
  if (count_chars(text) <= max_chars) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  // Stops one short to leave room for the ellipsis: "abcdef" with a limit of 5 becomes "abcd…".
  for (std::size_t n = 0; n + 1 < max_chars; ++n) core::append_utf8(out, core::next_code_point(text, pos));
  return out + "\u2026";
}

std::optional<std::string> ws_url_host(std::string_view url) {
  std::string_view s = core::trim_unicode_whitespace(url);
  if (s.starts_with("wss://"))
    s.remove_prefix(6);
  else if (s.starts_with("ws://"))
    s.remove_prefix(5);
  else
    return std::nullopt;
  // Cutting the path, query and fragment first keeps an "@" or ":" in them out of the steps below.
  s = s.substr(0, s.find_first_of("/?#"));
  if (const auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // Brackets are handled before the port because an IPv6 address has colons itself: "[::1]:80"
  // gives "::1".
  if (s.starts_with("[")) {
    s.remove_prefix(1);
    s = s.substr(0, s.find(']'));
  } else {
    s = s.substr(0, s.find(':'));
  }
  if (s.empty()) return std::nullopt;
  std::string host(s);
  for (auto& ch : host) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return host;
}

CharCount char_counter_text(std::string_view text, std::size_t max_chars) {
  const std::size_t n = count_chars(core::trim_unicode_whitespace(text));
  return {std::to_string(n) + " / " + std::to_string(max_chars), n > max_chars};
}

std::string fill(std::string text, std::string_view key, std::string_view value) {
  // The inserted value is not searched again, and a missing key leaves the text as it is. Texts
  // with two placeholders take two calls.
  if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

}  // namespace zorva::gui
