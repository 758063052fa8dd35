#include "http/store_common.hpp"

#include <sodium.h>

namespace zorva::s3 {

namespace {
constexpr char kHex[] = "0123456789abcdef";

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}
}  // namespace

std::string random_hex(std::size_t n) {
  std::string b(n / 2, '\0');
  randombytes_buf(b.data(), b.size());
  return hex_of(b);
}

std::string upload_id_with_writer(const WriteOptions& o) {
  std::string id = random_hex(16);
  if (o.writer) id += "." + hex_of(*o.writer);
  return id;
}

std::optional<std::string> writer_of_upload_id(std::string_view upload_id) {
  auto dot = upload_id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view hex = upload_id.substr(dot + 1);
  std::string out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return out;
}

}  // namespace zorva::s3
