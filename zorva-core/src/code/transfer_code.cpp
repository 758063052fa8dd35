#include <zorva/core/transfer_code.hpp>

#include <sodium.h>

#include <cstdlib>

namespace zorva::core {

std::string gen_code() {
  // Without a working generator there is no safe code to hand out.
  if (sodium_init() < 0) std::abort();
  std::string code;
  code.reserve(kCodeLength);
  for (std::size_t i = 0; i < kCodeLength; ++i) {
    // randombytes_uniform rejects the values that would bias the draw.
    code.push_back(kCodeAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kCodeAlphabet.size()))]);
  }
  return code;
}

}  // namespace zorva::core
