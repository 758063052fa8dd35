/*
 * Keeps a limited set of threads, each running its own io_context, as a service of an execution
 * context. acquire hands out the least used engine or starts another, while borrow wraps an
 * io_context that the caller runs. `m_` guards both lists and the shut-down flag, and shutdown
 * stops the engines and waits for their threads.
 */
#include <zorva/core/rt/engine_threads.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace zorva::rt {

namespace asio = boost::asio;

asio::execution_context::id EngineThreads::id;

std::size_t EngineThreads::thread_limit_from(const char* value, unsigned cores) {
  // An unknown core count of 0 becomes 1, and 16 cores become 8.
  const std::size_t fallback = std::clamp<unsigned>(cores, 1, 8);
  if (value == nullptr) return fallback;
  std::string_view t(value);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  // Two characters at most, so `v` cannot overflow: " 16 " gives 16, while "064" and "99" give the
  // fallback.
  if (t.empty() || t.size() > 2) return fallback;
  std::size_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v >= 1 && v <= 64 ? v : fallback;
}

EngineThreads::EngineThreads(asio::execution_context& owner)
    : asio::execution_context::service(owner),
      limit_(thread_limit_from(std::getenv("ZORVA_ENGINE_THREADS"), std::thread::hardware_concurrency())) {}

EngineThreads::~EngineThreads() {
  shutdown();
  // Engines whose users still exist stay with them (see the header).
}

std::shared_ptr<EngineThreads::Engine> EngineThreads::acquire() {
  std::lock_guard lk(m_);
  std::shared_ptr<Engine> best;
  for (auto& e : engines_)
    if (!best || e->users < best->users) best = e;
  // A thread is added only when no engine is idle. With a limit of 2, two users get one engine
  // each and a third shares the first.
  if ((!best || best->users > 0) && engines_.size() < limit_ && !shut_) {
    auto e = std::make_shared<Engine>();
    // Without this work guard, run would return as soon as the engine had nothing to do.
    e->work.emplace(e->io.get_executor());
    Engine* raw = e.get();
    e->thread = std::thread([raw] {
      pthread_setname_np(pthread_self(), "zorva-engine");
      raw->io.run();
    });
    engines_.push_back(e);
    best = e;
  }
  ++best->users;
  return best;
}

std::shared_ptr<EngineThreads::Engine> EngineThreads::borrow(asio::io_context& io) {
  auto e = std::make_shared<Engine>(io);
  e->users = 1;
  std::lock_guard lk(m_);
  if (shut_) e->stopped = true;
  // The list holds borrowed engines weakly, so the caller's pointer alone keeps one alive; ended
  // ones are cleared out here.
  std::erase_if(borrowed_, [](const std::weak_ptr<Engine>& w) { return w.expired(); });
  borrowed_.push_back(e);
  return e;
}

void EngineThreads::shutdown() {
  std::vector<std::shared_ptr<Engine>> engines;
  {
    std::lock_guard lk(m_);
    shut_ = true;
    // Copied so that the joins below happen without the lock, which an engine thread may need
    // before it can finish.
    engines = engines_;
    for (auto& w : borrowed_)
      if (auto e = w.lock()) e->stopped = true;
  }
  for (auto& e : engines) {
    e->stopped = true;
    e->work.reset();
    e->io.stop();
  }
  for (auto& e : engines) {
    // The destructor calls shutdown again; threads already joined or detached are passed over.
    if (!e->thread.joinable()) continue;
    // A thread cannot join itself, so when shutdown runs on an engine's own thread, that thread is
    // detached.
    if (e->thread.get_id() == std::this_thread::get_id())
      e->thread.detach();
    else
      e->thread.join();
  }
}

EngineThreads& engine_threads(asio::execution_context& ctx) { return asio::use_service<EngineThreads>(ctx); }

}  // namespace zorva::rt
