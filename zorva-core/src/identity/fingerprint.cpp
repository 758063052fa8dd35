/*
 * Parses 32 bytes written as 64 hex digits in either case, ignoring colons and ASCII blanks
 * wherever they stand; any other character or length is refused.
 */
#include <zorva/core/fingerprint.hpp>

#include <zorva/core/texts.hpp>

#include <string>

namespace zorva::core {

Result<std::array<std::uint8_t, 32>> parse_fingerprint(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    hex += c;
  }
  auto refuse = [] { return fail(std::string(texts::kInvalidFingerprint)); };
  if (hex.size() != 64) return refuse();
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    char c = hex[i];
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return refuse();
    // The high digit comes first: "a7" stores 10, then 10 << 4 | 7 = 167.
    out[i / 2] = static_cast<std::uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

}  // namespace zorva::core
