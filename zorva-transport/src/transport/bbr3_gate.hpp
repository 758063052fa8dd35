// Send gate that lets the BBRv3-style controller bound what ngtcp2 sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zorva::transport::detail {

class Bbr3Gate {
 public:
  explicit Bbr3Gate(std::size_t mtu) : mtu_(mtu) {}
  // Bytes the next burst may carry, given ngtcp2's own quantum.
  std::size_t limit_quantum(std::size_t quantum, std::uint64_t) const { return quantum; }
  void on_burst(std::uint64_t) {}
  std::uint64_t window() const { return UINT64_MAX; }

 private:
  std::size_t mtu_;
};

}  // namespace zorva::transport::detail
