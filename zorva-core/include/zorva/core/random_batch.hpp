// Random values drawn in batches, one batch per thread and kind: for values
// made once per file (a file's nonce, a resume journal's key), where a
// folder of small files would otherwise make a system call per file.
//
// A value handed out is wiped from its batch, and a forked child drops the
// batch of the thread that forked, so it never hands out a value its parent
// holds too.
#pragma once

#include <pthread.h>
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorva::core {

namespace detail {

template <std::size_t Size, std::size_t PerDraw, class Kind>
struct RandomBatch {
  std::array<std::uint8_t, Size * PerDraw> bytes{};
  std::size_t used = PerDraw;  // empty until the first draw

  static RandomBatch& mine() {
    thread_local RandomBatch batch;
    return batch;
  }
  static void drop() {
    RandomBatch& b = mine();
    sodium_memzero(b.bytes.data(), b.bytes.size());
    b.used = PerDraw;
  }
};

}  // namespace detail

// The next random `Value` (a std::array of bytes) of kind `Kind` on this
// thread, drawn `PerDraw` at a time.
template <class Value, class Kind, std::size_t PerDraw = 64>
Value next_batched_random() {
  using Batch = detail::RandomBatch<sizeof(Value), PerDraw, Kind>;
  static const bool fork_hook = [] {
    (void)::pthread_atfork(nullptr, nullptr, &Batch::drop);
    return true;
  }();
  (void)fork_hook;
  Batch& b = Batch::mine();
  if (b.used == PerDraw) {
    randombytes_buf(b.bytes.data(), b.bytes.size());
    b.used = 0;
  }
  Value v;
  std::uint8_t* at = b.bytes.data() + b.used * sizeof(Value);
  std::memcpy(v.data(), at, sizeof(Value));
  sodium_memzero(at, sizeof(Value));
  ++b.used;
  return v;
}

}  // namespace zorva::core
