/*
 * Cuts Unicode white space off both ends of UTF-8 text by measuring one character at a time at the
 * front, then at the back. The result is a view into the caller's text, so it lives no longer than
 * that text.
 */
#include "userdirs/text_trim.hpp"

#include <cstdint>

namespace zorva::core {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the white-space character at the front, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return is_white_space(b) ? 1 : 0;
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || s.size() < len) return 0;
  std::uint32_t c = len == 2 ? (b & 0x1F) : (b & 0x0F);
  for (std::size_t i = 1; i < len; ++i) {
    auto cb = static_cast<unsigned char>(s[i]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Six payload bits per continuation byte: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0.
    c = (c << 6) | (cb & 0x3F);
  }
  return is_white_space(c) ? len : 0;
}

// Length of the white-space character at the back, or 0.
std::size_t space_at_back(std::string_view s) {
  // Three bytes are enough, as the highest white-space character, U+3000, takes three.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t got = space_at_front(s.substr(s.size() - len));
    // The character must reach exactly to the end of the text.
    return got == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

}  // namespace zorva::core
