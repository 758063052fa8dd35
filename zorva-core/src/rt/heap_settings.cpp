/*
 * Sets limits of the glibc allocator at run time, giving way to whatever the environment already
 * says. apply_heap_settings reads the variables, heap_settings keeps just the wanted values that
 * they leave open, and mallopt receives those above zero. On other C libraries, or under
 * AddressSanitizer, applying does nothing.
 */
#include <zorva/core/rt/heap_settings.hpp>

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under AddressSanitizer the heap is the sanitizer's: glibc's settings
// change nothing of ours there.
#if defined(__SANITIZE_ADDRESS__)
#define ZORVA_HEAP_SETTINGS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call on the
// #elif line.
#define ZORVA_HEAP_SETTINGS 0
#endif
#endif
#if !defined(ZORVA_HEAP_SETTINGS)
#if defined(__GLIBC__)
#define ZORVA_HEAP_SETTINGS 1
#else
#define ZORVA_HEAP_SETTINGS 0
#endif
#endif

namespace zorva::rt {

namespace {

// Whether GLIBC_TUNABLES ("name=value:name=value...") names `name`.
bool tunable_set(const char* tunables, std::string_view name) {
  if (tunables == nullptr) return false;
  std::string_view rest(tunables);
  while (!rest.empty()) {
    const std::size_t end = rest.find(':');
    std::string_view item = rest.substr(0, end);
    const std::size_t eq = item.find('=');
    // The whole name must match, and an item without "=" does not count. In "a=1:b=2", "b" is
    // found in the second round.
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

HeapSettings heap_settings(const char* arena_max, const char* mmap_threshold, const char* trim_threshold,
                           const char* tunables, const HeapSettings& wanted) {
  // Each field is decided on its own and keeps its default if the user set it. Only null means
  // unset: a variable with an empty value still counts as set.
  HeapSettings s;
  if (arena_max == nullptr && !tunable_set(tunables, "glibc.malloc.arena_max")) s.arenas = wanted.arenas;
  if (mmap_threshold == nullptr && !tunable_set(tunables, "glibc.malloc.mmap_threshold"))
    s.mmap_threshold = wanted.mmap_threshold;
  if (trim_threshold == nullptr && !tunable_set(tunables, "glibc.malloc.trim_threshold"))
    s.trim_threshold = wanted.trim_threshold;
  return s;
}

void apply_heap_settings(const HeapSettings& wanted) {
#if ZORVA_HEAP_SETTINGS
  // The trailing underscore in the two threshold names is glibc's own spelling.
  const HeapSettings s = heap_settings(std::getenv("MALLOC_ARENA_MAX"), std::getenv("MALLOC_MMAP_THRESHOLD_"),
                                       std::getenv("MALLOC_TRIM_THRESHOLD_"), std::getenv("GLIBC_TUNABLES"), wanted);
  // Setting either threshold also stops the allocator from moving both.
  if (s.arenas > 0) (void)mallopt(M_ARENA_MAX, s.arenas);
  if (s.mmap_threshold > 0) (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(s.mmap_threshold));
  if (s.trim_threshold > 0) (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(s.trim_threshold));
#endif
}

}  // namespace zorva::rt
