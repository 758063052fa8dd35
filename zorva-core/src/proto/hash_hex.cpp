#include <zorva/core/proto.hpp>

#include <algorithm>

namespace zorva::core {

namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<Hash> parse_hash_hex(std::string_view text) {
  // The capital-letter check comes before decoding, so "ABCD..." is reported
  // as a wrong form rather than as not hex.
  if (text.size() != 64 || std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return fail(std::string(proto_texts::kHashWant64));
  Hash out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string(proto_texts::kHashNotHex));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string hash_hex(const Hash& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    out[2 * i] = kHex[hash[i] >> 4];
    out[2 * i + 1] = kHex[hash[i] & 15];
  }
  return out;
}

}  // namespace zorva::core
