/*
 * Converts between bytes and Base64 text in the standard and the URL-safe alphabet. Decoding is
 * strict: a stray symbol, a wrong length, misplaced padding or non-zero leftover bits are errors.
 * The URL-safe pair only translates symbols and padding, and leaves the bit work to the standard
 * pair.
 */
#include <zorva/core/base64.hpp>

namespace zorva::core {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The ranges mirror the order of kAlphabet, so the two must change together; '=' gives -1 and is
// handled apart from the symbols.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string symbol_error(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes takes four symbols: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two symbols, the second completed with four zero bits: 'A' (0x41) gives
    // "QQ==".
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Symbols first, so that a stray character is named where it is.
  std::size_t pad_start = text.size();
  while (pad_start > 0 && text[pad_start - 1] == '=') --pad_start;
  for (std::size_t i = 0; i < pad_start; ++i) {
    if (symbol_value(text[i]) < 0) {
      return fail(symbol_error("Invalid symbol ", static_cast<unsigned char>(text[i]), i));
    }
  }
  std::size_t pads = text.size() - pad_start;
  // A single symbol left over carries six bits, too few for a byte.
  if (pad_start % 4 == 1) return fail("Invalid input length.");
  // Padding must fill the last group exactly: "QQ==" has 2 + 2 and "QUI=" has 3 + 1, while
  // "QUJD====" is refused.
  if (text.size() % 4 != 0 || pads > 2 || (pads > 0 && pad_start % 4 + pads != 4)) {
    return fail("Invalid padding");
  }
  std::vector<std::uint8_t> out;
  out.reserve(pad_start * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < pad_start; ++i) {
    // Old bits run off the top of the unsigned accumulator without harm; only the low bits not yet
    // written out matter.
    acc = (acc << 6) | static_cast<std::uint32_t>(symbol_value(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Leftover bits of the last symbol must be zero, so that every byte string
  // has exactly one accepted text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return fail(symbol_error("Invalid last symbol ", static_cast<unsigned char>(text[pad_start - 1]),
                             pad_start - 1));
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

Result<std::string> base64url_decode(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Refused here because base64_decode would accept the standard symbols. The offset counts in
    // the caller's text.
    if (c == '+' || c == '/' || c == '=') return fail(symbol_error("Invalid symbol ", static_cast<unsigned char>(c), i));
    standard += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Lengths of 4n + 2 and 4n + 3 gain two and one '=' below; no padding could complete 4n + 1.
  if (standard.size() % 4 == 1) return fail("Invalid input length.");
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = ZORVA_TRY(base64_decode(standard));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zorva::core
