/*
 * Encodes, decodes, checks and trims UTF-8 held in plain byte strings. The validity check and the
 * white-space trim step through text with one decoder, which moves the caller's index past what it
 * read and answers U+FFFD for a malformed sequence. Path trimming builds on the white-space trim.
 */
#include <zorva/core/utf8.hpp>

namespace zorva::core {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs i < s.size(), since the lead byte is read without a check. Every return moves i on by at
// least one, so callers' loops end.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    if ((b(i + static_cast<std::size_t>(k)) & 0xC0) != 0x80) {
      // Skips the lead byte alone, so the byte that broke the sequence is decoded next in its own
      // right.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + static_cast<std::size_t>(k)) & 0x3F);
  }
  // Smallest value allowed per length, which rejects overlong forms: C0 80 decodes to 0, below the
  // 0x80 that two bytes require.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    char32_t cp = next_code_point(s, i);
    // A literal U+FFFD in the text is fine; a replaced bad sequence is not.
    if (cp == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_unicode_space(next_code_point(s, i))) break;
    begin = i;
  }
  // The end of the last code point that is not white space.
  std::size_t end = begin;
  // Inner white space survives because a later visible character moves end past it.
  for (std::size_t i = begin; i < s.size();) {
    if (!is_unicode_space(next_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_path_ends(std::string_view s) {
  // Repeats until a pass removes nothing, as stripping slashes can expose white space: "/ a /"
  // becomes " a ", then "a".
  for (;;) {
    const std::size_t before = s.size();
    s = trim_unicode_whitespace(s);
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.size() == before) return s;
  }
}

}  // namespace zorva::core
