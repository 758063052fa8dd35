#include <zorva/core/terminal_text.hpp>

#include <cstdint>
#include <cstdio>

namespace zorva::core {

namespace {

// Decodes one UTF-8 scalar at `i`; returns its value and advances `i`
// (an invalid byte is returned as itself).
std::uint32_t next_scalar(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size() || len == 1) {
    ++i;
    return c;
  }
  std::uint32_t v = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return v;
}

bool needs_escape(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
  // U+061C (Arabic letter mark) belongs with the marks U+200E and U+200F.
  if (cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2066 && cp <= 0x2069) return true;
  return false;
}

}  // namespace

std::string escape_for_terminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_scalar(text, i);
    if (needs_escape(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace zorva::core
