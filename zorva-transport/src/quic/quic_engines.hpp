// The threads that run QUIC endpoints. Each engine is an io_context of its
// own, run by exactly one thread; an endpoint lives on one engine for its
// whole life: its socket, its timer and every call into its protocol core
// run there, so a packet never changes threads on its way between the
// kernel and ngtcp2, and the subflows of a bonded connection (one endpoint
// each) spread over several cores.
//
// The engines belong to the application's io_context (an Asio service of
// it): they are stopped and joined when that context is destroyed, before
// any handler an endpoint would post to it could outlive it. What is still
// pending on an engine then is never run (and never freed).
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

namespace zorva::transport::quic {

class QuicEngines final : public boost::asio::execution_context::service {
 public:
  struct Engine {
    Engine() : io(1) {}
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
    std::atomic<std::size_t> endpoints{0};
    // Set once the owning context shuts down: nothing may be posted any more
    // (the thread has ended; what is posted would never run).
    std::atomic<bool> stopped{false};
  };

  using key_type = QuicEngines;
  static boost::asio::execution_context::id id;

  explicit QuicEngines(boost::asio::execution_context& owner);
  ~QuicEngines() override;

  // The engine with the fewest endpoints; a new thread starts while fewer
  // than the limit run and all have endpoints. The endpoint lowers the
  // engine's count when it ends.
  std::shared_ptr<Engine> acquire();

  // Most engine threads: ZORVA_QUIC_THREADS (1..64), else the number of
  // cores, at most 8. Pure parser of the variable (nullptr = unset).
  static std::size_t thread_limit_from(const char* value, unsigned cores);

 private:
  void shutdown() override;

  std::mutex m_;
  std::vector<std::shared_ptr<Engine>> engines_;
  std::size_t limit_;
  bool shut_ = false;
};

// The engines of the application's io_context.
QuicEngines& quic_engines(boost::asio::io_context& io);

}  // namespace zorva::transport::quic
