// The application's background runtime: the worker threads on which blocking
// work (file dialogs, probes, hashing, HTTP) runs, so that the frame never
// waits. Results go back to the frame through shared records or channels and
// a repaint request; tasks never touch the window.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zorva::gui {

class Runtime {
 public:
  // `threads` workers (0: one per logical processor, at least 2).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();  // drops queued tasks, waits for the running ones
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a worker; thread-safe.
  void spawn(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorva::gui
