// Engine threads: io_contexts of their own, each run by exactly one thread,
// for the objects that own a socket and its timers and handle every packet
// of it in place (a QUIC endpoint, a signalling connection). Such an object
// lives on one engine for its whole life, so that its I/O never changes
// threads, and objects spread over several cores.
//
// The engines belong to the application's io_context (an Asio service of
// it): they are stopped and joined when that context is destroyed, before
// any handler an engine's object would post to it could outlive it. What is
// still pending on an engine then is never run (and never freed).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zorva::rt {

class EngineThreads final : public boost::asio::execution_context::service {
 public:
  struct Engine {
    Engine() : owned(std::make_unique<boost::asio::io_context>(1)), io(*owned) {}
    // An engine on a context that one thread already runs (borrow()).
    explicit Engine(boost::asio::io_context& one_thread) : io(one_thread) {}
    std::unique_ptr<boost::asio::io_context> owned;
    boost::asio::io_context& io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::atomic<std::size_t> users{0};
    // Set once the owning context shuts down: nothing may be posted any more
    // (the thread has ended; what is posted would never run).
    std::atomic<bool> stopped{false};
  };

  using key_type = EngineThreads;
  static boost::asio::execution_context::id id;

  explicit EngineThreads(boost::asio::execution_context& owner);
  ~EngineThreads() override;

  // The engine with the fewest users; a new thread starts while fewer than
  // the limit run and all have users. The user lowers `users` when it ends.
  std::shared_ptr<Engine> acquire();

  // An engine on `io` itself, the context these engines belong to, which
  // exactly one thread runs for its whole life (rt::runs_on_one_thread):
  // what the engine does then needs no hand-off to or from the tasks on
  // that thread. It has no thread of its own and stops with `io`.
  std::shared_ptr<Engine> borrow(boost::asio::io_context& io);

  // Most engine threads: ZORVA_ENGINE_THREADS (1..64), else the number of
  // cores, at most 8. Pure parser of the variable (nullptr = unset).
  static std::size_t thread_limit_from(const char* value, unsigned cores);

  // Stops and joins every engine thread (again: nothing). The owning
  // context's own shutdown calls it; a Runtime calls it first, before any
  // other service of its contexts shuts down.
  void shutdown() override;

 private:

  std::mutex m_;
  std::vector<std::shared_ptr<Engine>> engines_;
  std::vector<std::weak_ptr<Engine>> borrowed_;
  std::size_t limit_;
  bool shut_ = false;
};

// The engines of the application's context.
EngineThreads& engine_threads(boost::asio::execution_context& ctx);

// Whether `io` is the context of a Runtime with MainThread::own, which one
// thread runs for the runtime's whole life (see EngineThreads::borrow).
bool runs_on_one_thread(boost::asio::io_context& io);

}  // namespace zorva::rt
