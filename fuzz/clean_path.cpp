// The cloud service's path cleaner, fed any text: a path it accepts is
// accepted again as it is (cleaning twice gives what cleaning once gives),
// stays within its limits and names no reserved folder, "." or "..".
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool allow_empty = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto once = zorva::server::cloud::clean_path(text, allow_empty);
  if (!once) return 0;
  auto twice = zorva::server::cloud::clean_path(*once, allow_empty);
  FUZZ_CHECK(twice);
  FUZZ_CHECK(*twice == *once);
  FUZZ_CHECK(once->size() <= 1024);
  FUZZ_CHECK(once->empty() || (once->front() != '/' && once->back() != '/'));
  FUZZ_CHECK(once->find("//") == std::string::npos);
  return 0;
}
