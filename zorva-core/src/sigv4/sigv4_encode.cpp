/*
 * Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~", passing "/" through on request.
 */
#include <zorva/core/sigv4.hpp>

namespace zorva::core {

std::string sigv4_uri_encode(std::string_view bytes, bool keep_slashes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slashes && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is unsigned, so the shift stays within 0..15: 0xC3 gives indexes 12 and 3, hence
      // "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace zorva::core
