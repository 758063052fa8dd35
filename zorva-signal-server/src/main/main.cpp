#include <zorva/server/hub.hpp>
#include <zorva/server/server.hpp>

#include <malloc.h>

#include <cstdlib>

int main(int argc, char** argv) {
  using namespace zorva::server;
  // Requests on many threads would otherwise each grow an allocator arena
  // of their own that is kept after the request: a stream of large bodies
  // then holds many times the memory one of them needs. MALLOC_ARENA_MAX,
  // when set, decides instead.
  if (!std::getenv("MALLOC_ARENA_MAX")) (void)mallopt(M_ARENA_MAX, 4);
  return server_main(argc, argv, hub_signal_hooks(make_hub(HubSettings::from_env())));
}
