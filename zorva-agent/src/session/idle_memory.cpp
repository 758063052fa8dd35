#include <zorva/agent/idle_memory.hpp>
#include <zorva/core/rt.hpp>

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under AddressSanitizer the heap is the sanitizer's, not glibc's: trimming
// glibc's arenas releases nothing of ours, and malloc_trim walking them beside
// the sanitizer's allocator has crashed test runs.
#if defined(__SANITIZE_ADDRESS__)
#define ZORVA_TRIM_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORVA_TRIM_HEAP 0
#endif
#endif
#if !defined(ZORVA_TRIM_HEAP)
#if defined(__GLIBC__)
#define ZORVA_TRIM_HEAP 1
#else
#define ZORVA_TRIM_HEAP 0
#endif
#endif

namespace zorva::agent {

void release_idle_memory() {
#if ZORVA_TRIM_HEAP
  boost::asio::post(rt::blocking_pool(), [] { malloc_trim(0); });
#endif
}

}  // namespace zorva::agent
