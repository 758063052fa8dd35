#include <zorva/agent/idle_memory.hpp>
#include <zorva/core/rt.hpp>

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorva::agent {

void release_idle_memory() {
#if defined(__GLIBC__)
  boost::asio::post(rt::blocking_pool(), [] { malloc_trim(0); });
#endif
}

}  // namespace zorva::agent
