#include <zorva/core/terminal_text.hpp>
#include <zorva/core/utf8.hpp>

#include <cstdint>
#include <cstdio>

namespace zorva::core {

namespace {

bool needs_escape(char32_t cp) {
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
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    char buf[16];
    // A byte that begins no well-formed sequence is shown alone, and the
    // bytes after it are read afresh: a broken sequence never hides what
    // follows it (an escape character, a line feed) from the check.
    if (cp == 0xFFFD && i - start == 1) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[start])));
      out += buf;
    } else if (needs_escape(cp)) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace zorva::core
