#include <zorva/core/rt/heap_settings.hpp>
#include <zorva/server/hub.hpp>
#include <zorva/server/server.hpp>

int main(int argc, char** argv) {
  using namespace zorva::server;
  // Requests on many threads would otherwise each grow an allocator arena
  // of their own that is kept after the request: a stream of large bodies
  // then holds many times the memory one of them needs. MALLOC_ARENA_MAX
  // (or GLIBC_TUNABLES), when set, decides instead; the thresholds stay the
  // allocator's own.
  zorva::rt::apply_heap_settings(zorva::rt::HeapSettings{.arenas = 4});
  return server_main(argc, argv, hub_signal_hooks(make_hub(HubSettings::from_env())));
}
