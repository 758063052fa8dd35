// Helpers shared by the fuzz targets: a failed invariant aborts with its
// text (libFuzzer then keeps the input), and a cursor that splits one input
// into the values a target needs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zorva::fuzz {

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant violated at %s:%d: %s\n", file, line, what);
  std::abort();
}

// Reads fixed-size values and length-prefixed runs of bytes from the front of an
// input; past the end it yields zeros and empty runs.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::size_t left() const { return n_; }
  std::uint8_t u8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
  bool flag() { return u8() & 1; }
  // The next `len` bytes (fewer at the end).
  std::span<const std::uint8_t> take(std::size_t len) {
    len = std::min(len, n_);
    std::span<const std::uint8_t> out(p_, len);
    p_ += len;
    n_ -= len;
    return out;
  }
  // Bytes whose count is the next two bytes (capped at `max`).
  std::span<const std::uint8_t> sized(std::size_t max = 65535) { return take(std::min<std::size_t>(u16(), max)); }
  std::string text(std::size_t max = 65535) {
    auto b = sized(max);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::span<const std::uint8_t> rest() { return take(n_); }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace zorva::fuzz

#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) ::zorva::fuzz::violated(#cond, __FILE__, __LINE__);         \
  } while (0)
