// A fixed set of threads that share out the pieces of one job at a time:
// whole-file hashing splits the BLAKE3 tree into subtrees and hashes them on
// all cores.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorva::core {

class WorkerPool {
 public:
  // The pool of the process, with one thread fewer than the processor has
  // cores (the caller of parallel_for is the last one). Started on first use.
  static WorkerPool& shared();

  explicit WorkerPool(unsigned workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads that work on one job: the workers and the caller.
  unsigned concurrency() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Calls fn(i) once for every i in [0, n), on the workers and the calling
  // thread, and returns when all calls have returned. `fn` must not throw.
  // Any number of threads may call this at once; their jobs are served in
  // order of arrival.
  void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

 private:
  struct Job;
  void work();
  static void drain(Job& job);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zorva::core
