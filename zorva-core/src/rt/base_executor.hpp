// The executor under a task's strands, shared by the runtime and the
// clean-ups that must know which context a frame ran on.
#pragma once

#include <zorva/core/rt.hpp>

namespace zorva::rt::detail {

// Strands are unwrapped so that a task spawned from inside a task gets a
// strand of the underlying context rather than one stacked on its parent's.
inline Executor base_executor(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<Executor>>()) return base_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

}  // namespace zorva::rt::detail
