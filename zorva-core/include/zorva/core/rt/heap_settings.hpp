// How the C library's allocator is set up in the programs that move files
// (zorva, zorvad, the desktop application), once, at the start of main
// before any thread runs.
//
// Left to itself, glibc's allocator gives each thread that allocates an
// arena of its own (up to eight per core) and keeps in each arena what that
// thread's busiest moment held. A transfer allocates on many threads (the
// engines, the io threads, the pools' threads): a 2 GiB QUIC transfer
// ended with about 30 arenas at each end, a few MiB apiece. The allocator
// also raises its own mmap threshold to the largest mapped block freed so
// far (a socket's read buffer of 1-2 MiB, freed when another reader takes
// the socket over), and its trim threshold to twice that: from then on
// buffers of up to that size come from the arenas, and every arena keeps up
// to twice that free at its top. With fewer arenas and both thresholds
// held, 2 GiB over QUIC on loopback ended with the sender at a median
// 49.5-51 MiB instead of 52.5-55, at the same rate and CPU (the receiver's
// peak is the data its windows hold, and moved less).
//
// A value the user set in the environment (MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, or the same
// glibc.malloc.* names in GLIBC_TUNABLES) is left as set.
#pragma once

#include <cstddef>

namespace zorva::rt {

// What the programs set; 0 leaves the allocator's own setting.
struct HeapSettings {
  int arenas = 0;
  std::size_t mmap_threshold = 0;
  std::size_t trim_threshold = 0;
  bool operator==(const HeapSettings&) const = default;
};

// The arenas a program allows (the main one included): as many as the
// engine threads at most (EngineThreads), which allocate a connection's
// packets and buffers (with 4 the ends held about as much, and the
// receiver took up to 6 % more CPU in some sets).
inline constexpr int kHeapArenas = 8;
// Blocks of this size or more are mapped on their own (glibc's starting
// value, held there).
inline constexpr std::size_t kHeapMmapThreshold = 128u << 10;
// Free space above this at an arena's top goes back to the system. At
// glibc's starting value (128 KiB) an arena gave back, and faulted in
// again, the receive buffers of a QUIC transfer on nearly every free: the
// receiver took twice the page faults (65k instead of 31k per 2 GiB).
inline constexpr std::size_t kHeapTrimThreshold = 1u << 20;

// What the programs that move files ask for.
inline constexpr HeapSettings kTransferHeap{kHeapArenas, kHeapMmapThreshold, kHeapTrimThreshold};

// The settings to make of `wanted`, given the environment's
// MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ and
// GLIBC_TUNABLES (null when unset): each one the environment sets is left
// to it. Pure.
HeapSettings heap_settings(const char* arena_max, const char* mmap_threshold, const char* trim_threshold,
                           const char* tunables, const HeapSettings& wanted = kTransferHeap);

// Makes heap_settings() of `wanted` and this process's environment (glibc
// only; nothing under a sanitizer's allocator). Call first thing in main.
void apply_heap_settings(const HeapSettings& wanted = kTransferHeap);

}  // namespace zorva::rt
