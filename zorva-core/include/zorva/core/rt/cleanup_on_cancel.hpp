// A clean-up that runs only when the coroutine holding it is cancelled.
#pragma once

#include <zorva/core/rt.hpp>

#include <functional>
#include <utility>

namespace zorva::rt {

// Armed from its making until disarm(): dropped armed (the frame of the
// coroutine that holds it unwinds after a cancel), it starts `cleanup()` as
// a detached task on `ex`, so that what the cancelled work left behind (an
// open upload, its journal) goes in the background. The awaitable must own
// what it uses: `cleanup` calls a coroutine that takes its inputs by value
// (a coroutine lambda's captures would go with this object).
class CleanupOnCancel {
 public:
  CleanupOnCancel(Executor ex, std::function<Awaitable<void>()> cleanup)
      : ex_(std::move(ex)), cleanup_(std::move(cleanup)) {}
  ~CleanupOnCancel() {
    if (cleanup_) spawn(ex_, cleanup_()).detach();
  }
  CleanupOnCancel(const CleanupOnCancel&) = delete;
  CleanupOnCancel& operator=(const CleanupOnCancel&) = delete;

  void disarm() { cleanup_ = nullptr; }

 private:
  Executor ex_;
  std::function<Awaitable<void>()> cleanup_;
};

}  // namespace zorva::rt
